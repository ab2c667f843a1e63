/*
 * Checks how Config loads, corrects and saves its YAML settings file inside a temporary share
 * directory. The fixture points TELMORA_SHARE at that directory, clears the global config_error
 * and releases the shared instance around each test, so create_instance() works from what the test
 * put on disk. The table tests either edit a valid file from a first start through dotted paths or
 * supply the whole text, then load it and compare both config_error and the file. The other tests
 * cover the written fonts, failed updates, readers running beside updates, and calls without an
 * instance.
 */
#include "common/config.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/embedded_fonts.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// Walks a dotted path ("server.local_backends.0.name"); numbers index sequences.
YAML::Node node_at(YAML::Node root, const std::string& path) {
    // yaml-cpp handles share the tree, so edits through the returned node land in the caller's
    // document. For "server.local_backends.0.name" the loop looks up two map keys, takes element 0
    // of the sequence, then looks up "name". A part that meets a sequence must be a number, or
    // std::stoul throws.
    YAML::Node node = root;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '.')) {
        if (node.IsSequence()) {
            YAML::Node next = node[std::stoul(part)];
            // reset() points the handle at the child. Plain assignment would instead change the
            // node the handle refers to, and so overwrite the parent inside the document being
            // walked.
            node.reset(next);
        } else {
            YAML::Node next = node[part];
            node.reset(next);
        }
    }
    return node;
}

// Each test gets its own share directory through TELMORA_SHARE and a fresh error text.
class ConfigTest : public testing::Test {
protected:
    // The variable has to be set before a test creates the instance, since the share path is
    // expected to follow it. Releasing here too keeps an instance left by other code in the
    // process from being reused.
    void SetUp() override {
        test::register_test_loggers();
        share_ = temp_.path();
        setenv("TELMORA_SHARE", share_.c_str(), 1);
        config_error.clear();
        Config::release_instance();
    }

    void TearDown() override {
        Config::release_instance();
        config_error.clear();
        unsetenv("TELMORA_SHARE");
    }

    fs::path config_file() const { return share_ / "telmora_config.yml"; }

    // The defaults as written by a first start, parsed.
    YAML::Node default_file() {
        // The fresh directory holds no file yet, so creating the instance writes one. It is
        // released at once, so that the caller can edit the file and have its own
        // create_instance() read the edited text.
        Config::create_instance();
        Config::release_instance();
        EXPECT_EQ(config_error, "");
        return YAML::LoadFile(config_file().string());
    }

    void write_yaml(const YAML::Node& root) {
        // The emitter adds no final line break, while the file Config writes ends in one. A case
        // that expects an untouched file therefore notices a rewrite even when the values stay the
        // same.
        YAML::Emitter out;
        out << root;
        test::write_file_text(config_file(), out.c_str());
    }

    test::TempDir temp_;
    fs::path share_;
};

TEST_F(ConfigTest, NoFileWritesTheDefaultsAndTheFonts) {
    Config::create_instance();
    EXPECT_EQ(config_error, "");
    ASSERT_TRUE(fs::is_regular_file(config_file()));

    const auto record = Config::config_struct();
    // Compared as text, which also fixes the key order and formatting of the written file: the
    // emitted record plus one line break.
    EXPECT_EQ(test::read_file_text(config_file()), [&] {
        YAML::Emitter out;
        out << record->to_yaml();
        return std::string(out.c_str()) + "\n";
    }());
    EXPECT_EQ(Config::share_path(), share_);
    ASSERT_EQ(record->server.local_backends.size(), 1u);
    EXPECT_EQ(record->server.local_backends[0].name, "default");
    EXPECT_EQ(record->server.local_backends[0].data_directory, (share_ / "engine_data").string());
    EXPECT_TRUE(record->server.http_backends.empty());
    EXPECT_EQ(record->strings->engine_title, "Telmora Engine");

    // Pairs each embedded font with the installed file it must equal byte for byte. The order has
    // to match embedded_fonts(), because the loop compares by index.
    const std::pair<const char*, fs::path> sources[] = {
        {"Cousine-Regular.ttf", "/usr/share/fonts/truetype/croscore/Cousine-Regular.ttf"},
        {"Cousine-Bold.ttf", "/usr/share/fonts/truetype/croscore/Cousine-Bold.ttf"},
        {"fa-solid-900.ttf", fs::path(TELMORA_ICON_FONTS) / "fa-solid-900.ttf"},
        {"fa-brands-400.ttf", fs::path(TELMORA_ICON_FONTS) / "fa-brands-400.ttf"},
        {"fa-regular-400.ttf", fs::path(TELMORA_ICON_FONTS) / "fa-regular-400.ttf"},
    };
    // Stops the test on a different count, so the loop cannot index past the end of
    // embedded_fonts().
    ASSERT_EQ(embedded_fonts().size(), std::size(sources));
    for (std::size_t i = 0; i < std::size(sources); ++i) {
        const auto& [name, source] = sources[i];
        EXPECT_EQ(embedded_fonts()[i].file_name, name);
        const std::string written = test::read_file_text(share_ / name);
        // The lower bound keeps the comparison below from passing on two empty or cut-off texts.
        EXPECT_GT(written.size(), 10000u) << name;
        // EXPECT_EQ would print both binary font files on a mismatch, so only the result of the
        // comparison is checked.
        EXPECT_TRUE(written == test::read_file_text(source)) << name << " differs from " << source;
        EXPECT_FALSE(fs::exists(share_ / (std::string(name) + ".tmp"))) << name;
    }
    EXPECT_FALSE(fs::exists(share_ / "telmora_config.yml.tmp"));
}

// One change to the default file. The yaml text passes through with_share() and is then parsed, so
// "~" sets a null value and "[]" an empty list, whereas nullopt makes the key absent. The last
// part of the path must be a map key, not an index.
struct Edit {
    std::string path;
    std::optional<std::string> yaml;  // nullopt removes the key
};

// One edited file and its expected outcome. Edits apply in order, which lets a later one reach
// into a list that an earlier one put in, as HttpHostsMissing does with
// server.http_backends.0.host.
struct LoadCase {
    const char* name;
    std::vector<Edit> edits;
    // Compared with the whole of config_error, so an extra message fails the case and an empty
    // text demands a load without complaint.
    std::string expected_errors;  // "{share}" stands for the share directory
    // Values of the file after the load; empty when the file must stay byte-identical.
    std::vector<std::pair<std::string, std::string>> written;
};

// gtest finds this by argument-dependent lookup and prints the case name for a parameter instead
// of its raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

std::string with_share(std::string text, const fs::path& share) {
    // Each round searches from the start, so the share path itself must not contain the token, or
    // the loop would not end. The 7 is the length of "{share}": with a share of /tmp/x,
    // "{share}/data" becomes "/tmp/x/data".
    for (auto at = text.find("{share}"); at != std::string::npos; at = text.find("{share}")) {
        text.replace(at, 7, share.string());
    }
    return text;
}

// Leaves out check_data_hash and timeout_ms, so that BackendDefaultsFilledIn can see them filled
// in as true and 30000. The quoted '' are empty strings; with nothing there YAML would read null.
const char* const kHttpBackend =
    "{enable: true, port: 8080, host: example.org, ssl: {enable: false, cacert: '', cert: '', key: ''}}";

class ConfigLoadTest : public ConfigTest, public testing::WithParamInterface<LoadCase> {};

// Loads twice: first from nothing to get a valid file, then from that file with the edits applied.
// Afterwards the file either holds the corrected values, or is unchanged and protected against
// later writes; an empty c.written selects the second check.
TEST_P(ConfigLoadTest, ReportsAndWritesBack) {
    const LoadCase& c = GetParam();
    YAML::Node root = default_file();
    for (const Edit& edit : c.edits) {
        const auto dot = edit.path.rfind('.');
        // For "client.portal.time_direction" the parent is "client.portal" and the key
        // "time_direction"; "loglevel" has no dot, so the root itself is the parent. The parent
        // shares its nodes with root, so the change reaches what write_yaml() saves.
        YAML::Node parent = dot == std::string::npos ? root : node_at(root, edit.path.substr(0, dot));
        const std::string key = dot == std::string::npos ? edit.path : edit.path.substr(dot + 1);
        if (edit.yaml) {
            parent[key] = YAML::Load(with_share(*edit.yaml, share_));
        } else {
            parent.remove(key);
        }
    }
    write_yaml(root);
    const std::string before = test::read_file_text(config_file());

    config_error.clear();
    Config::create_instance();
    EXPECT_EQ(config_error, with_share(c.expected_errors, share_));

    if (c.written.empty()) {
        EXPECT_EQ(test::read_file_text(config_file()), before);
        EXPECT_TRUE(Config::file_protected());
        // Later writes of this run (a settings change, a window resize) keep the user's file.
        EXPECT_FALSE(Config::update([](ConfigStruct& record) { record.client.imgui.display_size.width = 640; }));
        EXPECT_EQ(test::read_file_text(config_file()), before);
        return;
    }
    // Reads the file, not the record in memory. For a backend's enable this shows what the load
    // decided: a false comes back as true for the default directory, while an unset variable or a
    // plain file as the directory turns it to false.
    const YAML::Node written = YAML::LoadFile(config_file().string());
    for (const auto& [path, value] : c.written) {
        const YAML::Node node = node_at(written, path);
        // as<std::string>() throws on an undefined node, so a missing key has to stop the test
        // here.
        ASSERT_TRUE(node.IsDefined()) << path;
        // Compares the scalar's text, so number formatting counts as well: a limit of 10 must be
        // written as 10, not 10.0.
        EXPECT_EQ(node.as<std::string>(), with_share(value, share_)) << path;
    }
}

// The Vertical rows end in a blank before the line break, and the exact comparison needs it. The
// values work like three bits: 1 selects Horizontal, 2 makes time descend and 4 makes frequency
// descend, so 5 = 4 + 1 is Horizontal with time ascending and frequency descending.
const std::string kTimeDirectionEntry =
    "* client.portal.time_direction 9 is not valid. Please edit your config to use available time_direction:\n"
    "    0 = Vertical, Time Ascending, Freq Ascending \n"
    "    1 = Horizontal, Time Ascending, Freq Ascending\n"
    "    2 = Vertical, Time Descending, Freq Ascending \n"
    "    3 = Horizontal, Time Descending, Freq Ascending\n"
    "    4 = Vertical, Time Ascending, Freq Descending \n"
    "    5 = Horizontal, Time Ascending, Freq Descending\n"
    "    6 = Vertical, Time Descending, Freq Descending \n"
    "    7 = Horizontal, Time Descending, Freq Descending\n"
    "  Defaulting to 0\n";

// The default arguments describe a file with the single built-in backend: backend_entry(3) lists 0
// = default and falls back to it. The empty-list case passes a bare 0, as there is no name to
// show.
std::string backend_entry(int value, const std::string& listed = "    0 = default\n",
                          const std::string& replacement = "0 = default") {
    return "* server.current_local_backend " + std::to_string(value) +
           " is not valid. Please edit your config to use available local_backends:\n" + listed +
           "  Defaulting to " + replacement + "\n";
}

// Neither name is "default", so a message built from the built-in list would differ. Two entries
// give the valid positions 0 and 1, which makes 2 the first one past the end.
const char* const kTwoLocalBackends =
    "[{authentication: {method: ''}, data_directory: '{share}/one', name: run_job, enable: true, "
    "check_data_hash: false}, {authentication: {method: ''}, data_directory: '{share}/two', name: spare, "
    "enable: true, check_data_hash: false}]";

// Must come after the strings it copies, as these objects are initialised from top to bottom. With
// percent used the memory limit runs from 10 to 80, so 85 becomes 80 and 9.5 becomes 10; with
// percent free it runs from 20 to 90, so 10 becomes 20. An audible span of 1005 - 5 = 1000 passes,
// while 900 - 300 = 600 puts both ends back to 20 and 10000. An unknown method falls back to 0 and
// leaves the limit of 4 alone, though 4 lies below that method's range.
const LoadCase kLoadCases[] = {
    {"BoundsAreValid",
     {{"client.portal.time_direction", "7"},
      {"client.portal.audible_range.min", "5"},
      {"client.portal.audible_range.max", "1005"},
      {"server.engine.memory_limit", "10"},
      {"server.engine.min_disk_space_GB", "1"}},
     "",
     {{"client.portal.time_direction", "7"},
      {"client.portal.audible_range.min", "5"},
      {"client.portal.audible_range.max", "1005"},
      {"server.engine.memory_limit", "10"}}},
    {"LoglevelThree",
     {{"loglevel", "3"}},
     "* Loglevel 3 not supported.\n  Please edit your config to use available loglevel:\n    2 = info\n"
     "  Defaulting to 2 = info\n",
     {{"loglevel", "2"}}},
    {"LanguageOne",
     {{"language", "1"}},
     "* Language 1 not supported.\n  Please edit your config to use available language:\n    0 = English\n"
     "  Defaulting to 0 = English\n",
     {{"language", "0"}}},
    {"TimeDirectionNine", {{"client.portal.time_direction", "9"}}, kTimeDirectionEntry,
     {{"client.portal.time_direction", "0"}}},
    {"AudibleSpanTooNarrow",
     {{"client.portal.audible_range.min", "300"}, {"client.portal.audible_range.max", "900"}},
     "* client.portal.audible_range.min/max 300/900 is not valid. Please edit your config to ensure max - min > "
     "1000\n  Defaulting to 20, 10000\n",
     {{"client.portal.audible_range.min", "20"}, {"client.portal.audible_range.max", "10000"}}},
    {"AudibleBothOutside",
     {{"client.portal.audible_range.min", "2"}, {"client.portal.audible_range.max", "30000"}},
     "* client.portal.audible_range.min 2 is not valid. Please edit your config to use a value greater than 5\n"
     "  Defaulting to 5\n"
     "* client.portal.audible_range.max 30000 is not valid. Please edit your config to use a value less than "
     "20000\n  Defaulting to 20000\n",
     {{"client.portal.audible_range.min", "5"}, {"client.portal.audible_range.max", "20000"}}},
    {"PercentUsedAbove",
     {{"server.engine.memory_limit", "85"}},
     "* server.engine.memory_limit 85 is not valid. Please edit your config to use a value between 10 and 80\n"
     "  Defaulting to 80\n",
     {{"server.engine.memory_limit", "80"}}},
    {"PercentUsedBelow",
     {{"server.engine.memory_limit", "9.5"}},
     "* server.engine.memory_limit 9.5 is not valid. Please edit your config to use a value between 10 and 80\n"
     "  Defaulting to 10\n",
     {{"server.engine.memory_limit", "10"}}},
    {"PercentFreeAbove",
     {{"server.engine.memory_limit_method", "1"}, {"server.engine.memory_limit", "95"}},
     "* server.engine.memory_limit 95 is not valid. Please edit your config to use a value between 20 and 90\n"
     "  Defaulting to 90\n",
     {{"server.engine.memory_limit", "90"}}},
    {"PercentFreeBelow",
     {{"server.engine.memory_limit_method", "1"}, {"server.engine.memory_limit", "10"}},
     "* server.engine.memory_limit 10 is not valid. Please edit your config to use a value between 20 and 90\n"
     "  Defaulting to 20\n",
     {{"server.engine.memory_limit", "20"}}},
    {"GigabytesBelowOne",
     {{"server.engine.memory_limit_method", "3"}, {"server.engine.memory_limit", "0.5"}},
     "* server.engine.memory_limit 0.5 is not valid. Please edit your config to use a value greater than 1\n"
     "  Defaulting to 1\n",
     {{"server.engine.memory_limit", "1"}, {"server.engine.memory_limit_method", "3"}}},
    {"UnknownMethodKeepsTheLimit",
     {{"server.engine.memory_limit_method", "7"}, {"server.engine.memory_limit", "4"}},
     "* server.engine.memory_limit_method 7 is not valid. Please edit your config to use available "
     "memory_limit_method:\n    0 = percent used\n    1 = percent free\n    2 = GB used\n    3 = GB free\n"
     "  Defaulting to 0\n",
     {{"server.engine.memory_limit_method", "0"}, {"server.engine.memory_limit", "4"}}},
    {"MinDiskSpaceBelowOne",
     {{"server.engine.min_disk_space_GB", "0.25"}},
     "* server.engine.min_disk_space_GB 0.25 is not valid. Please edit your config to use a value greater than "
     "1\n  Defaulting to 1\n",
     {{"server.engine.min_disk_space_GB", "1"}}},
    // A value that is not a number is out of range as well, never kept.
    {"AudibleMinNotANumber",
     {{"client.portal.audible_range.min", ".nan"}},
     "* client.portal.audible_range.min nan is not valid. Please edit your config to use a value greater than 5\n"
     "  Defaulting to 5\n",
     {{"client.portal.audible_range.min", "5"}, {"client.portal.audible_range.max", "10000"}}},
    {"AudibleMaxNotANumber",
     {{"client.portal.audible_range.max", ".nan"}},
     "* client.portal.audible_range.max nan is not valid. Please edit your config to use a value less than "
     "20000\n  Defaulting to 20000\n",
     {{"client.portal.audible_range.max", "20000"}}},
    {"MemoryLimitNotANumber",
     {{"server.engine.memory_limit", ".nan"}},
     "* server.engine.memory_limit nan is not valid. Please edit your config to use a value between 10 and 80\n"
     "  Defaulting to 10\n",
     {{"server.engine.memory_limit", "10"}}},
    {"GigabyteLimitNotANumber",
     {{"server.engine.memory_limit_method", "2"}, {"server.engine.memory_limit", ".nan"}},
     "* server.engine.memory_limit nan is not valid. Please edit your config to use a value greater than 1\n"
     "  Defaulting to 1\n",
     {{"server.engine.memory_limit", "1"}}},
    {"MinDiskSpaceNotANumber",
     {{"server.engine.min_disk_space_GB", ".nan"}},
     "* server.engine.min_disk_space_GB nan is not valid. Please edit your config to use a value greater than "
     "1\n  Defaulting to 1\n",
     {{"server.engine.min_disk_space_GB", "1"}}},
    {"CurrentBackendNegative", {{"server.current_local_backend", "-1"}}, backend_entry(-1),
     {{"server.current_local_backend", "0"}}},
    {"CurrentBackendBeyondTheList", {{"server.current_local_backend", "3"}}, backend_entry(3),
     {{"server.current_local_backend", "0"}}},
    // The entry offers the backends the file holds, not the built-in one.
    {"CurrentBackendBeyondEditedList",
     {{"server.local_backends", kTwoLocalBackends}, {"server.current_local_backend", "2"}},
     backend_entry(2, "    0 = run_job\n    1 = spare\n", "0 = run_job"),
     {{"server.current_local_backend", "0"}, {"server.local_backends.1.name", "spare"}}},
    {"CurrentBackendWithoutBackends",
     {{"server.local_backends", "[]"}, {"server.current_local_backend", "0"}},
     backend_entry(0, "    (the file lists none)\n", "0"),
     {{"server.current_local_backend", "0"}}},
    {"CorrectionDoesNotDisableBackends",
     {{"loglevel", "3"}, {"server.local_backends.0.enable", "false"}},
     "* Loglevel 3 not supported.\n  Please edit your config to use available loglevel:\n    2 = info\n"
     "  Defaulting to 2 = info\n",
     {{"server.local_backends.0.enable", "true"}}},
    {"BackendDefaultsFilledIn",
     {{"server.local_backends.0.enable", std::nullopt},
      {"server.local_backends.0.check_data_hash", std::nullopt},
      {"server.http_backends", std::string("[") + kHttpBackend + "]"}},
     "",
     {{"server.local_backends.0.enable", "true"},
      {"server.local_backends.0.check_data_hash", "true"},
      {"server.http_backends.0.check_data_hash", "true"},
      {"server.http_backends.0.timeout_ms", "30000"}}},
    {"RelativeBackendDirectoryIsResolved",
     {{"server.local_backends.0.data_directory", "some/../data"}},
     "",
     {{"server.local_backends.0.data_directory", "{share}/data"}, {"server.local_backends.0.enable", "true"}}},
    {"UnsetVariableDisablesTheBackend",
     {{"server.local_backends.0.data_directory", "${TELMORA_TEST_UNSET_VARIABLE}/data"}},
     "\n* Unable to resolve ${TELMORA_TEST_UNSET_VARIABLE}/data. TELMORA_TEST_UNSET_VARIABLE not found in "
     "environment variables.\n",
     {{"server.local_backends.0.data_directory", "${TELMORA_TEST_UNSET_VARIABLE}/data"},
      {"server.local_backends.0.enable", "false"}}},
    {"BackendDirectoryIsAFile",
     {{"server.local_backends.0.data_directory", "telmora_config.yml"}},
     "* server.local_backends.data_directory {share}/telmora_config.yml is not a directory\n",
     {{"server.local_backends.0.enable", "false"},
      {"server.local_backends.0.data_directory", "{share}/telmora_config.yml"},
      {"loglevel", "2"}}},
    // Schema problems: reported, defaults kept, file untouched.
    {"ImguiNotAMap", {{"imgui", "5"}}, "* .imgui must be a map\n", {}},
    {"LanguageWithoutValue", {{"language", "~"}}, "* .language is not type int\n", {}},
    {"FontSizeNotAFloat", {{"imgui.font_size", "large"}}, "* .imgui.font_size is not type float\n", {}},
    {"MissingFont", {{"imgui.font", std::nullopt}}, "* .imgui.font is missing\n", {}},
    {"BackendsAsMap", {{"server.local_backends", "{a: 1}"}}, "* .server.local_backends must be a sequence\n", {}},
    {"BackendElementScalar", {{"server.local_backends", "[5]"}}, "* .server.local_backends elements must be maps\n",
     {}},
    {"HttpHostsMissing",
     {{"server.http_backends", std::string("[") + kHttpBackend + ", " + kHttpBackend + "]"},
      {"server.http_backends.0.host", std::nullopt},
      {"server.http_backends.1.host", std::nullopt}},
     "* .server.http_backends.host is missing\n* .server.http_backends.host is missing\n",
     {}},
    {"TimeoutNotLong",
     {{"server.http_backends", std::string("[") + kHttpBackend + "]"}, {"server.http_backends.0.timeout_ms", "1.5"}},
     "* .server.http_backends.timeout_ms is not type long\n",
     {}},
    // Path problems of the share path, fonts and CA files: reported, file untouched.
    {"ShareIsAFile", {{"share_path", "{share}/telmora_config.yml"}},
     "* share_path {share}/telmora_config.yml is not a directory\n", {}},
    {"ShareMissing", {{"share_path", "{share}/nowhere"}}, "* share_path {share}/nowhere doesn't exist\n", {}},
    {"FontMissing", {{"imgui.font", "missing.ttf"}}, "* imgui.font {share}/missing.ttf doesn't exist\n", {}},
    {"CaFileIsADirectory",
     {{"server.http_backends",
       "[{enable: true, port: 443, host: h, ssl: {enable: true, cacert: engine_data, cert: '', key: ''}}]"}},
     "* server.http_backends.ssl.cacert {share}/engine_data is not a file\n",
     {}},
    {"MissingCaFileIsAccepted",
     {{"server.http_backends",
       "[{enable: true, port: 443, host: h, ssl: {enable: true, cacert: ca.pem, cert: '', key: ''}}]"}},
     "",
     {{"server.http_backends.0.ssl.cacert", "{share}/ca.pem"}}},
};

// The case name becomes part of the test name, so it has to be unique within the table and use
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoadTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

struct WholeFileCase {
    const char* name;
    const char* text;
    std::string expected_prefix;
};

void PrintTo(const WholeFileCase& c, std::ostream* os) { *os << c.name; }

class ConfigWholeFileTest : public ConfigTest, public testing::WithParamInterface<WholeFileCase> {};

// No default file is made first, so the case's text is what the first load finds. It must survive
// both that load and an explicit write_instance(), which would otherwise replace it with the
// defaults now in memory.
TEST_P(ConfigWholeFileTest, IsReportedAndLeftAlone) {
    const WholeFileCase& c = GetParam();
    test::write_file_text(config_file(), c.text);
    Config::create_instance();
    // Only the start is compared, as the Unparseable case leaves open what follows the colon. A
    // message shorter than the prefix fails here without throwing.
    EXPECT_EQ(config_error.substr(0, c.expected_prefix.size()), c.expected_prefix) << config_error;
    EXPECT_EQ(test::read_file_text(config_file()), c.text);
    // The defaults are in use.
    EXPECT_EQ(Config::config_struct()->server.local_backends.at(0).name, "default");
    EXPECT_FALSE(Config::write_instance());
    EXPECT_EQ(test::read_file_text(config_file()), c.text);
}

// An empty file counts as a map without keys and gets one line for each top-level setting. A bare
// 42 or a list is valid YAML of the wrong kind, and the last text leaves its brackets open, so
// parsing fails.
const WholeFileCase kWholeFileCases[] = {
    {"Empty", "",
     "* .language is missing\n* .loglevel is missing\n* .imgui is missing\n* .share_path is missing\n"
     "* .client is missing\n* .server is missing\n"},
    {"Scalar", "42\n", "* The config file must be a map of settings\n"},
    {"Sequence", "- 1\n- 2\n", "* The config file must be a map of settings\n"},
    {"Unparseable", "language: [1, 2\nloglevel: {\n", "* Unable to parse config file: "},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigWholeFileTest, testing::ValuesIn(kWholeFileCases),
                         [](const testing::TestParamInfo<WholeFileCase>& info) { return std::string(info.param.name); });

// A relative font name is looked up in the share directory, where the embedded fonts are written
// too. The user's font must exist before the load, or it would be reported as in FontMissing, and
// must outlive both the load and a later write.
TEST_F(ConfigTest, UserFontIsNeverOverwritten) {
    YAML::Node root = default_file();
    test::write_file_text(share_ / "mine.ttf", "my own font");
    root["imgui"]["font"] = "mine.ttf";
    write_yaml(root);
    Config::create_instance();
    EXPECT_EQ(config_error, "");
    EXPECT_EQ(Config::config_struct()->imgui.font, (share_ / "mine.ttf").string());
    EXPECT_TRUE(Config::write_instance());
    EXPECT_EQ(test::read_file_text(share_ / "mine.ttf"), "my own font");
}

TEST_F(ConfigTest, FailedWriteKeepsThePreviousFile) {
    Config::create_instance();
    const std::string before = test::read_file_text(config_file());
    // A folder in place of the file's lock makes the update fail: it cannot be taken.
    fs::remove(share_ / "telmora_config.yml.lock");
    // The lock file goes first, as create_directory() cannot put a folder on a path that a regular
    // file holds.
    fs::create_directory(share_ / "telmora_config.yml.lock");
    EXPECT_FALSE(Config::update([](ConfigStruct& record) { record.imgui.font_size = 20.0f; }));
    EXPECT_EQ(test::read_file_text(config_file()), before);
    // The new value stays in use in memory although the update failed, so record and file differ
    // from here on.
    EXPECT_FLOAT_EQ(Config::config_struct()->imgui.font_size, 20.0f);
}

// Three readers race with fifteen updates. Each update keeps the difference 1000 + i - (600 + i) =
// 400, so a reader that finds another one has seen a half-changed record. The default size must
// keep that difference too, since readers may run before the first update.
TEST_F(ConfigTest, UpdatesArePublishedAsWholeSnapshots) {
    Config::create_instance();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // Both sizes are read through one snapshot; a second config_struct() call could
                // return a later record and show a false mismatch.
                const auto record = Config::config_struct();
                const auto& size = record->client.imgui.display_size;
                if (size.width != size.height + 400) ++torn;
            }
        });
    }
    for (int i = 1; i <= 15; ++i) {
        Config::update([i](ConfigStruct& record) {
            record.client.imgui.display_size.width = 1000 + i;
            record.client.imgui.display_size.height = 600 + i;
        });
    }
    // Has to come before the joins, as the readers loop until they see it.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    // The last update, with i = 15, must have reached the file: 1000 + 15 = 1015.
    EXPECT_EQ(YAML::LoadFile(config_file().string())["client"]["imgui"]["display_size"]["width"].as<int>(), 1015);
}

TEST_F(ConfigTest, ConfigStructWithoutInstanceThrows) {
    EXPECT_THROW(
        {
            try {
                Config::config_struct();
            } catch (const std::runtime_error& e) {
                // EXPECT_THROW checks only the type, so this inner handler checks the text and
                // then rethrows for the outer check.
                EXPECT_STREQ(e.what(), "Config::config_struct is null");
                throw;
            }
        },
        std::runtime_error);
    // Without an instance a write reports failure through its result, where config_struct()
    // throws.
    EXPECT_FALSE(Config::write_instance());
}

}  // namespace
}  // namespace telmora
