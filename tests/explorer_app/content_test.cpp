// The content of a frame after start-up, driven with the mouse: each backend's listing
// and loading states, clicks in the collections and tags tables, finished loads turned
// into portals, and portal tabs closed.

#include <gtest/gtest.h>

#include <chrono>

#include "client/frontend/md5_hex.h"
#include "common/tag_label_names.h"
#include "tests/explorer_app/headless_client.h"
#include "tests/support/backend_waits.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListError = "Error loading list of collections...";
constexpr const char* kLoadError = "Error loading collection...";
const std::string kFirst = std::string(32, 'a');
const std::string kSecond = std::string(32, 'b');

// A mock backend with two collections is put into the client's map, so show_content draws it like
// any other. Loads run on the backend's worker. A finished or failed one waits in the backend
// until the next frame picks it up, so the tests choose the moment by deciding when to draw.
class Content : public test::HeadlessClientTest {
protected:
    void SetUp() override {
        HeadlessClientTest::SetUp();
        backend_ = std::make_shared<test::MockBackendClient>();
        backend_->put_collection(test::make_test_collection(kFirst, false));
        backend_->put_collection(test::make_test_collection(kSecond, false));
        {
            std::lock_guard lock(client_->backends().mutex);
            // The key is the MD5 of the backend's name, the same text the client writes in its log
            // lines.
            client_->backends().clients[md5_hex(backend_->name)] = backend_;
        }
        list();
    }
    void TearDown() override {
        // A test that stops early at an ASSERT may leave the gate held. Opening it first lets a
        // blocked load worker finish before the base fixture is taken down.
        backend_->load_gate.release();
        HeadlessClientTest::TearDown();
        backend_.reset();
    }

    std::int32_t list() { return test::list_collections(*backend_); }
    // Starts a load, waits until the state is no longer kLoading, joins the worker and returns the
    // final state. No frame is drawn, so the result is still queued and no portal exists until the
    // caller draws one.
    std::int32_t load(const std::string& id, const PortalBounds& bounds = PortalBounds()) {
        backend_->load_collection(std::make_shared<CollectionROI>(id, bounds));
        EXPECT_TRUE(test::wait_until([&] { return backend_->get_load_state() != BaseBackendClient::kLoading; }));
        backend_->join_load_collection_worker();
        return backend_->get_load_state();
    }
    std::function<void()> content() {
        return [this] { client_->show_content(); };
    }
    // ImGui keeps windows in its list after they are no longer drawn, hence the Active test. A
    // table's scrolling area is a child window whose full name also holds its parent's, so only a
    // fragment is compared. The result is null when nothing matches.
    static ImGuiWindow* window_containing(const std::string& fragment) {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string(window->Name).find(fragment) != std::string::npos) return window;
        }
        return nullptr;
    }
    // Clicks down the collections table's first column until `log` shows `text`.
    bool click_collection_rows(const std::function<void()>& draw, test::ScopedLogCapture& log, const std::string& text) {
        // A new tab shows from its second frame on.
        for (int i = 0; i < 3; ++i) frame(draw);
        ImGuiWindow* table = window_containing("Collections");
        if (table == nullptr) return false;
        // The row is recognised by what its click logs, not by its position. The sweep starts 20
        // pixels in and 2 below the top edge and gives up 120 pixels down. It may click other rows
        // on the way.
        return click_until(draw, ImVec2(table->Pos.x + 20.0f, table->Pos.y + 2.0f), table->Pos.y + 120.0f,
                           [&] { return log.contains(text); });
    }
    bool portal_open(const std::string& id) {
        // This takes the portals mutex itself, so do not call it while holding that lock.
        std::lock_guard lock(client_->portals_mutex());
        return client_->portals().count(id) > 0;
    }

    std::shared_ptr<test::MockBackendClient> backend_;
};

TEST_F(Content, ListingErrorOpensOneModalPerChangeWithRetryDisableAndRemove) {
    test::ScopedLogCapture log("Client");
    backend_->fail_next_listing("server gone");
    ASSERT_EQ(list(), BaseBackendClient::kQueryFailed);
    for (int i = 0; i < 3; ++i) frame(content());
    EXPECT_TRUE(popup_open(kListError));
    const std::string line = "error loading list of collections for " + md5_hex(backend_->name);
    // The first and the last position of the line are equal when it is not repeated, although
    // three frames were drawn in the same error state.
    EXPECT_EQ(log.text().find(line), log.text().rfind(line));

    ASSERT_TRUE(click(content(), kListError, "Retry"));
    // Retry starts a new listing in the background, and the failure was set for one listing only,
    // so this one succeeds. The frames that follow let the modal close.
    ASSERT_TRUE(test::wait_until([&] { return backend_->get_query_state() == BaseBackendClient::kQueryDone; }));
    frame(content());
    frame(content());
    EXPECT_FALSE(popup_open(kListError));

    backend_->fail_next_listing("server gone");
    list();
    frame(content());
    ASSERT_TRUE(click(content(), kListError, "Disable"));
    EXPECT_FALSE(backend_->is_enabled());
    // Disabling also clears the error state. Otherwise the same modal would come up again on the
    // next frame.
    EXPECT_EQ(backend_->get_query_state(), BaseBackendClient::kQueryDone);

    backend_->fail_next_listing("server gone");
    // The listing is started on the backend directly and not through the client, so it runs even
    // though the backend was just disabled.
    list();
    frame(content());
    ASSERT_TRUE(click(content(), kListError, "Remove"));
    // The fixture's own pointer keeps the backend alive after the client has dropped it from the
    // map.
    EXPECT_TRUE(backend_->is_stop_requested());
    std::lock_guard lock(client_->backends().mutex);
    EXPECT_TRUE(client_->backends().clients.empty());
}

TEST_F(Content, ClickWhileLoadingIsRefused) {
    // With the gate held, the load of the second collection cannot finish, so the backend stays in
    // kLoading for as long as the sweep takes.
    backend_->load_gate.hold();
    ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>(kSecond, PortalBounds())));
    test::ScopedLogCapture log("Client");
    const auto table = [this] { client_->show_collections_table(backend_); };
    // The click is still registered and logged as a selection. Only the opening that would follow
    // is refused.
    ASSERT_TRUE(click_collection_rows(table, log, "Selected collect " + kFirst));
    EXPECT_TRUE(log.contains("Cannot open collection while loading"));
    EXPECT_FALSE(log.contains("Creating new portal for collect"));
    backend_->load_gate.release();
}

TEST_F(Content, ClickOpensAPortalAndAgainRetargetsItWithoutALoad) {
    test::ScopedLogCapture log("Client");
    ASSERT_TRUE(click_collection_rows(content(), log, "Selected collect " + kFirst));
    EXPECT_TRUE(log.contains("Creating new portal for collect " + kFirst));
    ASSERT_TRUE(test::wait_until([&] { return backend_->get_load_state() != BaseBackendClient::kLoading; }));
    // The load is finished, but it takes a drawn frame to turn it into a portal.
    frame(content());
    ASSERT_TRUE(portal_open(kFirst));
    ASSERT_EQ(portals_made_.size(), 1u);
    const PortalBounds full = to_portal_bounds(backend_->get_loaded_collection(kFirst)->metadata->bounds);
    // A portal opened from a collection row is first asked for the whole extent taken from the
    // collection's metadata.
    EXPECT_EQ(portals_made_[0]->requested.at(0), full);
    EXPECT_TRUE(log.contains("Creating portal for " + kFirst + " -> " + kFirst));

    // A tag of the open collection moves the portal to the tag's bounds.
    const PortalBounds tag_bounds(1.7e9 + 10.0, 1.7e9 + 20.0, 1.41e9, 1.42e9, -5.0, 5.0);
    backend_->put_tag(std::make_shared<Tag>("01234567-89ab-cdef-0123-456789abcdef", backend_->name, kFirst, tag_bounds,
                                            -1, -1, "me", "a whistle", 1));
    // The tables show what the last listing found, so the new tag needs another listing and then
    // frames to draw its row.
    list();
    frame(content());
    frame(content());
    ImGuiWindow* table = window_containing("Collections");
    ASSERT_NE(table, nullptr);
    // The lower edge of the collections table is the fixed point for finding the tags, which are
    // drawn underneath it.
    const float below = table->Pos.y + table->Size.y;
    // Below the "Tags" header (a click there would fold the table away) and the column headers.
    ASSERT_TRUE(click_until(content(), ImVec2(table->Pos.x + 20.0f, below + 60.0f), below + 400.0f,
                            [&] { return log.contains("-> tag 01234567"); }, 8.0f))
        << log.text();
    // The first request came from opening the portal, and the tag adds at least one more. The
    // sweep may add others, so only the last one is compared.
    ASSERT_GE(portals_made_[0]->requested.size(), 2u);
    EXPECT_EQ(portals_made_[0]->requested.back(), tag_bounds);

    // The collection row again: back to the full bounds, still one portal and no load.
    test::ScopedLogCapture again("Client");
    // The capture is a fresh one, so text logged earlier in the test cannot end this sweep before
    // the row is clicked.
    ASSERT_TRUE(click_collection_rows(content(), again, "Requesting bounds for portal " + kFirst));
    EXPECT_EQ(portals_made_[0]->requested.back(), full);
    EXPECT_EQ(portals_made_.size(), 1u);
    EXPECT_NE(backend_->get_load_state(), BaseBackendClient::kLoading);
}

TEST_F(Content, TwoFinishedLoadsOfOneCollectionLeaveOnePortal) {
    ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
    // Unloading allows the same id to be loaded a second time before a frame is drawn, so two
    // finished results for one collection are waiting when the next frame comes.
    backend_->unload_collection(kFirst);
    ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
    frame(content());
    ASSERT_EQ(portals_made_.size(), 2u);
    // Both results become portals under one key. The later one takes the place of the earlier,
    // which is destroyed, and the queue ends up empty.
    EXPECT_TRUE(portals_made_[0]->destroyed);
    EXPECT_FALSE(portals_made_[1]->destroyed);
    std::shared_ptr<CollectionROI> left;
    EXPECT_FALSE(backend_->peek_loaded_roi(left));
    std::lock_guard lock(client_->portals_mutex());
    EXPECT_EQ(client_->portals().size(), 1u);
}

TEST_F(Content, LoadErrorOkUnloadsSoTheCollectionCanBeRequestedAgain) {
    backend_->fail_next_load("disk gone");
    load(kFirst);
    frame(content());
    frame(content());
    ASSERT_TRUE(popup_open(kLoadError));
    ASSERT_TRUE(click(content(), kLoadError, "OK"));
    std::shared_ptr<CollectionROI> left;
    // OK has to do two things: take the failed entry off the queue and unload the collection. The
    // load at the end of the test succeeds only because nothing of the first is left.
    EXPECT_FALSE(backend_->peek_loaded_roi(left));
    EXPECT_THROW(backend_->get_loaded_collection(kFirst), std::out_of_range);
    EXPECT_TRUE(portals_made_.empty());
    ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
}

TEST_F(Content, APortalThatCannotBeMadeLeavesTheQueueAndTheTablesDrawn) {
    constexpr const char* kPortalError = "Error opening collection...";
    struct Case {
        const char* name;
        PortalFactory factory;
        const char* reason;
    };
    // The three ways a factory can fail: a standard exception, whose text is passed on; something
    // else thrown, here an int, which carries no text and reads as "unknown error"; and a null
    // pointer returned without an exception.
    const Case cases[] = {
        {"record refused",
         [](const PortalRequest&) -> std::shared_ptr<PortalTab> {
             throw std::runtime_error("invalid collection record: bounds are not finite ranges");
         },
         "invalid collection record: bounds are not finite ranges"},
        {"not a standard exception", [](const PortalRequest&) -> std::shared_ptr<PortalTab> { throw 7; },
         "unknown error"},
        {"no portal", [](const PortalRequest&) { return std::shared_ptr<PortalTab>(); }, "no portal was made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture uses this factory in place of its usual one until it is set back to null.
        // Each round loads the same collection again, which works because a failed portal unloads
        // it.
        failing_factory_ = c.factory;
        test::ScopedLogCapture log("Client");
        ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
        // Several frames are drawn to show that one failure is reported once: a queue entry left
        // behind would add an error on each of them.
        for (int i = 0; i < 4; ++i) frame(content());
        std::shared_ptr<CollectionROI> left;
        EXPECT_FALSE(backend_->peek_loaded_roi(left));
        EXPECT_THROW(backend_->get_loaded_collection(kFirst), std::out_of_range);
        EXPECT_FALSE(portal_open(kFirst));
        EXPECT_TRUE(window_containing("Collections") != nullptr) << "the backend's tables are drawn";
        ASSERT_TRUE(popup_open(kPortalError));
        ASSERT_EQ(client_->portal_errors().size(), 1u);
        EXPECT_EQ(client_->portal_errors()[0], kFirst + ": " + c.reason);
        EXPECT_TRUE(log.contains(c.reason));

        ASSERT_TRUE(click(content(), kPortalError, "OK"));
        // Once dismissed, the message must not come back, so a few more frames are given a chance
        // to raise it.
        for (int i = 0; i < 3; ++i) frame(content());
        EXPECT_FALSE(popup_open(kPortalError)) << "told once";
        EXPECT_TRUE(client_->portal_errors().empty());
        EXPECT_TRUE(window_containing("Collections") != nullptr);
    }
    // The same collection opens once its portal can be made.
    failing_factory_ = nullptr;
    ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
    frame(content());
    EXPECT_TRUE(portal_open(kFirst));
}

TEST_F(Content, ClosingAPortalTabDestroysThePortalBeforeUnloading) {
    ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
    frame(content());
    ASSERT_EQ(portals_made_.size(), 1u);
    frame(content());
    EXPECT_GT(portals_made_[0]->shows, 0);
    // The recording portal reports itself closed the next time it is shown, which stands for a
    // click on the tab's close button.
    portals_made_[0]->close_next_show = true;
    frame(content());
    EXPECT_TRUE(portals_made_[0]->destroyed);
    // The record outlives the portal and notes whether the collection was still loaded when the
    // portal went away.
    EXPECT_TRUE(portals_made_[0]->loaded_at_destruction);
    EXPECT_FALSE(portal_open(kFirst));
    EXPECT_THROW(backend_->get_loaded_collection(kFirst), std::out_of_range);
    // Clicking again loads it anew.
    ASSERT_EQ(load(kFirst), BaseBackendClient::kLoadFinished);
    frame(content());
    EXPECT_TRUE(portal_open(kFirst));
}

TEST(TagLabelNames, PositionsOutsideTheCatalogueReadAsTheLastLabel) {
    const auto strings = make_english_strings();
    const auto& labels = strings->tag_dialog.tag_labels;
    ASSERT_FALSE(labels.empty());
    const auto& last = labels.back();
    struct Case {
        std::int64_t primary;
        std::int64_t secondary;
        std::string primary_name;
        std::string secondary_name;
    };
    // A label without secondary labels reads as "--", so the expected text is worked out from the
    // catalogue and not written down here.
    const std::string last_secondary = last.secondary_labels.empty() ? "--" : last.secondary_labels.back().name;
    const std::string first_secondary =
        labels[0].secondary_labels.empty() ? "--" : labels[0].secondary_labels.back().name;
    // A position below zero or past the end falls back to the last entry, separately at each
    // level. {0, -1} keeps the first primary label and takes the last of its own secondary labels,
    // while {99, 99} falls back at both levels.
    const Case cases[] = {
        {-1, -1, last.name, last_secondary},
        {99, 99, last.name, last_secondary},
        {0, -1, labels[0].name, first_secondary},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(primary_label_name(*strings, c.primary), c.primary_name) << c.primary;
        EXPECT_EQ(secondary_label_name(*strings, c.primary, c.secondary), c.secondary_name) << c.primary;
    }
    // With no labels at all there is no last one to fall back to, so both names become "--".
    Strings empty;
    EXPECT_EQ(primary_label_name(empty, 0), "--");
    EXPECT_EQ(secondary_label_name(empty, -1, -1), "--");
}

}  // namespace
}  // namespace telmora
