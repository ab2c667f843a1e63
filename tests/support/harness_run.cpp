#include "tests/support/harness_run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

namespace telmora::test {

namespace fs = std::filesystem;

ToolRun run_command(const std::string& command) {
    ToolRun result;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) result.output += buffer.data();
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::vector<double>> printed_numbers(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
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
    if (run_command("command -v xvfb-run").status != 0 || !fs::exists(harness)) return std::nullopt;
    return run_command(fmt::format("TELMORA_SHARE='{}' timeout 120 xvfb-run -a -s '-screen 0 1280x800x24' '{}' "
                                   "--collection '{}' {}",
                                   share.string(), harness.string(), data.string(), arguments));
}

bool make_grid_collection(const fs::path& data, const std::string& arguments) {
    const fs::path tool = fs::path(TELMORA_TEST_TOOLS_DIR) / "make_test_collection";
    if (!fs::exists(tool)) return false;
    return run_command(fmt::format("'{}' --out '{}' {}", tool.string(), data.string(), arguments)).status == 0;
}

}  // namespace telmora::test
