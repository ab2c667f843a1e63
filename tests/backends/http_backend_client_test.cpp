// The HTTP backend client against a lighttpd server publishing collection folders:
// listing with its per-candidate checks, loading tile indexes, ranged tile reads,
// trust, and servers that misbehave.

#include "client/backends/http_backend_client.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/backends/aws_backend_client.h"
#include "client/backends/http_authenticator.h"
#include "client/backends/index_size_limit.h"
#include "client/backends/tel_backend.h"
#include "common/storage/hashing.h"
#include "tests/support/backend_waits.h"
#include "tests/support/file_contents.h"
#include "tests/support/lighttpd_peer.h"
#include "tests/support/loopback_http_stub.h"
#include "tests/support/misbehaving_http_peer.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/index_damage.h"
#include "tests/support/public_backend_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ways a client can reach the server: the HTTP port, the HTTPS port with the test CA, the
// HTTPS port with no CA given, and a port whose certificate is for another host although its CA is
// known. The last two must fail to connect, each for a different reason.
enum class Transport { plain, tls, tls_without_ca, wrong_host };

// The public backend as the explorer runs it, on local peers, set as the process-wide
// tel_backend.
class PublicBackend {
public:
    // Attaching at once means that merely creating this object makes the public backend available
    // to the HTTP clients, which look it up through the process-wide pointer.
    PublicBackend() : client_(std::make_shared<AwsBackendClient>(peers_.login())) { attach(); }
    ~PublicBackend() { release_tel_backend(); }

    void attach() { set_tel_backend(client_); }
    // Clears the process-wide pointer alone. The client stays alive in client_, so attach() can
    // put the same one back later.
    void detach() { set_tel_backend(nullptr); }

    // Sets the hash that the public backend reports for this uuid and basename. Recording the same
    // pair again replaces what publish() stored, which is how tests make the central hash wrong or
    // make it fit changed details.
    void record(const std::string& uuid, const std::string& basename, const std::string& hash) {
        peers_.record_central_hash(uuid, basename, hash);
    }
    void record(const test::FinalizedCollection& c) { record(c.uuid, c.basename, c.tmc_hash); }

private:
    // The order matters: the peers must exist before client_ asks them for a login, and as members
    // are destroyed in reverse, the client goes before the servers it talks to.
    test::PublicBackendPeers peers_;
    std::shared_ptr<AwsBackendClient> client_;
};

// One of a collection's files in a folder.
fs::path file_of(const fs::path& dir, const test::FinalizedCollection& c, const std::string& suffix) {
    // The suffix is appended to the basename as it stands, so it carries its own dot or hyphen, as
    // in ".tmc" or "-0.tms".
    return dir / (c.basename + suffix);
}

class HttpBackendClientTest : public ::testing::Test {
protected:
    // The backend is shared by the tests of this suite and is released here, while the rest of the
    // process is still intact, rather than during static destruction.
    static void TearDownTestSuite() { public_backend_.reset(); }

    // Started on first use: tile reads need no public backend.
    static PublicBackend& public_backend() {
        if (!public_backend_) public_backend_ = std::make_unique<PublicBackend>();
        return *public_backend_;
    }

    void SetUp() override {
        test::register_test_loggers();
        // A skip in SetUp returns at once and keeps the test body from running, so no test meets a
        // null peer_. It also skips the tests that use just a stub server.
        if (!test::LighttpdPeer::available()) GTEST_SKIP() << "lighttpd with mod-openssl is not installed";
        peer_ = std::make_unique<test::LighttpdPeer>(public_.path());
    }

    // Turns a transport into a port and a CA path. The hashes flag switches the check against the
    // central hash, and the time-out is in milliseconds.
    std::unique_ptr<HttpBackendClient> make_client(Transport transport, bool hashes, std::int32_t timeout_ms = 5000) {
        const bool tls = transport != Transport::plain;
        const int port = transport == Transport::plain        ? peer_->http_port()
                         : transport == Transport::wrong_host ? peer_->wrong_host_port()
                                                              : peer_->https_port();
        // For tls_without_ca the path stays empty while TLS stays on, so the server's certificate
        // has nothing in the configuration to vouch for it.
        const std::string ca = transport == Transport::tls || transport == Transport::wrong_host
                                   ? peer_->ca_file().string()
                                   : std::string();
        return make_client(HttpBackendConfig(tls, "127.0.0.1", port, ca, hashes, timeout_ms));
    }

    static std::unique_ptr<HttpBackendClient> make_client(const HttpBackendConfig& config) {
        auto authenticator = std::make_shared<HttpAuthenticator>(config.host_port);
        return std::make_unique<HttpBackendClient>(authenticator, config);
    }

    // Writes a collection with five tiles into the served folder; a different variant gives a
    // different collection. With record_hash set it also records the details' hash centrally,
    // which starts the public backend on first use. Tests that read tiles without listing pass
    // false and do without it.
    test::FinalizedCollection publish(int variant, bool with_iq = false, bool record_hash = true) {
        auto published = test::write_finalized_collection(public_.path(), variant, with_iq, 5);
        if (record_hash) public_backend().record(published);
        return published;
    }

    static inline std::unique_ptr<PublicBackend> public_backend_;
    // Declared before peer_, so the server has stopped by the time the folder it serves is
    // deleted.
    test::TempDir public_;
    std::unique_ptr<test::LighttpdPeer> peer_;
};

// State 2 is a completed listing and state 3 a failed one. Both certificate problems must fail the
// whole listing rather than fall back to an unverified connection, and the client must then report
// itself as not enabled.
TEST_F(HttpBackendClientTest, ListsPublishedCollectionsOverEachTransport) {
    const auto b = publish(1);
    struct Case {
        const char* name;
        Transport transport;
        std::int32_t state;
    };
    const Case cases[] = {
        {"plain", Transport::plain, 2},
        {"verified tls", Transport::tls, 2},
        {"tls without the CA", Transport::tls_without_ca, 3},
        {"certificate of another host", Transport::wrong_host, 3},
    };
    for (const Case& c : cases) {
        auto client = make_client(c.transport, true);
        // The mode follows the configuration and not the outcome: it is 1 for the two TLS
        // transports that fail as well.
        EXPECT_EQ(client->ssl_mode(), c.transport == Transport::plain ? 0 : 1);
        EXPECT_EQ(test::list_collections(*client), c.state) << c.name;
        const auto collections = client->get_collections();
        EXPECT_EQ(collections.count(b.basename), c.state == 2 ? 1u : 0u) << c.name;
        EXPECT_EQ(client->is_enabled(), c.state == 2) << c.name;
        if (c.state == 3) {
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the error begins with the fixed line. The cause after it depends on the
            // transport.
            EXPECT_EQ(client->get_query_error().rfind("HTTP request failed when getting list of collections:\n", 0), 0u)
                << client->get_query_error();
        } else {
            EXPECT_TRUE(client->get_invalid_files().empty());
            EXPECT_EQ(collections.at(b.basename)->uuid, b.uuid);
        }
    }
}

TEST_F(HttpBackendClientTest, RelativeCaFileIsTakenFromTheShareDirectory) {
    const auto b = publish(1);
    test::TempDir share;
    fs::copy_file(peer_->ca_file(), share / "test-ca.pem");
    setenv("TELMORA_SHARE", share.path().c_str(), 1);
    // The bare file name would not be found from the working directory, so the listing succeeds
    // only if the path is resolved against TELMORA_SHARE.
    auto client = make_client(HttpBackendConfig(true, "127.0.0.1", peer_->https_port(), "test-ca.pem", true, 5000));
    const std::int32_t state = test::list_collections(*client);
    // The variable is removed before the checks, with the state kept aside, so that a failing
    // check cannot leave it set for later tests.
    unsetenv("TELMORA_SHARE");
    EXPECT_EQ(state, 2) << client->get_query_error();
    EXPECT_EQ(client->get_collections().count(b.basename), 1u);
}

TEST_F(HttpBackendClientTest, BadCandidatesAreListedAsInvalidWithTheirReason) {
    const auto good = publish(1);
    struct Case {
        const char* name;
        // Runs after the collection has been published and recorded correctly, and changes files
        // or the central record so that one check fails. It returns the line because several
        // messages contain the basename, which is known only then.
        std::function<std::string(const test::FinalizedCollection&)> spoil;  // returns the expected line
        bool hashes;
        bool damaged = false;  // refused as damaged, not as unreadable by this version
    };
    const fs::path dir = public_.path();
    const Case cases[] = {
        {"uuid with a line end",
         [&](const test::FinalizedCollection& c) {
             // A uuid is 36 characters long and the line end makes 37. The file is refused for its
             // size, not trimmed.
             test::write_file_text(file_of(dir, c, ".uuid"), c.uuid + "\n");
             return std::string("UUID response is not the correct size\n");
         },
         true},
        {"upper-case uuid",
         [&](const test::FinalizedCollection& c) {
             std::string upper = c.uuid;
             // std::toupper is undefined for negative values, hence the cast to unsigned char
             // first. The length stays at 36, so the size check passes and the refusal has to come
             // from the form of the uuid.
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             test::write_file_text(file_of(dir, c, ".uuid"), upper);
             return std::string("UUID response is not a valid UUID\n");
         },
         true},
        {"wrong central hash",
         [&](const test::FinalizedCollection& c) {
             public_backend().record(c.uuid, c.basename, std::string(64, '0'));
             return fmt::format("Hash mismatch for {}.tmc.\n", c.basename);
         },
         true, true},
        {"cut details",
         [&](const test::FinalizedCollection& c) {
             // The cut file no longer matches the central hash either, yet the message is about
             // parsing. The mismatch still decides that the candidate counts as damaged, unlike
             // the next case, where the hash fits.
             fs::resize_file(file_of(dir, c, ".tmc"), fs::file_size(file_of(dir, c, ".tmc")) / 2);
             return fmt::format("Failed to parse {}.tmc file\n", c.basename);
         },
         true, true},
        {"details the central hash vouches for but this version cannot read",
         [&](const test::FinalizedCollection& c) {
             const std::string other = "a record of another version";
             test::write_file_text(file_of(dir, c, ".tmc"), other);
             // The recorded hash is that of the new content, so the file is known to be what was
             // published. Failing to parse it then means that this version cannot read it, and
             // damaged stays false.
             public_backend().record(c.uuid, c.basename,
                                     blake3_hex(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
             return fmt::format("Failed to parse {}.tmc file\n", c.basename);
         },
         true},
        {"no collection item",
         [&](const test::FinalizedCollection& c) {
             // This uuid is well formed, so it passes the size and form checks, but nothing was
             // recorded under it and the central lookup fails.
             test::write_file_text(file_of(dir, c, ".uuid"), "00000000-0000-4000-8000-0000000000ff");
             return fmt::format("Failed to query central hash for {} {}\n", "00000000-0000-4000-8000-0000000000ff",
                                c.basename);
         },
         true},
        {"missing uuid file with hashes on",
         [&](const test::FinalizedCollection& c) {
             // With hash checks on the uuid is required, so a listing page that does not name the
             // file is enough for the refusal.
             fs::remove(file_of(dir, c, ".uuid"));
             return fmt::format("{} missing .uuid\n", c.basename);
         },
         true},
        {"missing uuid file with hashes off",
         [&](const test::FinalizedCollection& c) {
             // With hash checks off the client asks for the file all the same, and the refusal
             // carries the server's 404 together with the path it requested.
             fs::remove(file_of(dir, c, ".uuid"));
             return fmt::format("Failed to perform HTTP request for uuid {}\nHTTP status 404 for /{}.uuid\n",
                                c.basename, c.basename);
         },
         false},
        {"missing tile index",
         [&](const test::FinalizedCollection& c) {
             fs::remove(file_of(dir, c, ".tmm"));
             return fmt::format("{} missing .tmm\n", c.basename);
         },
         true},
        {"details of another collection",
         [&](const test::FinalizedCollection& c) {
             // The foreign collection goes into a subfolder so that it does not become a candidate
             // on the listing page. Its own hash is recorded for c, so the hash check passes and
             // the basename inside the details is what gives the swap away.
             const auto other = test::write_finalized_collection(public_.path() / "other", 99, false, 1);
             fs::copy_file(file_of(public_.path() / "other", other, ".tmc"), file_of(dir, c, ".tmc"),
                           fs::copy_options::overwrite_existing);
             public_backend().record(c.uuid, c.basename, other.tmc_hash);
             return fmt::format("Basename mismatch for {}.tmc.\n", c.basename);
         },
         true},
    };
    fs::create_directories(public_.path() / "other");
    // The ten cases take variants 10 to 19, clear of the good collection's 1 and of the 99 used
    // for the foreign details.
    int seed = 10;
    for (const Case& c : cases) {
        const auto bad = publish(seed++);
        const std::string line = c.spoil(bad);
        auto client = make_client(Transport::plain, c.hashes);
        // A bad candidate does not fail the pass: the state is still 2, and the good collection
        // beside it must be listed.
        ASSERT_EQ(test::list_collections(*client), 2) << c.name;
        const auto collections = client->get_collections();
        EXPECT_EQ(collections.count(good.basename), 1u) << c.name << ": " << client->get_query_error();
        EXPECT_EQ(collections.count(bad.basename), 0u) << c.name;
        EXPECT_EQ(client->get_invalid_files(), std::set<std::string>{bad.basename}) << c.name;
        const CollectionRefusals refusals = client->get_refusals();
        ASSERT_EQ(refusals.count(bad.basename), 1u) << c.name;
        EXPECT_EQ(refusals.at(bad.basename).damaged, c.damaged) << c.name;
        // The stored reason has no line end, while the combined error text closes each line with
        // one.
        EXPECT_EQ(refusals.at(bad.basename).reason + "\n", line) << c.name;
        EXPECT_NE(client->get_query_error().find(line), std::string::npos)
            << c.name << ": " << client->get_query_error();
        // Clears the candidate away so that the next listing holds the good collection and its own
        // bad one. Removing a file that the case has already deleted is no error for fs::remove.
        for (const char* suffix : {".tmc", ".uuid", ".tmm", "-0.tms"}) fs::remove(file_of(dir, bad, suffix));
    }
}

TEST_F(HttpBackendClientTest, PassWithoutThePublicBackendFails) {
    const auto b = publish(1);
    // Without the process-wide backend there is nowhere to ask for the central hash, so the pass
    // as a whole must fail. The backend is put back before the first check, because the later
    // tests of the suite share it.
    public_backend().detach();
    auto client = make_client(Transport::plain, true);
    const std::int32_t state = test::list_collections(*client);
    public_backend().attach();
    EXPECT_EQ(state, 3);
    EXPECT_EQ(client->get_query_error(), "Telmora Backend not available\n");
    // The candidate is marked invalid by the failed pass, but that must not stick: the pass below
    // accepts it.
    EXPECT_EQ(client->get_invalid_files(), std::set<std::string>{b.basename});

    // The next request runs a new pass.
    EXPECT_EQ(test::list_collections(*client), 2);
    EXPECT_EQ(client->get_collections().count(b.basename), 1u);
}

TEST_F(HttpBackendClientTest, ACompletedPassKeepsOnlyWhatItAccepted) {
    const auto b = publish(1);
    const auto c = publish(2);
    auto client = make_client(Transport::plain, true);
    ASSERT_EQ(test::list_collections(*client), 2);
    ASSERT_EQ(client->get_collections().size(), 2u) << client->get_query_error();
    // The two collections leave the list in different ways. The changed details of c are still
    // named on the page and get refused, so c becomes invalid. Without its .tmc file, b is no
    // candidate at all, so it is in neither list.
    test::write_file_text(file_of(public_.path(), c, ".tmc"), "changed");
    fs::remove(file_of(public_.path(), b, ".tmc"));
    ASSERT_EQ(test::list_collections(*client), 2);
    EXPECT_TRUE(client->get_collections().empty());
    EXPECT_EQ(client->get_invalid_files(), std::set<std::string>{c.basename});
}

// The listing fetches no index: the load checks each against the collection record, with
// or without hash checks.
TEST_F(HttpBackendClientTest, LoadsTheTileIndexes) {
    // What is done to the published files before the client starts. The cut of the IQ index needs
    // a case with IQ data, as there is no such file otherwise.
    enum class Change { none, digest_byte, zoom_99, tmm_cut, iqm_cut };
    struct Case {
        const char* name;
        bool with_iq;
        bool hashes;
        Change change;
        std::int32_t state;
        // of a refused load ("{b}" stands for the basename, "{tmm}" and "{iqm}" for the
        // index's digest as served and as its record holds it)
        const char* error;
    };
    const Case cases[] = {
        {"spectrogram only", false, true, Change::none, 2, ""},
        {"with IQ data", true, true, Change::none, 2, ""},
        {"with IQ data, hashes off", true, false, Change::none, 2, ""},
        {"changed index, hashes on", false, true, Change::digest_byte, 3,
         "Hash mismatch for .tmm file {b}.tmm: it has hash {tmm} but its collection record expects {tmm_record}"},
        {"changed index, hashes off", false, false, Change::digest_byte, 3,
         "Hash mismatch for .tmm file {b}.tmm: it has hash {tmm} but its collection record expects {tmm_record}"},
        {"tmm cut at a record boundary, hashes off", false, false, Change::tmm_cut, 3,
         "Hash mismatch for .tmm file {b}.tmm: it has hash {tmm} but its collection record expects {tmm_record}"},
        {"iqm cut at a record boundary, hashes off", true, false, Change::iqm_cut, 3,
         "Hash mismatch for .iqm file {b}.iqm: it has hash {iqm} but its collection record expects {iqm_record}"},
        // The details record the changed index's digest: the record's extent refuses it.
        {"zoom beyond the collection's, hashes off", false, false, Change::zoom_99, 3,
         "Failed to parse .tmm file: {b}.tmm: the record at byte 0 (ti(1700000000) fi(1420) tz(99) fz(0)) has time "
         "zoom 99 outside 0..0"},
    };
    int seed = 1;
    for (const Case& c : cases) {
        const auto b = publish(seed++, c.with_iq);
        const fs::path index = file_of(public_.path(), b, ".tmm");
        if (c.change == Change::digest_byte) {
            auto bytes = test::read_file_bytes(index);
            // Flipping one bit keeps the length and the record layout intact, so the digest is
            // what reveals the change.
            bytes[87] ^= 0x01;  // the last hash byte of the first record
            test::write_file_bytes(index, bytes);
        } else if (c.change == Change::zoom_99) {
            test::set_index_key(index, 0, test::IndexKey::third, 99);
            // Resealing brings the digests in the details in line with the changed index and
            // returns the new hash of the details, which is then recorded centrally. With the
            // digests matching again, the zoom range is the check left to refuse the load.
            public_backend().record(b.uuid, b.basename, test::reseal_index_digests(public_.path(), b.basename));
        } else if (c.change == Change::tmm_cut) {
            // Records are 88 bytes long, so removing 2 * 88 leaves whole records that would still
            // parse. The digest in the collection record shows that some are missing.
            test::cut_index_end(index, 2 * 88);  // 3 of 5 records left
        } else if (c.change == Change::iqm_cut) {
            test::cut_index_end(file_of(public_.path(), b, ".iqm"), 2 * 88);
        }
        auto client = make_client(Transport::tls, c.hashes);
        // The listing completes even for a spoiled index, so each expected failure belongs to the
        // load that follows.
        ASSERT_EQ(test::list_collections(*client), 2) << c.name;
        EXPECT_EQ(test::load_collection(*client, b.basename), c.state) << c.name;
        std::shared_ptr<CollectionROI> done;
        // Peeking hands out the finished load whether it succeeded or not; the outcome is in its
        // error text, which is empty on success.
        ASSERT_TRUE(client->peek_loaded_roi(done)) << c.name;
        EXPECT_EQ(done->collection_id, b.basename);
        if (c.state == 2) {
            EXPECT_EQ(done->get_error(), "") << c.name;
            EXPECT_EQ(client->get_metadata(b.basename)->size(), b.tiles.size()) << c.name;
            if (c.with_iq) {
                EXPECT_EQ(client->get_iq_metadata(b.basename)->size(), b.iq_tiles.size()) << c.name;
            } else {
                // A collection without IQ data has no entry at all, so asking for one throws
                // instead of giving an empty index.
                EXPECT_THROW(client->get_iq_metadata(b.basename), std::out_of_range) << c.name;
            }
        } else {
            // Hashes the file as it lies in the folder now, after the change, which is the digest
            // the client must have computed from what it was served.
            const auto digest_of = [&](const char* type) {
                const auto bytes = test::read_file_bytes(file_of(public_.path(), b, type));
                return blake3_hex(bytes.data(), bytes.size());
            };
            // The pattern comes from the table at run time, hence fmt::runtime. Arguments that a
            // pattern does not name are ignored, so all the cases can share one call. The IQ
            // digest is worked out just for cases with IQ data, since the file would be missing
            // otherwise.
            EXPECT_EQ(done->get_error(),
                      fmt::format(fmt::runtime(c.error), fmt::arg("b", b.basename), fmt::arg("tmm", digest_of(".tmm")),
                                  fmt::arg("tmm_record", b.record->tmmHash),
                                  fmt::arg("iqm", c.with_iq ? digest_of(".iqm") : std::string()),
                                  fmt::arg("iqm_record", b.record->iqmHash)))
                << c.name;
            // A refused load must leave no partial index behind, so the lookup throws as if the
            // collection had not been opened.
            EXPECT_THROW(client->get_metadata(b.basename), std::out_of_range) << c.name;
            // The failed load can be opened again.
            client->pop_loaded_roi();
            EXPECT_EQ(test::load_collection(*client, b.basename), 3) << c.name;
        }
    }
}

TEST_F(HttpBackendClientTest, TilesAreTheirByteRanges) {
    // No central hash is recorded, because reading a tile by its index entry involves no listing.
    // The entries come straight from the writer of the collection.
    const auto b = publish(1, true, false);
    auto bytes = test::read_file_bytes(file_of(public_.path(), b, "-0.tms"));
    const auto& flipped = b.tiles[3];
    // One byte of tile 3 is changed in the data file while its index entry keeps the old hash. The
    // other tiles stay as they were and must still be read.
    bytes[flipped->startBytes] ^= 0xff;
    test::write_file_bytes(file_of(public_.path(), b, "-0.tms"), bytes);
    auto iq_bytes = test::read_file_bytes(file_of(public_.path(), b, "-0.iqs"));
    iq_bytes[b.iq_tiles[3]->startBytes + 5] ^= 0x01;
    test::write_file_bytes(file_of(public_.path(), b, "-0.iqs"), iq_bytes);

    for (const bool hashes : {true, false}) {
        auto client = make_client(Transport::tls, hashes);
        for (std::size_t i = 0; i < b.tiles.size(); ++i) {
            // The buffer starts with stale bytes, so the comparison also shows that a read
            // replaces the content and that a refused read empties it.
            std::vector<std::uint8_t> out{1, 2, 3};
            client->get_tms(b.basename, b.tiles[i], out);
            // The changed tile is refused whatever the setting.
            const auto expected = i == 3 ? std::vector<std::uint8_t>{} : b.tile_bytes[i];
            EXPECT_EQ(out, expected) << "tile " << i << " hashes " << hashes;
        }
        std::vector<std::uint8_t> iq;
        client->get_iq(b.basename, b.iq_tiles[2], iq);
        EXPECT_EQ(iq.size(), b.iq_tiles[2]->sizeBytes);
        Bytes32 digest{};
        blake3_hash(iq.data(), iq.size(), digest);
        EXPECT_EQ(digest, b.iq_tiles[2]->hash);
        // Likewise one changed byte of an IQ tile, which would give other samples.
        client->get_iq(b.basename, b.iq_tiles[3], iq);
        EXPECT_TRUE(iq.empty()) << "hashes " << hashes;
    }

    auto client = make_client(Transport::plain, false);
    struct Refused {
        const char* name;
        std::string id;
        std::shared_ptr<TelMetadatum> entry;
    };
    // The entries give a start, a length and a data file number. The second asks for 10 bytes
    // starting 5 before the end, so the server can send just 5. The climbing id swaps the first
    // three characters for "../" and stays 32 long, so its length alone cannot give it away.
    const Refused refused[] = {
        {"range past the end (416)", b.basename,
         std::make_shared<TelMetadatum>(0, 0, 0, 0, 1u << 20, 10, 0, b.tiles[0]->hash)},
        {"range running over the end", b.basename,
         std::make_shared<TelMetadatum>(0, 0, 0, 0, bytes.size() - 5, 10, 0, b.tiles[0]->hash)},
        {"missing data file", b.basename, std::make_shared<TelMetadatum>(0, 0, 0, 0, 0, 10, 7, b.tiles[0]->hash)},
        {"id that is no collection id", "../" + b.basename.substr(3), b.tiles[0]},
        {"upper-case id", "0123456789ABCDEF0123456789ABCDEF", b.tiles[0]},
    };
    for (const Refused& r : refused) {
        std::vector<std::uint8_t> out{1};
        client->get_tms(r.id, r.entry, out);
        EXPECT_TRUE(out.empty()) << r.name;
    }

    // The log is read after the server has stopped, so that the requests made above are in it.
    const std::string log = peer_->stop_and_read_access_log();
    const auto& t = b.tiles[1];
    // The end of a byte range is inclusive, hence the minus one: a tile of 50 bytes at offset 100
    // is asked for as bytes=100-149. The 206 and the size logged with it show that the server sent
    // that part and not the whole file.
    EXPECT_NE(log.find(fmt::format("GET /{}-0.tms HTTP/2.0 206 {} \"bytes={}-{}\"", b.basename, t->sizeBytes,
                                   t->startBytes, t->startBytes + t->sizeBytes - 1)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" 416 "), std::string::npos) << log;
}

TEST_F(HttpBackendClientTest, ServersThatIgnoreRangesOrSendTooMuchGiveEmptyTiles) {
    const auto b = publish(1, false, false);
    const auto whole = test::read_file_text(file_of(public_.path(), b, "-0.tms"));
    const auto& t = b.tiles[2];
    // This is the header a correct answer would carry, with the last byte inclusive and the size
    // of the whole file after the slash. The cases below each depart from a correct answer in one
    // respect.
    const std::string range = fmt::format("bytes {}-{}/{}", t->startBytes, t->startBytes + t->sizeBytes - 1,
                                          whole.size());
    const std::string tile = whole.substr(t->startBytes, t->sizeBytes);
    struct Case {
        const char* name;
        test::StubResponse response;
    };
    // Having the right bytes is not enough: a 206 with the correct tile is refused when it names
    // another range or none. The last entry uses a correct answer that is held back, so there it
    // is the time-out that ends the read.
    const Case cases[] = {
        {"whole file with 200", {200, {}, whole, false}},
        {"206 with too many bytes", {206, {{"Content-Range", range}}, tile + "x", false}},
        {"206 with too few bytes", {206, {{"Content-Range", range}}, tile.substr(1), false}},
        {"206 naming another range", {206, {{"Content-Range", "bytes 0-9/99"}}, tile, false}},
        {"206 without Content-Range", {206, {}, tile, false}},
        {"no answer within the time-out", {206, {{"Content-Range", range}}, tile, true}},
    };
    for (const Case& c : cases) {
        test::LoopbackHttpStub stub([&](const test::StubRequest&) { return c.response; });
        // The port is what follows the last colon of the endpoint; the first one may belong to the
        // scheme.
        const int port = std::stoi(stub.endpoint().substr(stub.endpoint().rfind(':') + 1));
        for (const bool hashes : {true, false}) {
            // The 300 ms keep the held-back answer from slowing the test down, as each case runs
            // twice.
            auto client = make_client(HttpBackendConfig(false, "127.0.0.1", port, "", hashes, 300));
            std::vector<std::uint8_t> out{1};
            client->get_tms(b.basename, t, out);
            EXPECT_TRUE(out.empty()) << c.name << " hashes " << hashes;
        }
        ASSERT_FALSE(stub.requests().empty());
        // Checks that the client did ask for the tile's range, so the bad answers were given to a
        // proper request.
        EXPECT_EQ(stub.requests().back().headers.at("range"),
                  fmt::format("bytes={}-{}", t->startBytes, t->startBytes + t->sizeBytes - 1));
    }
}

TEST_F(HttpBackendClientTest, OversizedPagesAndHangingServersFailTheListing) {
    struct Case {
        const char* name;
        test::StubResponse response;
        std::int32_t timeout_ms;
        const char* error;
    };
    const Case cases[] = {
        {"page over the cap", {200, {}, std::string(HttpBackendClient::kMaxPageBytes + 1, 'a'), false}, 30000,
         "BodyTooLarge"},
        {"error page", {404, {}, "not here", false}, 300, "HTTP status 404 for /"},
        {"server that never answers", {200, {}, "", true}, 300, "Timeout"},
    };
    for (const Case& c : cases) {
        test::LoopbackHttpStub stub([&](const test::StubRequest&) { return c.response; });
        const int port = std::stoi(stub.endpoint().substr(stub.endpoint().rfind(':') + 1));
        auto client = make_client(HttpBackendConfig(false, "127.0.0.1", port, "", true, c.timeout_ms));
        EXPECT_EQ(test::list_collections(*client), 3) << c.name;
        EXPECT_FALSE(client->is_enabled()) << c.name;
        EXPECT_NE(client->get_query_error().find(c.error), std::string::npos)
            << c.name << ": " << client->get_query_error();
    }
}

// What the backend's tab shows when the listing page cannot be had: the fixed first line
// and then the cause, whatever the peer did.
TEST_F(HttpBackendClientTest, ListingErrorNamesTheCause) {
    using Kind = test::PeerAnswer::Kind;
    const std::string page = "<a href=\"x.tmc\">x.tmc</a>\n";
    struct Case {
        const char* name;
        test::PeerAnswer answer;  // of a misbehaving peer to every request
        bool peer_gone;           // the peer stopped before the listing
        std::string cause;
    };
    // The redirect is reported as status 301 and not followed. The trickled page would take 200
    // bytes x 20 ms = 4 s, well past 600 ms, though data keeps arriving all along: the limit
    // covers the whole transfer and not the silence between bytes.
    const Case cases[] = {
        {"redirect loop", {Kind::whole, 301, {{"Location", "/"}}, "moved", 0, {}}, false, "HTTP status 301 for /"},
        {"page trickled past the time-out", {Kind::trickle_body, 200, {}, std::string(200, 'a'), 0, 20ms}, false,
         "Timeout: transfer not finished within 600 ms"},
        {"headers trickled past the time-out", {Kind::trickle_headers, 200, {}, page, 0, 50ms}, false,
         "Timeout: transfer not finished within 600 ms"},
        {"refused connection of a peer that is gone", {Kind::whole, 200, {}, page, 0, {}}, true,
         "Transport: Couldn't connect to server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = std::make_unique<test::MisbehavingHttpPeer>([&](const std::string&) { return c.answer; });
        // The port has to be read before the peer goes away. Afterwards nothing listens on it, and
        // the connection is refused.
        const int port = peer->port();
        if (c.peer_gone) peer.reset();
        auto client = make_client(HttpBackendConfig(false, "127.0.0.1", port, "", true, 600));
        EXPECT_EQ(test::list_collections(*client), 3);
        EXPECT_FALSE(client->is_enabled());
        // The whole text is compared here, not just a part, so nothing may follow the cause, not
        // even a line end.
        EXPECT_EQ(client->get_query_error(), "HTTP request failed when getting list of collections:\n" + c.cause);
    }
}

// The files of a folder as a peer answers them, with a listing page at "/".
test::PeerAnswer folder_answer(const fs::path& dir, const std::string& path) {
    test::PeerAnswer answer;
    if (path == "/") {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            answer.body += fmt::format("<a href=\"{}\">{}</a>\n", name, name);
        }
        return answer;
    }
    // The leading slash has to go: joining a folder with an absolute path would drop the folder
    // and give the absolute path alone.
    const fs::path file = dir / path.substr(1);
    if (!fs::is_regular_file(file)) {
        answer.status = 404;
        return answer;
    }
    answer.body = test::read_file_text(file);
    return answer;
}

TEST_F(HttpBackendClientTest, IndexesThatOutgrowTheirCollectionOrTrickleAreRefused) {
    const auto b = publish(1);
    const std::string tmm = test::read_file_text(file_of(public_.path(), b, ".tmm"));
    using Kind = test::PeerAnswer::Kind;
    struct Case {
        const char* name;
        test::PeerAnswer index;
        std::int32_t timeout_ms;
        const char* error;
    };
    const Case cases[] = {
        {"junk that never ends", {Kind::endless, 200, {}, "", 0, {}}, 5000, "response body longer than"},
        {"Content-Length of 3 GiB", {Kind::announced, 200, {}, "", std::uint64_t{3} << 30, {}}, 5000,
         "response body longer than"},
        {"the real index one byte at a time", {Kind::trickle_body, 200, {}, tmm, 0, 50ms}, 600,
         "transfer not finished within 600 ms"},
        {"headers one byte at a time", {Kind::trickle_headers, 200, {}, tmm, 0, 50ms}, 600,
         "transfer not finished within 600 ms"},
    };
    // The limit for the index is worked out from the collection's own record. The check keeps it
    // under 64 MiB for this small collection, without which the bound on the pushed bytes below
    // would say little.
    const std::uint64_t cap = max_tmm_bytes(*b.record);
    EXPECT_LT(cap, std::uint64_t{64} << 20) << "a small collection's cap";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Just the tile index misbehaves. The listing page, the details and the uuid come from the
        // folder, so the listing passes and the load is what meets the bad answer.
        test::MisbehavingHttpPeer peer([&](const std::string& path) {
            return path == "/" + b.basename + ".tmm" ? c.index : folder_answer(public_.path(), path);
        });
        auto client = make_client(HttpBackendConfig(false, "127.0.0.1", peer.port(), "", true, c.timeout_ms));
        ASSERT_EQ(test::list_collections(*client), 2) << client->get_query_error();
        // The clock starts after the listing, so the time measured is that of the load alone.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::load_collection(*client, b.basename), 3);
        std::shared_ptr<CollectionROI> done;
        ASSERT_TRUE(client->peek_loaded_roi(done));
        EXPECT_NE(done->get_error().find(c.error), std::string::npos) << done->get_error();
        EXPECT_THROW(client->get_metadata(b.basename), std::out_of_range);
        // Far less than the trickle or the junk would take to the end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // What the peer could push is the cap and the loopback socket buffers, not gigabytes.
        EXPECT_LT(peer.misbehaving_bytes(), cap + (std::uint64_t{32} << 20));
    }
}

TEST_F(HttpBackendClientTest, TrickledTileReadsEndAtTheDeadline) {
    const auto b = publish(1, false, false);
    const auto& t = b.tiles[1];
    const std::string tile(b.tile_bytes[1].begin(), b.tile_bytes[1].end());
    // The total after the slash is made up and does not fit the real data file. The full-speed
    // case still reads the tile, so the client does not hold the total against the answer.
    const std::string range = fmt::format("bytes {}-{}/{}", t->startBytes, t->startBytes + t->sizeBytes - 1, 1u << 20);
    using Kind = test::PeerAnswer::Kind;
    struct Case {
        const char* name;
        Kind kind;
        std::chrono::milliseconds pause;
        bool read;
    };
    // The first case is the control: the same status, header and bytes are accepted when they
    // arrive quickly, so the other two can be refused for their pace alone.
    const Case cases[] = {
        {"at full speed", Kind::whole, 0ms, true},
        {"one byte every 40 ms", Kind::trickle_body, 40ms, false},
        {"headers one byte every 40 ms", Kind::trickle_headers, 40ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::MisbehavingHttpPeer peer([&](const std::string&) {
            return test::PeerAnswer{c.kind, 206, {{"Content-Range", range}}, tile, 0, c.pause};
        });
        auto client = make_client(HttpBackendConfig(false, "127.0.0.1", peer.port(), "", true, 500));
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> out{1};
        client->get_tms(b.basename, t, out);
        EXPECT_EQ(out.empty(), !c.read);
        if (c.read) EXPECT_EQ(out, b.tile_bytes[1]);
        // The whole trickle would take tile size x pause: minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST_F(HttpBackendClientTest, DestroyingDuringAHangingReadDoesNotWaitForTheTimeOut) {
    test::LoopbackHttpStub stub([](const test::StubRequest&) { return test::StubResponse{200, {}, "", true}; });
    const int port = std::stoi(stub.endpoint().substr(stub.endpoint().rfind(':') + 1));
    // A time-out far longer than any test run: only the stop request can end the read.
    auto client = make_client(HttpBackendConfig(false, "127.0.0.1", port, "", true, 60'000));
    client->query_tmcs();
    // The listing runs in the background, so the test waits until its request has reached the
    // server. Destroying the client earlier could miss the hanging transfer that this is about.
    ASSERT_TRUE(test::wait_until([&] { return !stub.requests().empty(); }, 5s));
    ASSERT_EQ(client->get_query_state(), BaseBackendClient::kQueryRunning) << "the listing waits for its answer";
    const auto started = std::chrono::steady_clock::now();
    client.reset();  // returns once the stop flag has ended the transfer
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the destructor waited for the time-out";
    // One request in total: being stopped must not make the client try again.
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(HttpBackendClientTest, LabelAndTagSaving) {
    auto client = make_client(Transport::tls, false);
    // The URL shows the https scheme and the port, though the client has made no request yet.
    EXPECT_EQ(client->get_url(), fmt::format("https://127.0.0.1:{}", peer_->https_port()));
    EXPECT_EQ(client->provider(), Provider::HTTP);
    EXPECT_FALSE(client->check_hashes());
    // The logger's name is built from the client's name, and the capture has to be in place before
    // the call whose message it looks for.
    test::ScopedLogCapture capture("Http_" + client->name);
    // This backend cannot save tags. The call must return false and log the fact, and a null tag
    // is enough to show it.
    EXPECT_FALSE(client->save_tag(nullptr));
    EXPECT_TRUE(capture.contains("critical save_tag not implemented"));
}

}  // namespace
}  // namespace telmora
