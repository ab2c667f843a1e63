// The engine's built-in help, About header and open-source notice.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/gui/open_source_notice.h"
#include "common/gui/usage_info.h"
#include "server/gui/about_window.h"
#include "server/gui/quick_start_text.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// indent counts the spaces expected in front of the title, which is how a section's depth shows in
// its heading.
struct Heading {
    std::string title;
    int indent;
};

TEST(EngineHelp, QuickStartHasNineteenSectionsAtTheirDepths) {
    // spdlog::get returns null for a name that is not registered, and the result is dereferenced
    // below, so the loggers come first. The capture must also be in place before the split to see
    // its messages.
    test::register_test_loggers();
    test::ScopedLogCapture capture("Server");
    const YAML::Node sections = split_usage_info(engine_quick_start_text(), *spdlog::get("Server"));
    const std::vector<Heading> expected = {
        {"Quick Start", 0},          {"Telmora Engine", 0},         {"ODA Targets", 2},
        {"Configuration", 2},        {"Creating Collections", 2},   {"Configuration Options", 4},
        {"Frequency Resolution", 6}, {"Download Only", 6},          {"Enable Raw Data processing", 6},
        {"Swap I/Q Input", 6},       {"Invert Channel Order", 6},   {"Limit Number of FFTs", 6},
        {"Force Clean", 6},          {"System Info", 4},            {"Status", 4},
        {"Abort", 6},                {"Power Considerations", 4},   {"for Windows", 6},
        {"for Ubuntu", 6},
    };
    // Stops the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(sections.size(), expected.size());
    EXPECT_FALSE(capture.contains("Invalid usage info section depth"));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Kept in a named string because FindRenderedTextEnd returns a pointer into its buffer.
        // "Configuration" at indent 2 arrives as "  Configuration##howto" and is cut to "
        // Configuration".
        const std::string heading = sections[i]["heading"].as<std::string>();
        // What the collapsing header shows: the text before "##".
        const std::string shown(heading.c_str(), ImGui::FindRenderedTextEnd(heading.c_str()));
        EXPECT_EQ(shown, std::string(expected[i].indent, ' ') + expected[i].title) << i;
        // ImGui hides the part from "##" on but still uses it in the widget's ID.
        EXPECT_EQ(heading.substr(shown.size()), "##howto") << i;
        EXPECT_FALSE(sections[i]["body"].as<std::string>().empty()) << expected[i].title;
    }
}

TEST(EngineHelp, AboutHeaderNamesVersionAndDate) {
    // The whole text is compared, so a change of version or date has to be made here too.
    EXPECT_EQ(about_header("Telmora Engine"), "# Telmora Engine\nVersion: 2.1.1\nDate: 2025-08-19\n\n");
}

TEST(EngineHelp, OpenSourceNoticeListsEveryComponentWithItsLicenceText) {
    const std::string notice(open_source_notice_text());
    // This offset splits the notice into the component list before it and the licence texts after
    // it.
    const std::size_t texts = notice.find("\n# Licence texts\n");
    // Without the heading, the offset would be npos and substr would take the whole notice as the
    // list.
    ASSERT_NE(texts, std::string::npos);
    std::vector<std::string> listed;
    std::istringstream list(notice.substr(0, texts));
    for (std::string line; std::getline(list, line);)
        if (line.rfind("## ", 0) == 0) listed.push_back(line);
    for (const char* component :
         {"ImGui", "GLFW", "FreeType", "OpenCV", "yaml-cpp", "spdlog", "fmt", "cxxopts", "nlohmann-json", "FlatBuffers",
          "curl", "OpenSSL", "BLAKE3", "zlib", "libuuid", "SDL2", "Cousine", "Font Awesome"}) {
        const bool found = std::any_of(listed.begin(), listed.end(), [&](const std::string& line) {
            // A substring is enough, so a heading may say more than the component's name.
            return line.find(component) != std::string::npos;
        });
        EXPECT_TRUE(found) << component;
    }
    // The newlines on both sides demand a whole heading line. Searching from the offset keeps a
    // "## curl" in the component list from passing as the curl licence.
    for (const char* licence : {"## Expat", "## Apache-2.0", "## FTL", "## OFL-1.1", "## curl", "## Zlib"})
        EXPECT_NE(notice.find(std::string("\n") + licence + "\n", texts), std::string::npos) << licence;
    EXPECT_NE(notice.find("Permission is hereby granted, free of charge"), std::string::npos);
}

}  // namespace
}  // namespace telmora
