// Writes an archive file list for local raw files served under one base URL:
//   make_oda_list --base-url URL [--object NAME] --out FILE RAW...
// Prints each file's name, size and MD5.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "tests/support/raw_file_entry.h"

int main(int argc, char** argv) {
    cxxopts::Options options("make_oda_list", "Archive file list of local raw files");
    options.add_options()("base-url", "URL the files are served under", cxxopts::value<std::string>())(
        "object", "object name for every entry (default: the header's source name)",
        cxxopts::value<std::string>()->default_value(""))("out", "list file to write", cxxopts::value<std::string>())(
        "raw", "raw files", cxxopts::value<std::vector<std::string>>())("h,help", "this help");
    // Bare arguments are collected into "raw", so several files can follow the options without a
    // flag for each.
    options.parse_positional({"raw"});
    options.positional_help("RAW...");
    try {
        const auto args = options.parse(argc, argv);
        // Help and missing options share this branch: requested help goes to stdout with status 0,
        // an incomplete command line to stderr with status 2. Status 1 is kept for failures while
        // working.
        if (args.count("help") || !args.count("base-url") || !args.count("out") || !args.count("raw")) {
            std::fputs(options.help().c_str(), args.count("help") ? stdout : stderr);
            return args.count("help") ? 0 : 2;
        }
        // Entries keep the order of the command line.
        std::vector<std::shared_ptr<telmora::OpenDataArchiveFile>> files;
        for (const auto& raw : args["raw"].as<std::vector<std::string>>()) {
            auto entry = telmora::test::raw_file_entry(raw, args["base-url"].as<std::string>(),
                                                       args["object"].as<std::string>());
            // Printed before the move below, which leaves the pointer empty.
            fmt::print("{} {} {}\n", entry->file_name(), entry->size_bytes, entry->md5_sum);
            files.push_back(std::move(entry));
        }
        // Reached only when every entry was built: if the third of five files throws, two lines
        // have been printed but this call has not run.
        telmora::test::write_oda_list_file(args["out"].as<std::string>(), std::move(files));
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "make_oda_list: {}\n", e.what());
        return 1;
    }
}
