// The archive catalogue: objects grouped from the local file list, the marks of
// earlier jobs and downloads, the refresh of the list from object storage, and
// the catalogue table of the cloud database.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/cloud/dynamodb_client.h"
#include "common/cloud/s3_client.h"
#include "common/logging.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/hashing.h"
#include "oda_file_list_generated.h"
#include "server/archive/archive_marks.h"
#include "server/central/tel_central.h"
#include "server/engine/oda_file_list.h"
#include "tests/support/database_tables.h"
#include "tests/support/file_contents.h"
#include "tests/support/identity_stub.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/named_pipe.h"
#include "tests/support/node_peer.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives TelCentral's catalogue queries from three sources: a list file on disk, the same list
// refreshed from object storage, and a database table. Each test prepares the source, sends a
// query code through run_query, waits for the central to become idle and looks at the published
// objects. A query that fails leaves the earlier catalogue in place, or none if there was none,
// and its cause is read from the captured log. The storage and database tests run against local
// peers that last for a whole suite, so what one test stores is still there for the next.
constexpr auto kQueryWait = 20s;
constexpr const char* kListKey = "oda_file_lists/oda_files_valid.fb";

// Fields without a parameter, such as telescope and tbin, keep their defaults. The name becomes
// the end of the link, which is what file_name() is later matched on.
std::shared_ptr<OpenDataArchiveFile> make_file(const std::string& object, double freq, double bandwidth, double start,
                                               double duration, std::uint64_t size, const std::string& name) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->bandwidth = bandwidth;
    f->start_utc = start;
    f->duration = duration;
    f->size_bytes = size;
    f->downlink_link = "http://127.0.0.1/files/" + name;
    return f;
}

// Two objects, listed out of order: ids 0..3 in listing order.
std::vector<std::shared_ptr<OpenDataArchiveFile>> four_files() {
    return {make_file("VOYAGER-1", 8400.0, 3.0, 200.0, 10.0, 100, "blc_guppi_v.0001.raw"),
            make_file("M31", 1500.0, 187.5, 150.0, 60.0, 1000, "blc_guppi_m.0001.raw"),
            make_file("VOYAGER-1", 8300.0, 3.0, 300.0, 10.0, 200, "blc_guppi_v.0000.raw"),
            make_file("M31", 1500.0, 187.5, 100.0, 60.0, 2000, "blc_guppi_m.0000.raw")};
}

std::vector<std::uint64_t> ids_of(const ODAObject& object) {
    std::vector<std::uint64_t> ids;
    for (const auto& f : *object.files) ids.push_back(f->id);
    return ids;
}

// Expected values follow from four_files(). M31 runs from 100 to 150 + 60 = 210 in time and covers
// 1500 plus or minus 93.75 in frequency. VOYAGER-1 runs from 8300 - 1.5 to 8400 + 1.5, although
// its files leave a gap between them. A failed assertion returns from this helper, not from the
// calling test.
void expect_four_file_catalogue(const std::shared_ptr<ODAObjectList>& objects) {
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(objects->size(), 2u);
    const ODAObject& m31 = *(*objects)[0];
    const ODAObject& voyager = *(*objects)[1];
    EXPECT_EQ(m31.name, "M31");
    EXPECT_EQ(ids_of(m31), (std::vector<std::uint64_t>{3, 1}));  // by start time
    EXPECT_EQ(m31.number_of_files, 2u);
    EXPECT_EQ(m31.total_size, 3000u);
    EXPECT_DOUBLE_EQ(m31.time_min, 100.0);
    EXPECT_DOUBLE_EQ(m31.time_max, 210.0);
    EXPECT_DOUBLE_EQ(m31.freq_min, 1406.25);
    EXPECT_DOUBLE_EQ(m31.freq_max, 1593.75);
    EXPECT_EQ(voyager.name, "VOYAGER-1");
    EXPECT_EQ(ids_of(voyager), (std::vector<std::uint64_t>{2, 0}));  // by centre frequency
    EXPECT_EQ(voyager.total_size, 300u);
    EXPECT_DOUBLE_EQ(voyager.time_min, 200.0);
    EXPECT_DOUBLE_EQ(voyager.time_max, 310.0);
    EXPECT_DOUBLE_EQ(voyager.freq_min, 8298.5);
    EXPECT_DOUBLE_EQ(voyager.freq_max, 8401.5);
    // The first file is the one starting at 100 and lasting 60, so its outline ends at 160.
    const auto& first = **m31.files->begin();
    EXPECT_DOUBLE_EQ(first.time_bounds()[1], 160.0);  // the records carry their outline
    EXPECT_DOUBLE_EQ(first.freq_bounds()[2], 1593.75);
}

// A list whose only entry has no object name.
std::vector<std::uint8_t> list_without_object() {
    flatbuffers::FlatBufferBuilder builder;
    const auto link = builder.CreateString("http://127.0.0.1/files/blc_guppi_x.raw");
    const auto start = builder.StartTable();
    builder.AddOffset(fb::ODAFile::VT_DOWNLINK_LINK, link);
    const flatbuffers::Offset<fb::ODAFile> entry(builder.EndTable(start));
    std::vector<flatbuffers::Offset<fb::ODAFile>> entries{entry};
    builder.Finish(fb::CreateODAFileListDirect(builder, &entries));
    // The bytes are copied out here, because the builder frees its buffer when the function
    // returns.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

class OdaCatalogue : public testing::Test {
protected:
    fs::path list_path() const { return share.path() / kOdaFileListName; }
    void write_list(const std::vector<std::uint8_t>& bytes) { test::write_file_bytes(list_path(), bytes); }

    // The query runs in the background, so the wait has to come before the result is read. What is
    // returned is the catalogue currently published, not necessarily one made by this query: after
    // a failure it is the previous one, or null on a new central.
    std::shared_ptr<ODAObjectList> run_query(TelCentral& central, int code) {
        central.request_queries({code});
        EXPECT_TRUE(central.wait_until_idle(kQueryWait));
        return central.published_objects();
    }

    test::TestShare share;
};

TEST_F(OdaCatalogue, LocalListGroupsObjectsByNameAndFilesByFrequencyThenStart) {
    share.use_local_data_directory();
    write_list(write_oda_file_list(four_files()));
    TelCentral central(nullptr);
    expect_four_file_catalogue(run_query(central, TelCentral::kLocalFileList));
}

TEST_F(OdaCatalogue, UnverifiableListKeepsThePublishedCatalogue) {
    share.use_local_data_directory();
    write_list(write_oda_file_list(four_files()));
    TelCentral central(nullptr);
    const auto before = run_query(central, TelCentral::kLocalFileList);
    ASSERT_NE(before, nullptr);

    write_list(list_without_object());
    test::ScopedLogCapture log("TelCentral");
    const auto after = run_query(central, TelCentral::kLocalFileList);
    EXPECT_TRUE(log.contains("error Could not verify " + list_path().string())) << log.text();
    // Comparing the pointers shows that the very same catalogue stayed published; an equal one
    // built again would not pass.
    EXPECT_EQ(after, before);
}

TEST_F(OdaCatalogue, MissingListPublishesNothing) {
    share.use_local_data_directory();
    test::ScopedLogCapture log("TelCentral");
    TelCentral central(nullptr);
    // A new central has published nothing yet, so a query that cannot find its list leaves null.
    EXPECT_EQ(run_query(central, TelCentral::kLocalFileList), nullptr);
    EXPECT_TRUE(log.contains(list_path().string() + " doesn't exist. Cannot perform query")) << log.text();
}

// A named pipe in place of the list, or of collection details in a prep or public folder:
// the query does not wait on it but says which file it refused; details of that kind are
// passed over and the catalogue is still published.
TEST_F(OdaCatalogue, NamedPipeIsRefusedAtOnceWithItsName) {
    const fs::path data = share.use_local_data_directory();
    struct Case {
        const char* name;
        std::vector<fs::path> pipes;
        bool published;
        const char* logged;  // before each pipe's refusal text
    };
    const Case cases[] = {
        {"FileList", {list_path()}, false, "Exception in handle_queries: "},
        {"CollectionDetails",
         {data / "prep" / "0123456789abcdef0123456789abcdef.tmc",
          data / "public" / "0123456789abcdef0123456789abcde0.tmc"},
         true,
         "populate_oda_objects: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid list is written for both cases, so in the second the pipes are the only obstacle
        // and the catalogue can still appear.
        write_list(write_oda_file_list(four_files()));
        for (const auto& pipe : c.pipes) test::make_named_pipe(pipe);
        test::ScopedLogCapture log("TelCentral");
        TelCentral central(nullptr);
        std::shared_ptr<ODAObjectList> objects;
        // The limit is well below the 20 s that run_query allows, so a query stuck on a pipe is
        // noticed here first.
        EXPECT_TRUE(test::ends_within([&] { objects = run_query(central, TelCentral::kLocalFileList); }, 5s, c.pipes));
        EXPECT_EQ(objects != nullptr, c.published);
        for (const auto& pipe : c.pipes) {
            EXPECT_TRUE(log.contains(std::string(c.logged) + "File " + pipe.string() +
                                     " is a named pipe, not a regular file"))
                << log.text();
            // The pipe must be gone before the next round writes the list, since opening a pipe
            // for writing waits for a reader.
            fs::remove(pipe);
        }
    }
}

// ---------------------------------------------------------------- marks

std::shared_ptr<TMCMetadata> details_naming(const std::vector<std::string>& names) {
    std::vector<IQFile> files;
    for (const auto& name : names) files.emplace_back(name, "0123456789abcdef0123456789abcdef");
    auto record = std::make_shared<TMCMetadata>(files, false, false, false, 0, 1024, 0, TileSize{256, 256}, 1.0, 1.0);
    record->uuid = "6f1c2b9e-6d1e-4c47-9a53-2f0d8b1e7c11";
    return record;
}

struct MarkCase {
    const char* file;
    bool previous_job;
    bool downloaded;
};

// Places one file in each situation, on two backends, and compares both marks of each listed file.
// The list itself says nothing of earlier work, so the marks have to come from the folders.
TEST_F(OdaCatalogue, MarksFollowCompleteDownloadsAndReadableCollectionDetails) {
    const auto logger = fetch_named_logger("TelCentral");
    const fs::path active = share.use_local_data_directory("active");
    // A second, disabled backend counts as well.
    LocalBackendConfig other = LocalBackendConfig::make_default();
    other.name = "other";
    other.data_directory = (share.path() / "other").string();
    // The folders must exist before the downloads and details are written into them below.
    other.create_directories();
    other.enable = false;
    share.configure([&](ConfigStruct& record) { record.server.local_backends.push_back(other); });

    // A finished download lies in the disabled backend; the partial one carries an extra suffix,
    // so its listed name matches no complete file. The text file shows that the mark goes by name
    // and needs no raw ending.
    test::write_file_text(other.downloads_path() / "blc_guppi_done.raw", "raw");
    test::write_file_text(active / "downloads" / "blc_guppi_half.raw.partial", "ra");
    test::write_file_text(active / "downloads" / "notes.txt", "n");
    ASSERT_TRUE(write_collection_details((active / "public").string(), details_naming({"blc_guppi_public.raw"}),
                                         logger, false));
    // Readable details in a prep folder count just like those in a public one, here again on the
    // disabled backend.
    ASSERT_TRUE(write_collection_details(other.prep_path().string(), details_naming({"blc_guppi_clearprep.raw"}),
                                         logger, false));
    auto enciphered = details_naming({"blc_guppi_cipher.raw"});
    ASSERT_TRUE(generate_key_and_iv(enciphered->encryption_key, enciphered->encryption_iv));
    enciphered->uuid = "0b7e4d0a-3c55-4a8e-9d2f-8c7a1b2c3d4e";
    // Written enciphered, unlike the two above, so the names inside cannot be read back by the
    // query and the file stays unmarked.
    ASSERT_TRUE(write_collection_details((active / "prep").string(), enciphered, logger, true));

    const MarkCase cases[] = {{"blc_guppi_done.raw", false, true},       {"blc_guppi_half.raw", false, false},
                              {"notes.txt", false, true},                {"blc_guppi_public.raw", true, false},
                              {"blc_guppi_clearprep.raw", true, false},  {"blc_guppi_cipher.raw", false, false},
                              {"blc_guppi_unknown.raw", false, false}};
    std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
    // Start times 0, 100, 200 and so on, at one frequency and under one object name, put all the
    // files into a single catalogue object.
    for (size_t i = 0; i < std::size(cases); ++i)
        files.push_back(make_file("M31", 1500.0, 187.5, 100.0 * i, 60.0, 1, cases[i].file));
    write_list(write_oda_file_list(files));

    // Capture begins after the details are written and from warning level up, so the empty text
    // expected at the end speaks for the query alone.
    test::ScopedLogCapture log("TelCentral", spdlog::level::warn);
    TelCentral central(nullptr);
    const auto objects = run_query(central, TelCentral::kLocalFileList);
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(objects->size(), 1u);
    std::map<std::string, std::shared_ptr<OpenDataArchiveFile>> by_name;
    for (const auto& f : *objects->front()->files) by_name[f->file_name()] = f;
    for (const auto& c : cases) {
        ASSERT_TRUE(by_name.contains(c.file)) << c.file;
        EXPECT_EQ(by_name[c.file]->previous_job, c.previous_job) << c.file;
        EXPECT_EQ(by_name[c.file]->downloaded, c.downloaded) << c.file;
    }
    // The enciphered details of a stage are passed over without a warning or an error.
    EXPECT_EQ(log.text(), "");
}

// ---------------------------------------------------------------- cloud peers

cloud::CloudSettings peer_settings(const test::IdentityServiceStub& identity) {
    cloud::CloudSettings settings;
    settings.account_id = test::kStubAccountId;
    settings.identity_pool_id = test::kStubIdentityPool;
    settings.cognito_endpoint = identity.endpoint();
    settings.s3_endpoint = "http://127.0.0.1:9";
    settings.dynamodb_endpoint = "http://127.0.0.1:9";
    settings.lambda_endpoint = "http://127.0.0.1:9";
    settings.retry_base_delay_ms = 5;
    return settings;
}

// Login finishes in the background, so the state is read after it settles. A failed login is
// reported with its error, yet the authenticator is still returned and the test goes on.
std::shared_ptr<AnonAwsAuthenticator> logged_in(const cloud::CloudSettings& settings) {
    auto authenticator = std::make_shared<AnonAwsAuthenticator>("Telmora Public", settings);
    authenticator->login(AnonAwsCredentials("anonymous"), YAML::Node());
    EXPECT_TRUE(authenticator->wait_until_settled(10s));
    EXPECT_EQ(authenticator->get_login_state(), LoginState::logged_in) << authenticator->get_login_error();
    return authenticator;
}

// For the tests' own clients, which fill the storage and the database directly; the central under
// test uses the anonymous login instead.
std::shared_ptr<cloud::CredentialsProvider> peer_credentials() {
    return std::make_shared<cloud::StaticCredentialsProvider>(cloud::AwsCredentials{"S3RVER", "S3RVER", "", {}});
}

// The digest function reads a file, so the bytes pass through a scratch file, which is removed
// again before the share is used by a query.
std::string md5_of(const fs::path& directory, const std::vector<std::uint8_t>& bytes) {
    const fs::path scratch = directory / "md5-scratch";
    test::write_file_bytes(scratch, bytes);
    const std::string digest = md5_file_hex(scratch.string());
    fs::remove(scratch);
    return digest;
}

// One storage peer serves all tests of a suite. Objects outlive a test, so each test stores the
// list it needs and thereby replaces the one before, under the same key.
class OdaCatalogueStorage : public OdaCatalogue {
protected:
    static void SetUpTestSuite() {
        storage_dir_ = std::make_unique<test::TempDir>();
        storage_ = test::start_object_storage_peer(storage_dir_->path(), {cloud::CloudSettings().archive_list_bucket});
    }
    static void TearDownTestSuite() {
        // The peer is stopped before its folder is deleted, as it keeps its objects there.
        storage_.reset();
        storage_dir_.reset();
    }

    // Stores the list object, with its digest as "md5" metadata unless told otherwise.
    void put_list(const std::vector<std::uint8_t>& bytes, bool with_md5) {
        // Uses a client of its own, so storing the list does not depend on the login being tested.
        cloud::ClientConfiguration config;
        config.endpoint = storage_->endpoint();
        cloud::S3Client client(config, peer_credentials());
        cloud::ObjectMetadata metadata;
        // A refresh compares this digest with the local copy to decide whether to download;
        // leaving it out lets a test see what happens without one.
        if (with_md5) metadata["md5"] = md5_of(share.path(), bytes);
        const auto put = client.put_object(cloud::CloudSettings().archive_list_bucket, kListKey,
                                           std::string(bytes.begin(), bytes.end()), "binary/octet-stream", metadata);
        ASSERT_TRUE(put) << put.error().describe();
    }

    std::shared_ptr<AnonAwsAuthenticator> storage_login() {
        // Only the storage endpoint becomes live; the database address stays the placeholder from
        // peer_settings.
        auto settings = peer_settings(identity_);
        settings.s3_endpoint = storage_->endpoint();
        return logged_in(settings);
    }

    test::IdentityServiceStub identity_;
    static inline std::unique_ptr<test::TempDir> storage_dir_;
    static inline std::unique_ptr<test::NodePeer> storage_;
};

// The local copy of the list before a refresh, against the stored list of four files.
struct RefreshCase {
    const char* name;
    bool stale_local_copy;  // false: no local copy
};

// googletest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

const RefreshCase kRefreshCases[] = {
    {"MissingLocalCopyIsDownloadedAndRead", false},
    {"StaleLocalCopyIsReplacedByTheStoredList", true},
};

// Inherits the suite setup and its static members. As a suite of its own it starts and stops its
// own peer; the suites run one after another, so the shared members do not clash.
class OdaCatalogueRefresh : public OdaCatalogueStorage, public testing::WithParamInterface<RefreshCase> {};

TEST_P(OdaCatalogueRefresh, TheStoredListIsDownloadedAndRead) {
    share.use_local_data_directory();
    if (GetParam().stale_local_copy) {
        // The old list names another object, so reading it by mistake would fail the catalogue
        // check as well as the byte comparison.
        write_list(write_oda_file_list({make_file("OLD", 1.0, 1.0, 1.0, 1.0, 1, "blc_guppi_old.raw")}));
    }
    const auto bytes = write_oda_file_list(four_files());
    put_list(bytes, true);
    TelCentral central(storage_login());
    expect_four_file_catalogue(run_query(central, TelCentral::kRefreshedFileList));
    // The local file must end up identical to the stored object, so that the next refresh finds
    // matching digests.
    EXPECT_EQ(test::read_file_bytes(list_path()), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, OdaCatalogueRefresh, testing::ValuesIn(kRefreshCases),
                         [](const testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

TEST_F(OdaCatalogueStorage, UpToDateLocalCopyIsNotRewritten) {
    share.use_local_data_directory();
    const auto bytes = write_oda_file_list(four_files());
    put_list(bytes, true);
    // Both copies hold the same bytes, so their digests agree. Comparing content afterwards would
    // prove nothing, which is why the file's inode is noted before the query.
    write_list(bytes);
    struct stat before {};
    ASSERT_EQ(stat(list_path().c_str(), &before), 0);

    test::ScopedLogCapture log("TelCentral");
    TelCentral central(storage_login());
    expect_four_file_catalogue(run_query(central, TelCentral::kRefreshedFileList));
    struct stat after {};
    ASSERT_EQ(stat(list_path().c_str(), &after), 0);
    // A copy downloaded to a temporary file and renamed into place would have a new inode. The
    // missing log line covers a download that wrote into the existing file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(log.contains("Downloading")) << log.text();
}

// Without a digest the query cannot tell whether the local copy is current. It ends with an error
// that names the missing entry, and nothing is published.
TEST_F(OdaCatalogueStorage, MetadataWithoutDigestEndsTheQuery) {
    share.use_local_data_directory();
    put_list(write_oda_file_list(four_files()), false);
    test::ScopedLogCapture log("TelCentral");
    TelCentral central(storage_login());
    EXPECT_EQ(run_query(central, TelCentral::kRefreshedFileList), nullptr);
    EXPECT_TRUE(log.contains("error Exception in handle_queries: ")) << log.text();
    EXPECT_TRUE(log.contains("md5")) << log.text();
}

TEST_F(OdaCatalogue, FailingDownloadKeepsTheStaleCopyByteForByte) {
    share.use_local_data_directory();
    const auto stale = write_oda_file_list({make_file("OLD", 1.0, 1.0, 1.0, 1.0, 1, "blc_guppi_old.raw")});
    write_list(stale);
    test::LoopbackHttpStub storage([](const test::StubRequest& request) {
        test::StubResponse response;
        // HEAD succeeds and supplies a digest, so the query goes on to the download; other
        // requests get a server error. The failure therefore falls in the middle of the refresh.
        if (request.method == "HEAD") {
            response.headers["x-amz-meta-md5"] = "00000000000000000000000000000000";
        } else {
            response.status = 500;
            response.body = "<Error><Code>InternalError</Code><Message>broken</Message></Error>";
        }
        return response;
    });
    test::IdentityServiceStub identity;
    auto settings = peer_settings(identity);
    settings.s3_endpoint = storage.endpoint();

    test::ScopedLogCapture log("TelCentral");
    TelCentral central(logged_in(settings));
    // The old list is still readable, but a refresh that failed does not fall back to it: this new
    // central publishes nothing.
    EXPECT_EQ(run_query(central, TelCentral::kRefreshedFileList), nullptr);
    EXPECT_EQ(test::read_file_bytes(list_path()), stale);
    // A failed download must not leave its temporary file beside the list.
    EXPECT_FALSE(fs::exists(list_path().string() + ".tmp"));
    EXPECT_TRUE(log.contains(list_path().string() + " download failed. Cannot perform query")) << log.text();
}

// ---------------------------------------------------------------- catalogue table

AttributeMap catalogue_item(const OpenDataArchiveFile& f) {
    auto n = [](double v) { return make_attribute(AttributeValue::number(fmt::format("{}", v))); };
    auto u = [](std::uint64_t v) { return make_attribute(AttributeValue::number(std::to_string(v))); };
    auto s = [](const std::string& v) { return make_attribute(AttributeValue::string(v)); };
    return {{"azimuth", n(12.5)},           {"center_frequency", n(f.center_frequency)},
            {"declination", n(-3.25)},      {"downlink_link", s(f.downlink_link)},
            {"file_type", s("GUPPI RAW")},  {"md5_sum", s("0123456789abcdef0123456789abcdef")},
            {"mjd_time", n(60000.5)},       {"object", s(f.object)},
            {"observer", s("observer")},    {"packet_index", u(7)},
            {"packet_size", u(8192)},       {"right_ascension", n(10.75)},
            {"scan", u(3)},                 {"scan_remaining", n(1.5)},
            {"scan_length", n(300.0)},      {"size_bytes", u(f.size_bytes)},
            {"telescope", s("GBT")},        {"utc_time", s("2023-01-01 00:00:00")},
            {"zenith_angle", n(40.0)},      {"duration", n(f.duration)},
            {"start_utc", n(f.start_utc)},  {"bandwidth", n(f.bandwidth)},
            {"tbin", n(3.41333e-7)},        {"header_errs", s("")}};
}

// The database peer is shared by the suite and tables outlive a test, so each test creates a table
// under its own name.
class OdaCatalogueTable : public OdaCatalogue {
protected:
    static void SetUpTestSuite() { database_ = test::start_database_peer(); }
    static void TearDownTestSuite() { database_.reset(); }

    void fill_table(const std::string& table, const std::vector<AttributeMap>& items) {
        cloud::ClientConfiguration config;
        config.endpoint = database_->endpoint();
        cloud::DynamoDbClient client(config, peer_credentials());
        // Only the key attribute is declared, since DynamoDB items may carry further attributes
        // freely. The link is the key, so two items with the same link would become one. The table
        // has to be active before items can be put.
        const auto created = test::create_active_table(
            client, json{{"TableName", table},
                         {"AttributeDefinitions", {{{"AttributeName", "downlink_link"}, {"AttributeType", "S"}}}},
                         {"KeySchema", {{{"AttributeName", "downlink_link"}, {"KeyType", "HASH"}}}},
                         {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
        ASSERT_TRUE(created) << created.error().describe();
        for (const auto& item : items) {
            const auto put = client.put_item({table, item, "", {}, {}});
            ASSERT_TRUE(put) << put.error().describe();
        }
    }

    // Table name and endpoint are both replaced, so the query reads the table this test filled.
    // Storage stays at its placeholder address, as a table query needs no list file.
    std::shared_ptr<AnonAwsAuthenticator> table_login(const std::string& table) {
        auto settings = peer_settings(identity_);
        settings.dynamodb_endpoint = database_->endpoint();
        settings.archive_table = table;
        return logged_in(settings);
    }

    test::IdentityServiceStub identity_;
    static inline std::unique_ptr<test::NodePeer> database_;
};

TEST_F(OdaCatalogueTable, ItemsBecomeTheCatalogue) {
    share.use_local_data_directory();
    std::vector<AttributeMap> items;
    auto files = four_files();
    // M31's other file adds 2000, so the total expected below is 17179871184 bytes; a size cut to
    // 32 bits would leave just 2000.
    files[1]->size_bytes = 16ull << 30;  // beyond 32 bits
    for (const auto& f : files) items.push_back(catalogue_item(*f));
    fill_table("OpenDataArchive", items);

    TelCentral central(table_login("OpenDataArchive"));
    const auto objects = run_query(central, TelCentral::kArchiveTable);
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_EQ((*objects)[0]->name, "M31");
    EXPECT_EQ((*objects)[0]->total_size, 2000u + (16ull << 30));
    EXPECT_EQ((*objects)[1]->name, "VOYAGER-1");
    EXPECT_EQ((*objects)[1]->total_size, 300u);
    // Telescope, tbin and packet size are fixed in catalogue_item, so they show that further
    // attributes are carried over as well. File ids are not compared here, because a table gives
    // no listing order to rely on.
    const auto& first = **(*objects)[0]->files->begin();
    EXPECT_EQ(first.telescope, "GBT");
    EXPECT_DOUBLE_EQ(first.tbin, 3.41333e-7);
    EXPECT_EQ(first.packet_size, 8192u);
}

TEST_F(OdaCatalogueTable, ItemWithoutTbinEndsTheQueryWithoutPublishing) {
    share.use_local_data_directory();
    std::vector<AttributeMap> items;
    for (const auto& f : four_files()) items.push_back(catalogue_item(*f));
    // One incomplete item among four is enough: the query publishes nothing rather than a
    // catalogue of the other three, and the log names the absent attribute.
    items[2].erase("tbin");
    fill_table("OpenDataArchiveNoTbin", items);

    test::ScopedLogCapture log("TelCentral");
    TelCentral central(table_login("OpenDataArchiveNoTbin"));
    EXPECT_EQ(run_query(central, TelCentral::kArchiveTable), nullptr);
    EXPECT_TRUE(log.contains("error Exception in handle_queries: ")) << log.text();
    EXPECT_TRUE(log.contains("tbin")) << log.text();
}

}  // namespace
}  // namespace telmora
