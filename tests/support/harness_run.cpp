/*
 * Builds shell commands for the test tools, runs them and picks numbers out of their output. A
 * missing tool or X server gives an empty optional before anything is started, so a caller can
 * tell that apart from a run that failed.
 */
#include "tests/support/harness_run.h"

#include <sstream>

#include <fmt/format.h>

#include "tests/support/x_session.h"

namespace telmora::test {

namespace fs = std::filesystem;

ToolRun run_command(const std::string& command) { return run_piped(command + " 2>/dev/null"); }

std::optional<std::vector<double>> printed_numbers(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The space after the name keeps "zoom" from matching a line "zoom_x 3". Reading stops at
        // the first word that is not a number, so a matching line without numbers gives an empty
        // vector, not nullopt.
        if (line.rfind(name + " ", 0) != 0) continue;
        std::istringstream words(line.substr(name.size() + 1));
        std::vector<double> numbers;
        double value = 0.0;
        while (words >> value) numbers.push_back(value);
        return numbers;
    }
    return std::nullopt;
}

std::optional<ToolRun> run_portal_harness(const fs::path& share, const fs::path& data, const std::string& arguments) {
    const fs::path harness = fs::path(TELMORA_TEST_TOOLS_DIR) / "portal_harness";
    if (!program_on_path("Xvfb") || !fs::exists(harness)) return std::nullopt;
    // An X server of the run's own, found by its reported display number: xvfb-run's
    // clean-up could fail under parallel runs and replace the harness's exit status.
    PrivateXServer x(1280, 800);
    // Paths are quoted and may hold spaces; the arguments are not, so the shell splits them into
    // words. The time limit of 120 s ends a harness that hangs.
    return run_command(fmt::format("{}TELMORA_SHARE='{}' timeout 120 '{}' --collection '{}' {}", x.env(),
                                   share.string(), harness.string(), data.string(), arguments));
}

std::optional<ToolRun> make_grid_collection(const fs::path& data, const std::string& arguments) {
    const fs::path tool = fs::path(TELMORA_TEST_TOOLS_DIR) / "make_test_collection";
    if (!fs::exists(tool)) return std::nullopt;
    return run_shell(fmt::format("'{}' --out '{}' {}", tool.string(), data.string(), arguments));
}

}  // namespace telmora::test
