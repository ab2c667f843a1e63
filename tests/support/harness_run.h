#pragma once
// Runs the test tools (portal_harness, make_test_collection) as the user would, under a
// virtual X server, and reads the numbers they print.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/x_session.h"

namespace telmora::test {

using ToolRun = ShellResult;

// Runs a shell command; standard error is dropped.
ToolRun run_command(const std::string& command);

// The numbers after "NAME " on the first line that starts with it.
std::optional<std::vector<double>> printed_numbers(const std::string& output, const std::string& name);

// portal_harness in a 1280x800 virtual screen with TELMORA_SHARE=share over the data
// directory; null when Xvfb or the tool is missing.
std::optional<ToolRun> run_portal_harness(const std::filesystem::path& share, const std::filesystem::path& data,
                                          const std::string& arguments);

// A grid collection from make_test_collection in data's public folder: the tool's run
// (status, standard output and error), null when the tool is missing.
std::optional<ToolRun> make_grid_collection(const std::filesystem::path& data,
                                            const std::string& arguments = "--grid 4x4 --tile 64");

}  // namespace telmora::test
