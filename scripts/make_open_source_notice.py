#!/usr/bin/env python3
"""Writes resources/open_source_notice.md: the components this build uses, each with
its holders and licence names taken from the Debian copyright files of the
installed packages, followed by the full text of every licence named there.

Run it again after a component or its package changes:
    scripts/make_open_source_notice.py > resources/open_source_notice.md
"""
import os
import re
import sys

DOC = "/usr/share/doc"
COMMON = "/usr/share/common-licenses"
HERE = os.path.dirname(os.path.abspath(__file__))
FONT_AWESOME = os.path.join(HERE, "..", "resources", "icon_fonts", "node_modules", "@fortawesome",
                            "fontawesome-free", "LICENSE.txt")

# (name, Debian package, the "Files:" entry that covers what this build uses)
COMPONENTS = [
    ("Dear ImGui", "libimgui-dev", "*"),
    ("GLFW", "libglfw3", "*"),
    ("FreeType", "libfreetype6", "*"),
    ("OpenCV", "libopencv-core406", "*"),
    ("yaml-cpp", "libyaml-cpp0.7", "*"),
    ("spdlog", "libspdlog1.10", "*"),
    ("fmt", "libfmt9", "*"),
    ("cxxopts", "libcxxopts-dev", "*"),
    ("JSON for Modern C++ (nlohmann-json)", "nlohmann-json3-dev", "*"),
    ("FlatBuffers", "libflatbuffers2", "*"),
    ("curl (libcurl)", "libcurl4", "*"),
    ("OpenSSL", "libssl3", "*"),
    ("BLAKE3", "librust-blake3-dev", "*"),
    ("zlib", "zlib1g", "*"),
    ("libuuid (util-linux)", "libuuid1", "libuuid/*"),
    ("SDL2", "libsdl2-2.0-0", "*"),
    ("Cousine font (Chrome OS core fonts)", "fonts-croscore", "*"),
]


def paragraphs(path):
    """The paragraphs of a machine-readable copyright file as lists of (field, value lines)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    result = []
    for block in re.split(r"\n\s*\n", text):
        fields = []
        for line in block.splitlines():
            if not line.strip():
                continue
            if line[0] in " \t" and fields:
                fields[-1][1].append(line)
            elif ":" in line:
                key, value = line.split(":", 1)
                fields.append((key.strip(), [value.strip()]))
        if fields:
            result.append(fields)
    return result


def field(paragraph, key):
    for k, v in paragraph:
        if k.lower() == key.lower():
            return v
    return None


def body_text(lines):
    """Continuation lines of a field as plain text: " ." is an empty line."""
    out = []
    for line in lines:
        line = line.strip()
        out.append("" if line == "." else line)
    return "\n".join(out).strip()


def licence_parts(name):
    return [p.strip() for p in re.split(r"\s+(?:and|or|AND|OR)\s+|,\s*", name) if p.strip()]


def as_markdown(text):
    # Our renderer reads "#" at a line start as a heading; licence texts are plain prose.
    lines = [line.lstrip("#").strip() if line.startswith("#") else line for line in text.splitlines()]
    return "\n".join(lines)


def main():
    texts = {}  # licence name -> text
    order = []
    out = ["This program is built with the open-source components below. Their holders and",
           "licences are taken from the Debian packages this build uses; the full licence",
           "texts follow the list.", ""]
    for name, package, files in COMPONENTS:
        paras = paragraphs(os.path.join(DOC, package, "copyright"))
        standalone = {}
        for p in paras:
            if field(p, "Files") is None and field(p, "License") is not None:
                lic = field(p, "License")
                standalone[lic[0].lower()] = body_text(lic[1:])
        chosen = None
        for p in paras:
            f = field(p, "Files")
            if f and files in [entry for line in f for entry in line.split()]:
                chosen = p
                break
        if chosen is None:
            sys.exit(f"{package}: no Files: {files} paragraph")
        holders = [l.strip() for l in field(chosen, "Copyright") if l.strip()]
        lic = field(chosen, "License")
        lic_name = lic[0]
        out.append(f"## {name}")
        out.append("")
        out.append(f"Debian package {package}. License: {lic_name}.")
        out.append("")
        for h in holders:
            out.append(f"* Copyright {h}")
        out.append("")
        wanted = [lic_name] if lic_name.lower() in standalone or len(lic) > 1 else licence_parts(lic_name)
        for part in wanted:
            if part.lower() in (known.lower() for known in texts):
                continue
            text = ""
            if part == lic_name and len(lic) > 1:
                text = body_text(lic[1:])
            elif standalone.get(part.lower()):
                text = standalone[part.lower()]
            if (not text or "/usr/share/common-licenses" in text) and os.path.exists(os.path.join(COMMON, part)):
                with open(os.path.join(COMMON, part), encoding="utf-8") as f:
                    text = f.read().strip()
            if not text:
                sys.exit(f"{package}: no text for licence {part}")
            texts[part] = text
            order.append(part)

    out.append("## Font Awesome Free (icons)")
    out.append("")
    out.append("npm package @fortawesome/fontawesome-free. License: SIL OFL 1.1 (fonts), CC BY 4.0 (icons).")
    out.append("")
    out.append("* Copyright (c) 2024 Fonticons, Inc. (https://fontawesome.com)")
    out.append("")

    out.append("# Licence texts")
    out.append("")
    for part in order:
        out.append(f"## {part}")
        out.append("")
        out.append(as_markdown(texts[part]))
        out.append("")
    out.append("## Font Awesome Free License")
    out.append("")
    with open(FONT_AWESOME, encoding="utf-8") as f:
        out.append(as_markdown(f.read().strip()))
    out.append("")
    sys.stdout.write("\n".join(out))


main()
