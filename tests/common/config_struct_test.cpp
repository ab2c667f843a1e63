/*
 * Exercises the configuration record and its backend entries against a real temporary directory.
 * The record is built from defaults or from YAML, written back to YAML, and compared as text,
 * while values that belong to one run are checked separately. The local backend tests then follow
 * a data directory from its configured text through expansion to the folders made on disk. Many
 * results depend on environment variables, so these are set before the objects that read them are
 * used.
 */
#include "common/config_struct.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

std::string dump(const YAML::Node& node) {
    YAML::Emitter out;
    out << node;
    return out.c_str();
}

class ConfigStructTest : public testing::Test {
protected:
    // The share directory is chosen through the environment, so the variable has to be set before
    // a test constructs a ConfigStruct. It points below temp_, which is built before SetUp and
    // removed after TearDown.
    void SetUp() override {
        test::register_test_loggers();
        setenv("TELMORA_SHARE", (temp_.path() / "share").c_str(), 1);
    }
    void TearDown() override { unsetenv("TELMORA_SHARE"); }

    test::TempDir temp_;
};

TEST_F(ConfigStructTest, DefaultRecordCreatesTheShareDirectory) {
    const ConfigStruct record;
    EXPECT_TRUE(fs::is_directory(temp_.path() / "share"));
    EXPECT_EQ(record.share_path, (temp_.path() / "share").string());
    ASSERT_EQ(record.server.local_backends.size(), 1u);
    const auto& backend = record.server.local_backends[0];
    EXPECT_EQ(backend.name, "default");
    EXPECT_EQ(backend.data_directory, (temp_.path() / "share" / "engine_data").string());
    EXPECT_TRUE(backend.enable);
    EXPECT_TRUE(backend.check_data_hash);
    // A non-zero figure shows that the enabled default backend was scanned during construction.
    EXPECT_GT(backend.available_bytes, 0u);
    EXPECT_EQ(record.server.run_uuid.size(), 36u);
    ASSERT_TRUE(record.strings);

    const YAML::Node encoded = record.to_yaml();
    EXPECT_TRUE(encoded["server"]["http_backends"].IsSequence());
    EXPECT_EQ(encoded["server"]["http_backends"].size(), 0u);
    // The run identifier and the string table exist only in memory, so they must not appear in the
    // written configuration.
    EXPECT_FALSE(encoded["server"]["run_uuid"].IsDefined());
    EXPECT_FALSE(encoded["strings"].IsDefined());
}

// Fields are given distinctive values, so a key that is lost or mixed up with another on the way
// shows up as a difference in the text.
TEST_F(ConfigStructTest, EveryKeySurvivesARoundTrip) {
    fs::create_directories(temp_.path() / "data");
    ConfigStruct record;
    record.language = 3;
    record.loglevel = 4;
    record.imgui = {true, false, "a.ttf", "b.ttf", 17.5f};
    record.share_path = "/somewhere/else";
    record.client.imgui.display_size = {1001, 702};
    record.client.portal.colormap = 5;
    record.client.portal.default_size = {333, 222};
    record.client.portal.time_direction = 6;
    record.client.portal.audible_range = {30.5f, 12000.0f};
    record.server.imgui.display_size = {1400, 900};
    record.server.engine = {2, 12.25f, true, 7.5f};
    record.server.telmora_public.local = "allow";
    // Index 1 is the entry appended below, since a default record already holds one local backend
    // at index 0.
    record.server.current_local_backend = 1;
    LocalBackendConfig local;
    local.authentication_method = "none";
    local.data_directory = (temp_.path() / "data").string();
    local.name = "second";
    local.enable = false;
    local.check_data_hash = false;
    record.server.local_backends.push_back(local);
    HttpBackendConfig http;
    http.enable = true;
    http.port = 8443;
    http.host = "collections.example";
    http.ssl = {true, "ca.pem", "client.pem", "client.key"};
    http.check_data_hash = false;
    http.timeout_ms = 1234;
    record.server.http_backends.push_back(http);

    const YAML::Node encoded = record.to_yaml();
    // Going through text, and not handing over the node directly, also covers quoting and number
    // formatting.
    const ConfigStruct decoded = ConfigStruct::from_yaml(YAML::Load(dump(encoded)));
    EXPECT_EQ(dump(decoded.to_yaml()), dump(encoded));
    // The identifier is not stored, so the decoded record generates its own.
    EXPECT_NE(decoded.server.run_uuid, record.server.run_uuid);
    ASSERT_EQ(decoded.server.http_backends.size(), 1u);
    // host_port is not set on the original entry; decoding derives it from host and port.
    EXPECT_EQ(decoded.server.http_backends[0].host_port, "collections.example:8443");
    ASSERT_EQ(decoded.server.local_backends.size(), 2u);
    EXPECT_GT(decoded.server.local_backends[0].available_bytes, 0u);  // scanned afresh
    EXPECT_EQ(decoded.server.local_backends[1].available_bytes, 0u);  // disabled: not scanned
}

TEST_F(ConfigStructTest, BackendEntriesFillTheirOptionalKeys) {
    const YAML::Node http = YAML::Load(
        "{enable: true, port: 80, host: 10.0.0.1, ssl: {enable: false, cacert: '', cert: '', key: ''}}");
    // The node leaves out check_data_hash and timeout_ms, so the values checked below come from
    // the constructor.
    const HttpBackendConfig backend(http);
    EXPECT_TRUE(backend.check_data_hash);
    EXPECT_EQ(backend.timeout_ms, 30000);
    EXPECT_EQ(backend.host_port, "10.0.0.1:80");

    const YAML::Node local =
        YAML::Load("{authentication: {method: [a, b]}, name: n, data_directory: " + temp_.path().string() + "}");
    const LocalBackendConfig entry(local);
    EXPECT_TRUE(entry.enable);
    EXPECT_TRUE(entry.check_data_hash);
    // A method that is not a plain scalar is kept as its YAML text instead of being rejected.
    EXPECT_EQ(entry.authentication_method, "[a, b]");
}

TEST_F(ConfigStructTest, DataPathExpandsReferences) {
    LocalBackendConfig backend;
    backend.name = "expanding";
    backend.data_directory = "${TMX_DATA_ROOT}/telescope";
    // The variable is cleared first, since a value inherited from the environment would make the
    // reference resolve.
    unsetenv("TMX_DATA_ROOT");
    EXPECT_EQ(backend.data_path(), fs::path("${TMX_DATA_ROOT}/telescope"));
    // An unresolvable data directory is never created as a literal folder.
    EXPECT_THROW(backend.create_directories(), std::runtime_error);
    // Where create_directories throws, populate switches the backend off, so one unusable entry
    // does not stop the rest of the configuration from loading.
    backend.populate();
    EXPECT_FALSE(backend.enable);

    setenv("TMX_DATA_ROOT", temp_.path().c_str(), 1);
    // The same object now resolves, so the path is expanded on each call and not fixed when
    // data_directory is assigned.
    EXPECT_EQ(backend.data_path(), temp_.path() / "telescope");
    backend.create_directories();
    for (const char* folder : {"downloads", "public", "prep"}) {
        EXPECT_TRUE(fs::is_directory(temp_.path() / "telescope" / folder)) << folder;
    }
    EXPECT_EQ(backend.prep_path(), temp_.path() / "telescope" / "prep");
    unsetenv("TMX_DATA_ROOT");
}

TEST_F(ConfigStructTest, CreateDirectoriesNamesTheFailingFolder) {
    LocalBackendConfig backend;
    backend.data_directory = (temp_.path() / "data").string();
    fs::create_directories(temp_.path() / "data");
    // A regular file with the name of a needed folder makes that one step fail. The temporary
    // stream closes at the end of the statement, so the file exists before the call.
    std::ofstream(temp_.path() / "data" / "public") << "a file in the way";
    try {
        backend.create_directories();
        FAIL() << "expected a file-system error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), temp_.path() / "data" / "public");
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos);
    }
    // Folders are made in the order downloads, public, prep. The first one stays after the failure
    // and the last is never attempted, so nothing is rolled back.
    EXPECT_TRUE(fs::is_directory(temp_.path() / "data" / "downloads"));
    EXPECT_FALSE(fs::exists(temp_.path() / "data" / "prep"));
}

}  // namespace
}  // namespace telmora
