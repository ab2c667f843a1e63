/*
 * Checks the behaviour that BaseBackendClient gives its backends, using MockBackendClient as the
 * concrete one: listing, loading, tile reads, tags and labels. Listings and loads run on workers,
 * so the tests either poll the state until it leaves its running value or hold a worker at a gate
 * to examine the moment in between. A collection has to be listed before it can be loaded, and
 * loaded before its indexes and tiles can be read. Finished loads, failed ones included, are
 * handed over through a queue that is peeked and then popped.
 */
#include "client/backends/base_backend_client.h"

#include <gtest/gtest.h>

#include "common/gui/icons.h"
#include "tests/support/backend_waits.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using test::make_test_collection;
using test::MockBackendClient;

// This id sorts before kIdB, which the ordering check on the listing relies on. Both strings live
// as long as the program, so the load cases can keep pointers into them.
const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";

// Starts each test with two collections that the mock can list but that are not yet listed or
// loaded. Only kIdA has IQ data, with one tile and one IQ tile.
class BackendClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        client = std::make_unique<MockBackendClient>();
        client->put_collection(make_test_collection(kIdA, true));
        client->put_collection(make_test_collection(kIdB, false));
        // The returned index entries are kept because get_tms and get_iq take an entry, not
        // coordinates.
        tile = client->put_tile(kIdA, 0, 0, 0, 0, {1, 2, 3, 4});
        iq_tile = client->put_iq_tile(kIdA, 0, 0, 0, 0, {9, 8, 7});
    }

    std::int32_t list() { return test::list_collections(*client); }
    // Waits for the state to leave kLoading and returns what it became. After a refused request
    // there may be nothing to wait for, and the current state comes back at once.
    std::int32_t finish_load() {
        return test::wait_while([this] { return client->get_load_state(); }, BaseBackendClient::kLoading);
    }
    static std::shared_ptr<CollectionROI> request(const std::string& id) {
        return std::make_shared<CollectionROI>(id, PortalBounds(0, 1, 2, 3, 4, 5));
    }

    // Held by pointer so that a test can destroy the client midway and look at what remains.
    std::unique_ptr<MockBackendClient> client;
    std::shared_ptr<TelMetadatum> tile;
    std::shared_ptr<IQMetadatum> iq_tile;
};

TEST_F(BackendClientTest, ListingReportsOnceThroughTheCounter) {
    test::ScopedLogCapture log("Mock");
    client->listing_gate.hold();
    client->query_tmcs();
    // Without this wait the worker might not have reached the gate yet; with it, the listing is
    // certain to be under way during the checks that follow.
    client->listing_gate.wait_until_waiting();
    EXPECT_EQ(client->get_query_state(), BaseBackendClient::kQueryRunning);
    client->query_tmcs();  // refused while running
    EXPECT_TRUE(log.contains("query_tmcs already in progress"));
    std::int32_t changes = -1;
    // Passing a pointer fetches the number of changes since the last such call and resets it;
    // calls without one leave the count alone.
    EXPECT_EQ(client->get_query_state(&changes), BaseBackendClient::kQueryRunning);
    EXPECT_EQ(changes, 0) << "a refused request changes nothing";
    client->listing_gate.release();
    // Polls without the counter, so the change made by the finished listing is still there for the
    // next call to collect.
    EXPECT_EQ(test::wait_while([this] { return client->get_query_state(); }, BaseBackendClient::kQueryRunning),
              BaseBackendClient::kQueryDone);
    EXPECT_EQ(client->get_query_state(&changes), BaseBackendClient::kQueryDone);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(client->get_query_state(&changes), BaseBackendClient::kQueryDone);
    EXPECT_EQ(changes, 0) << "the change is handed over once";
    const auto listed = client->get_collections();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.begin()->first, kIdA) << "ordered by id";
}

TEST_F(BackendClientTest, FailedListingKeepsItsTextUntilDoneIsSet) {
    client->fail_next_listing("backend unreachable");
    EXPECT_EQ(list(), BaseBackendClient::kQueryFailed);
    EXPECT_EQ(client->get_query_error(), "backend unreachable");
    // Returns the state it replaces, so the caller sees kQueryFailed once while the client moves
    // on to kQueryDone.
    EXPECT_EQ(client->set_query_done(), BaseBackendClient::kQueryFailed);
    EXPECT_EQ(client->get_query_state(), BaseBackendClient::kQueryDone);
    EXPECT_EQ(list(), BaseBackendClient::kQueryDone) << "the next listing succeeds";
    EXPECT_EQ(client->get_collections().size(), 2u);
}

TEST_F(BackendClientTest, StoppedClientRefusesListingsAndLoads) {
    // Listing first makes kIdA loadable, so the refusal below can only come from the stop request.
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    test::ScopedLogCapture log("Mock");
    client->request_stop();
    client->query_tmcs();
    EXPECT_TRUE(log.contains("query_tmcs stop requested"));
    EXPECT_FALSE(client->load_collection(request(kIdA)));
    EXPECT_EQ(client->get_load_state(), BaseBackendClient::kLoadIdle) << "state unchanged";
}

TEST_F(BackendClientTest, CopiesStayUnchangedWhileAListingReplacesTheMap) {
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    // Held by value. The later listing replaces the client's map and leaves this one with both
    // entries.
    const CollectionMap before = client->get_collections();
    // Takes effect with the next listing, which then finds one collection.
    client->remove_collection(kIdB);
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    EXPECT_EQ(before.size(), 2u);
    ASSERT_EQ(before.count(kIdB), 1u);
    // The copy still holds the removed collection, so its entry can be used after the client has
    // dropped it.
    EXPECT_EQ(before.at(kIdB)->get_basename(), kIdB);
    EXPECT_EQ(client->get_collections().size(), 1u);
}

// One row of the load table: the steps taken before the last request, and what that request should
// return and leave behind.
struct LoadCase {
    const char* name;
    const char* id;
    bool listed_first;
    bool load_twice;     // a second request of the same id after the first finished
    bool fail;           // the worker fails
    bool accepted;       // of the last request
    std::int32_t state;  // after the last request
};

class LoadTableTest : public BackendClientTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTableTest, AcceptsOrRefusesRequests) {
    const auto& c = GetParam();
    if (c.listed_first) {
        ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    }
    // Armed before the optional first load, so a row that set both flags would fail its first
    // request and stop at the assertion below. No row combines them.
    if (c.fail) client->fail_next_load("tile index unreadable");
    if (c.load_twice) {
        ASSERT_TRUE(client->load_collection(request(c.id)));
        ASSERT_EQ(finish_load(), BaseBackendClient::kLoadFinished);
    }
    std::int32_t changes = 0;
    // Uses up the changes made by the listing phase and the first load, so the count read at the
    // end belongs to the last request.
    client->get_load_state(&changes);
    const auto roi = request(c.id);
    EXPECT_EQ(client->load_collection(roi), c.accepted);
    // A request refused for its id still stores kLoadFinished. In the NotListed row the client has
    // loaded nothing before, so the state moves from kLoadIdle to kLoadFinished although no worker
    // succeeded.
    EXPECT_EQ(finish_load(), c.state);
    client->get_load_state(&changes);
    // A lower bound, because an accepted request passes through kLoading before its final state
    // while a refused one may store just one.
    EXPECT_GE(changes, 1) << "every stored state advances the counter";
}

// Two refusals concern ids missing from the listing and one an id that is already loaded; all
// three end in kLoadFinished. Only a worker that fails ends in kLoadFailed, and its request was
// still accepted. The row name becomes part of the test name, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTableTest,
    ::testing::Values(LoadCase{"Listed", kIdA.c_str(), true, false, false, true, BaseBackendClient::kLoadFinished},
                      LoadCase{"NotListed", kIdA.c_str(), false, false, false, false, BaseBackendClient::kLoadFinished},
                      LoadCase{"UnknownId", "00000000000000000000000000000000", true, false, false, false,
                               BaseBackendClient::kLoadFinished},
                      LoadCase{"AlreadyLoaded", kIdA.c_str(), true, true, false, false,
                               BaseBackendClient::kLoadFinished},
                      LoadCase{"WorkerFails", kIdB.c_str(), true, false, true, true, BaseBackendClient::kLoadFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendClientTest, LoadedCollectionIsQueuedWithItsIndexes) {
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    const auto roi = request(kIdA);
    ASSERT_TRUE(client->load_collection(roi));
    ASSERT_EQ(finish_load(), BaseBackendClient::kLoadFinished);
    std::shared_ptr<CollectionROI> queued;
    // Peeking leaves the request in the queue; it is the pop below that removes it, after which a
    // peek returns false.
    ASSERT_TRUE(client->peek_loaded_roi(queued));
    // The queue hands back the very object that was passed in, so a caller can recognise its own
    // request.
    EXPECT_EQ(queued, roi);
    EXPECT_EQ(queued->get_error(), "");
    client->pop_loaded_roi();
    EXPECT_FALSE(client->peek_loaded_roi(queued));

    EXPECT_EQ(client->get_loaded_collection(kIdA)->get_basename(), kIdA);
    ASSERT_EQ(client->get_metadata(kIdA)->size(), 1u);
    ASSERT_EQ(client->get_iq_metadata(kIdA)->size(), 1u);
    EXPECT_TRUE(client->iq_enabled(kIdA));
    // Answers for a collection that is listed but not loaded, where the index getters below throw.
    EXPECT_FALSE(client->iq_enabled(kIdB));

    std::vector<std::uint8_t> bytes;
    client->get_tms(kIdA, tile, bytes);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    client->get_iq(kIdA, iq_tile, bytes);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{9, 8, 7}));

    // A collection that is not loaded is not there to read.
    EXPECT_THROW(client->get_loaded_collection(kIdB), std::out_of_range);
    EXPECT_THROW(client->get_metadata(kIdB), std::out_of_range);
    EXPECT_THROW(client->get_tms(kIdB, tile, bytes), std::out_of_range);

    // The held index stays valid after the unload; a new request loads it again.
    const auto held = client->get_metadata(kIdA);
    // Unloading also makes the id acceptable again. Without it, the second request would be
    // refused as already loaded.
    client->unload_collection(kIdA);
    EXPECT_THROW(client->get_metadata(kIdA), std::out_of_range);
    // The shared pointer keeps the index alive after the client has let go of it.
    EXPECT_EQ(held->size(), 1u);
    ASSERT_TRUE(client->load_collection(request(kIdA)));
    EXPECT_EQ(finish_load(), BaseBackendClient::kLoadFinished);
    EXPECT_EQ(client->get_metadata(kIdA)->size(), 1u);
}

TEST_F(BackendClientTest, FailedLoadIsQueuedWithItsTextAndCanBeReopened) {
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    client->fail_next_load("tile index unreadable");
    const auto roi = request(kIdA);
    ASSERT_TRUE(client->load_collection(roi));
    ASSERT_EQ(finish_load(), BaseBackendClient::kLoadFailed);
    std::shared_ptr<CollectionROI> queued;
    // A failure goes through the same queue as a success; the error text is what tells the
    // consumer which one it got.
    ASSERT_TRUE(client->peek_loaded_roi(queued));
    EXPECT_EQ(queued, roi);
    EXPECT_EQ(queued->get_error(), "tile index unreadable");
    EXPECT_THROW(client->get_loaded_collection(kIdA), std::out_of_range) << "no longer recorded as loaded";
    client->pop_loaded_roi();
    // Accepted without an unload or a new listing, since the failure has already cleared the
    // record of kIdA as loaded.
    ASSERT_TRUE(client->load_collection(request(kIdA)));
    EXPECT_EQ(finish_load(), BaseBackendClient::kLoadFinished);
}

TEST_F(BackendClientTest, SecondRequestWhileLoadingIsRefused) {
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    client->load_gate.hold();
    ASSERT_TRUE(client->load_collection(request(kIdA)));
    client->load_gate.wait_until_waiting();
    test::ScopedLogCapture log("Mock");
    // Asks for the other listed collection, so the refusal is due to the busy worker and not to a
    // repeated id.
    EXPECT_FALSE(client->load_collection(request(kIdB)));
    EXPECT_TRUE(log.contains("load_collection: load_collection_worker is already running"));
    EXPECT_EQ(client->get_load_state(), BaseBackendClient::kLoading);
    client->load_gate.release();
    EXPECT_EQ(finish_load(), BaseBackendClient::kLoadFinished);
}

TEST_F(BackendClientTest, DestructorJoinsHeldWorkers) {
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    client->load_gate.hold();
    client->listing_gate.hold();
    ASSERT_TRUE(client->load_collection(request(kIdA)));
    client->load_gate.wait_until_waiting();
    // Listings and loads have separate workers, so this one starts while the load is still held.
    client->query_tmcs();
    client->listing_gate.wait_until_waiting();
    // Taken before the client is destroyed. The counter is shared, so it can still be read
    // afterwards.
    const auto running = client->running_workers();
    ASSERT_EQ(running->load(), 2) << "a listing and a load wait at their gates";
    // The gates are still held here, so destruction has to get both workers past them and wait for
    // them to end; otherwise the count would not be 0 or the test would hang.
    client.reset();
    EXPECT_EQ(running->load(), 0) << "a worker outlived the client";
}

TEST_F(BackendClientTest, HashCheckEmptiesTamperedTiles) {
    ASSERT_EQ(list(), BaseBackendClient::kQueryDone);
    ASSERT_TRUE(client->load_collection(request(kIdA)));
    ASSERT_EQ(finish_load(), BaseBackendClient::kLoadFinished);
    // Only the last byte changes, from 4 to 5. The length still fits the index entry, so the
    // digest is what gives the change away.
    client->corrupt_tile(kIdA, *tile, {1, 2, 3, 5});
    // Starts with a byte in it, so the empty result proves that the buffer was cleared and not
    // merely left untouched.
    std::vector<std::uint8_t> bytes{7};
    client->get_tms(kIdA, tile, bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(BackendClientTest, TagsAreKeptPerCollectionAndHandedOutAsCopies) {
    // Tags need neither a listing nor a load.
    EXPECT_TRUE(client->get_tags(kIdA).empty());
    EXPECT_EQ(client->get_all_tags().count(kIdA), 1u) << "asking creates the entry";
    auto tag = std::make_shared<Tag>("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Mock", kIdA, PortalBounds(0, 1, 2, 3, 4, 5),
                                     1, 2, "ann", "", 1000);
    const TagMap before = client->get_tags(kIdA);
    ASSERT_TRUE(client->save_tag(tag));
    // The copy was taken before the save and does not see the new tag.
    EXPECT_TRUE(before.empty());
    ASSERT_EQ(client->get_tags(kIdA).size(), 1u);
    EXPECT_EQ(client->get_tags(kIdA).begin()->second, tag);
    client->fail_saves(true);
    auto other = std::make_shared<Tag>(*tag);
    // With a uuid of its own, this tag would raise the count to 2 if the failed save had stored
    // it. Reusing the first uuid could hide that.
    other->uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
    EXPECT_FALSE(client->save_tag(other));
    EXPECT_EQ(client->get_tags(kIdA).size(), 1u);
}

struct LabelCase {
    const char* name;
    Provider provider;
    int ssl_mode;
    bool check_hashes;
    std::string label;
};

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

// Builds its own client from the row's settings, so it needs no collections and registers the
// loggers itself.
TEST_P(LabelTest, GlyphsFollowProviderTransportAndHashCheck) {
    test::register_test_loggers();
    const auto& c = GetParam();
    MockBackendClient client(MockBackendClient::Settings{"Lab", c.provider, c.ssl_mode, c.check_hashes});
    EXPECT_EQ(client.get_label(), c.label);
}

using std::string_literals::operator""s;

// The transport glyph appears only for HTTP: modes 0, 1 and 2 give the open lock, the lock and the
// certificate, and 7 falls back to "?". The AWS row has mode 1 and shows no lock. An unknown
// provider puts "?" in the first place. HttpPlain, for example, reads server, open lock, check and
// then the name, with a space between each.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelTest,
    ::testing::Values(
        LabelCase{"Mock", Provider::MOCK, 0, true, icons::dev + " "s + icons::check + " Lab"},
        LabelCase{"Local", Provider::LOCAL, 0, false, icons::folder + " "s + icons::xmark + " Lab"},
        LabelCase{"Public", Provider::AWS, 1, true, icons::cloud + " "s + icons::check + " Lab"},
        LabelCase{"HttpPlain", Provider::HTTP, 0, true, icons::server + " "s + icons::lock_open + " " + icons::check + " Lab"},
        LabelCase{"HttpTlsNoHashes", Provider::HTTP, 1, false,
                  icons::server + " "s + icons::lock + " " + icons::xmark + " Lab"},
        LabelCase{"HttpCertificate", Provider::HTTP, 2, true,
                  icons::server + " "s + icons::certificate + " " + icons::check + " Lab"},
        LabelCase{"HttpUnknownTransport", Provider::HTTP, 7, true, icons::server + " "s + "? " + icons::check + " Lab"},
        LabelCase{"UnknownProvider", Provider::UNKNOWN, 1, true, "? "s + icons::check + " Lab"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
