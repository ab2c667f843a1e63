// Command-line probe of the viewer's backend records, for checking stored files by hand
// and from scripts:
//   backend_probe tag write --out F [--uuid U] [--collect-id C] [--comments T1,T2,..]
//                           [--spectrum=LO:HI] [--size WxH]
//   backend_probe tag read F [--images]
//   backend_probe item F.json
//   backend_probe index F [--iq] [--hash H] [--stop N] [--strict]
// Exit status 0 when the command ran (whatever it found), 2 on bad usage.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "client/backends/tag.h"
#include "common/cloud/attribute_value_json.h"
#include "common/storage/collection_item_reader.h"
#include "common/storage/tel_metadatum.h"

namespace {

using telmora::Tag;

constexpr int kBadUsage = 2;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Positional arguments and --name[=value] options; `flags` take no value.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    std::optional<std::string> get(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    bool has(const std::string& name) const { return options.count(name) != 0; }
};

Arguments parse(int argc, char** argv, int first, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags) {
    Arguments args;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            args.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const bool is_valued = std::find(valued.begin(), valued.end(), name) != valued.end();
        const bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
        if (is_flag && !value) {
            args.options[name] = "";
        } else if (is_valued) {
            if (!value) {
                if (i + 1 >= argc) throw UsageError(fmt::format("--{} needs a value", name));
                value = argv[++i];
            }
            args.options[name] = *value;
        } else {
            throw UsageError(fmt::format("unknown option --{}", name));
        }
    }
    return args;
}

std::int64_t parse_integer(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    std::int64_t value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        throw UsageError(fmt::format("{} is not an integer: {}", what, text));
    }
    if (used != text.size()) throw UsageError(fmt::format("{} is not an integer: {}", what, text));
    return value;
}

double parse_real(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        throw UsageError(fmt::format("{} is not a number: {}", what, text));
    }
    if (used != text.size()) throw UsageError(fmt::format("{} is not a number: {}", what, text));
    return value;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("Unable to open {}", path));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int tag_write(const Arguments& args) {
    const auto out = args.get("out");
    if (!out || out->empty()) throw UsageError("tag write needs --out FILE");
    const std::string uuid = args.get("uuid").value_or("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    const std::string collect_id = args.get("collect-id").value_or("0123456789abcdef0123456789abcdef");

    int width = 64;
    int height = 32;
    if (const auto size = args.get("size")) {
        const auto parts = split(*size, 'x');
        if (parts.size() != 2) throw UsageError("--size takes WxH");
        width = static_cast<int>(parse_integer(parts[0], "width"));
        height = static_cast<int>(parse_integer(parts[1], "height"));
        if (width < 1 || height < 1 || width > 4096 || height > 4096) throw UsageError("--size must lie in 1x1..4096x4096");
    }
    double low = 0.0;
    double high = 40.0;
    if (const auto range = args.get("spectrum")) {
        const auto colon = range->find(':', 1);  // a leading '-' belongs to the low value
        if (colon == std::string::npos) throw UsageError("--spectrum takes LO:HI");
        low = parse_real(range->substr(0, colon), "spectrum low");
        high = parse_real(range->substr(colon + 1), "spectrum high");
    }

    Tag tag(uuid, "backend_probe", collect_id, telmora::PortalBounds(1700000000.0, 1700000060.0, 1.42e9, 1.4201e9, -20.0, 30.0),
            1, 2, "probe", "written by backend_probe", 1700000000000);
    tag.view_bounds = telmora::PortalBounds(1699999990.0, 1700000070.0, 1.41999e9, 1.42011e9, -20.0, 30.0);
    tag.up_votes = 7;
    tag.down_votes = 2;
    tag.net_votes = 5;
    if (const auto comments = args.get("comments")) {
        int k = 0;
        for (const auto& time : split(*comments, ',')) {
            ++k;
            tag.comments.emplace_back(fmt::format("00000000-0000-4000-8000-{:012d}", k), uuid, 0, 0,
                                      fmt::format("comment {}", k), "probe", parse_integer(time, "comment time"), 0, 0,
                                      0, 0, 0);
        }
    }
    tag.spectrum = cv::Mat(height, width, CV_32FC1);
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    for (std::int64_t i = 0; i < count; ++i) {
        const double fraction = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
        tag.spectrum.at<float>(static_cast<int>(i / width), static_cast<int>(i % width)) =
            static_cast<float>(low + (high - low) * fraction);
    }
    tag.mask = cv::Mat::zeros(height, width, CV_8UC1);
    tag.mask(cv::Rect(0, 0, width / 2, height)).setTo(255);
    tag.candidate_image = cv::Mat::zeros(height, width, CV_8UC1);
    tag.thumbnail = cv::Mat(256, 256, CV_8UC4, cv::Scalar(40, 80, 160, 255));

    const auto bytes = tag.encode_tag();
    const std::filesystem::path path(*out);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        std::cout << "error could not write " << *out << "\n";
        return 0;
    }
    std::cout << "wrote " << *out << " bytes=" << bytes.size() << "\n";
    return 0;
}

int tag_read(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("tag read takes one file");
    const bool images = args.has("images");
    const auto tag = telmora::read_tag_file(args.positional[0], images, nullptr);
    if (!tag) {
        std::cout << "invalid\n";
        return 0;
    }
    std::cout << "uuid " << tag->uuid << "\n";
    std::cout << "collect_id " << tag->collect_id << "\n";
    std::string times;
    for (const auto& comment : tag->comments) times += (times.empty() ? "" : ",") + std::to_string(comment.created_at_ms);
    std::cout << "comments " << times << "\n";
    std::cout << "votes " << tag->up_votes << " " << tag->down_votes << " " << tag->net_votes << "\n";
    if (images) {
        double low = 0.0;
        double high = 0.0;
        if (!tag->spectrum.empty()) cv::minMaxLoc(tag->spectrum, &low, &high);
        std::cout << fmt::format("spectrum {}x{} min {} max {}\n", tag->spectrum.cols, tag->spectrum.rows, low, high);
        std::cout << fmt::format("thumbnail {}x{}x{}\n", tag->thumbnail.cols, tag->thumbnail.rows,
                                 tag->thumbnail.channels());
    }
    return 0;
}

int item(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("item takes one file");
    try {
        const auto bytes = read_bytes(args.positional[0]);
        const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
        const telmora::TelCollection collection(telmora::cloud::attribute_map_from_json(json));
        const auto& record = *collection.metadata;
        std::cout << "basename " << collection.get_basename() << "\n";
        std::cout << "uuid " << collection.uuid << "\n";
        std::cout << "record_uuid " << record.uuid << "\n";
        std::cout << "version " << collection.version << "\n";
        std::cout << "tile " << record.tileSize.width << "x" << record.tileSize.height << "\n";
        std::cout << "limitNumFFTs " << record.limitNumFFTs << "\n";
        std::cout << "provider " << telmora::provider_to_string(record.provider) << "\n";
        std::cout << "tmmHash " << (record.tmmHash.empty() ? "-" : record.tmmHash) << "\n";
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << "\n";
    }
    return 0;
}

int index(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("index takes one file");
    const bool skip_duplicates = !args.has("strict");
    const std::int64_t stop = args.has("stop") ? parse_integer(*args.get("stop"), "--stop") : 0;
    const std::string hash = args.get("hash").value_or("");
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bytes(args.positional[0]);
    } catch (const std::exception&) {
        std::cout << "error\n";
        return 0;
    }
    std::optional<std::size_t> count;
    if (args.has("iq")) {
        if (const auto set = telmora::loadIQM(bytes, skip_duplicates, nullptr, stop, hash)) count = set->size();
    } else {
        if (const auto set = telmora::loadTMM(bytes, skip_duplicates, nullptr, stop, hash)) count = set->size();
    }
    if (count) {
        std::cout << "records " << *count << "\n";
    } else {
        std::cout << "error\n";
    }
    return 0;
}

void usage() {
    std::cerr << "usage: backend_probe tag write --out F [--uuid U] [--collect-id C] [--comments T1,T2,..] "
                 "[--spectrum=LO:HI] [--size WxH]\n"
                 "       backend_probe tag read F [--images]\n"
                 "       backend_probe item F.json\n"
                 "       backend_probe index F [--iq] [--hash H] [--stop N] [--strict]\n";
}

int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "tag") {
        const std::string action = argc > 2 ? argv[2] : "";
        if (action == "write") {
            return tag_write(parse(argc, argv, 3, {"out", "uuid", "collect-id", "comments", "spectrum", "size"}, {}));
        }
        if (action == "read") return tag_read(parse(argc, argv, 3, {}, {"images"}));
        throw UsageError("tag takes write or read");
    }
    if (command == "item") return item(parse(argc, argv, 2, {}, {}));
    if (command == "index") return index(parse(argc, argv, 2, {"hash", "stop"}, {"iq", "strict"}));
    throw UsageError(command.empty() ? "no command" : "unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "backend_probe: " << e.what() << "\n";
        usage();
        return kBadUsage;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << "\n";
        return 0;
    }
}
