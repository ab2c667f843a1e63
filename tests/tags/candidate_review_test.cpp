// The candidate review's list operations, and its window drawn in a headless frame.

#include "client/overlays/candidate_tag_review.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/backends/tag_labels.h"
#include "client/overlays/overlay_renderer.h"
#include "common/storage/tmc_metadata.h"
#include <imgui_internal.h>

#include "tests/support/headless_imgui.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

// Records accepted tags; the test decides what ends saved or failed.
class FakeHandler : public AcceptTagHandlerIface {
public:
    // Stores a copy, so a recorded entry keeps the values the tag had when it was accepted,
    // whatever later happens to the original object.
    void accept(std::shared_ptr<CandidateTag> tag) override { accepted.push_back(std::make_shared<CandidateTag>(*tag)); }
    std::shared_ptr<CandidateTag> pop_saved() override { return pop(saved); }
    std::shared_ptr<CandidateTag> pop_failed() override { return pop(failed); }
    // A number the test sets by hand, not derived from accepted, so a save can be held as still
    // running for as long as a test needs.
    std::int64_t num_left() override { return left; }
    std::int64_t num_saved() override { return static_cast<std::int64_t>(saved.size()); }
    std::int64_t num_failed() override { return static_cast<std::int64_t>(failed.size()); }

    std::vector<std::shared_ptr<CandidateTag>> accepted;
    std::deque<std::shared_ptr<CandidateTag>> saved;
    std::deque<std::shared_ptr<CandidateTag>> failed;
    // Zero means no save is running, so tags put in saved can be taken straight away, as the
    // window test below relies on.
    std::int64_t left = 0;

private:
    // Takes the oldest entry first and returns null once the list is empty, so a caller can keep
    // popping until it gets null.
    static std::shared_ptr<CandidateTag> pop(std::deque<std::shared_ptr<CandidateTag>>& list) {
        if (list.empty()) return nullptr;
        auto tag = list.front();
        list.pop_front();
        return tag;
    }
};

class CandidateReviewTest : public ::testing::Test {
protected:
    // Appends one candidate per flag without clearing the queue. It raises selected_count along
    // with the flag, to keep the count equal to the number of selected tags. The returned pointers
    // follow queue order, and tests read results through them, even for candidates that have left
    // the queue.
    std::vector<std::shared_ptr<CandidateTag>> fill(const std::vector<bool>& selected) {
        std::vector<std::shared_ptr<CandidateTag>> made;
        for (const bool s : selected) {
            auto c = std::make_shared<CandidateTag>();
            c->uuid = generate_uuid();
            c->selected = s;
            if (s) ++queue.selected_count;
            queue.push(c);
            made.push_back(c);
        }
        return made;
    }

    // Lists the uuids in queue order, so one comparison checks both which candidates remain and
    // that their order held.
    std::vector<std::string> uuids() {
        std::vector<std::string> out;
        for (const auto& c : queue.tags) out.push_back(c->uuid);
        return out;
    }

    test::TestShare share;
    CandidateTagQueue queue;
};

TEST_F(CandidateReviewTest, EditTagKeepsTheFirstSelected) {
    struct Case {
        std::vector<bool> selected;
        std::vector<bool> after;
        std::uint64_t count;
    };
    // The second case has its first selected candidate at index 1, so keeping whatever stands at
    // the front would fail. The third shows that nothing becomes selected when nothing was.
    const std::vector<Case> cases = {
        {{true, false, true}, {true, false, false}, 1},
        {{false, true, true}, {false, true, false}, 1},
        {{false, false, false}, {false, false, false}, 0},
    };
    for (const auto& c : cases) {
        // fill only adds, so both must be reset. Otherwise the candidate left selected by the
        // first case would be the first selected in the second.
        queue.tags.clear();
        queue.selected_count = 0;
        const auto made = fill(c.selected);
        keep_first_selected(queue);
        for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->selected, c.after[i]) << i;
        EXPECT_EQ(queue.selected_count, c.count);
    }
}

TEST_F(CandidateReviewTest, LabelsApplyToTheSelection) {
    const auto made = fill({true, false, true, true});
    // Starts with a different primary label and a non-zero secondary, so the choice below has to
    // overwrite the one and reset the other to 0.
    made[3]->primary_id = 3;
    made[3]->secondary_id = 2;
    // Chosen in the row of the unselected candidate: it and the selected ones change.
    choose_primary_label(queue, *made[1], 2);
    for (const auto& c : made) {
        EXPECT_EQ(c->primary_id, 2);
        EXPECT_EQ(c->secondary_id, 0);
    }
    // The row's candidate now has primary label 2 and this one 4. A secondary choice reaches only
    // selected candidates sharing the row's primary label, so the two others change to 1 and this
    // one stays at 0.
    made[0]->primary_id = 4;
    choose_secondary_label(queue, *made[1], 1);
    EXPECT_EQ(made[0]->secondary_id, 0) << "another primary label keeps its secondary";
    EXPECT_EQ(made[1]->secondary_id, 1);
    EXPECT_EQ(made[2]->secondary_id, 1);
    EXPECT_EQ(made[3]->secondary_id, 1);
    // The catalogue: a label without secondary labels shows "--", indexes beyond it the last label.
    const auto labels = current_tag_labels();
    // Stops the test here on a mismatch, before labels.back() is called on a list that might be
    // empty.
    ASSERT_EQ(labels.size(), 6u);
    EXPECT_EQ(primary_label_name(labels, 99), labels.back().name);
    EXPECT_EQ(primary_label_name(labels, -1), labels.back().name);
    // An empty catalogue has no last label to fall back on, so the name is "--" here too.
    EXPECT_EQ(primary_label_name(std::vector<PrimaryLabel>{}, 0), "--");
    EXPECT_EQ(secondary_label_name(std::vector<PrimaryLabel>{PrimaryLabel{"only", "", {}}}, 0, 0), "--");
}

TEST_F(CandidateReviewTest, SavedLeaveOnceNothingIsLeftAndFailedStay) {
    FakeHandler handler;
    const auto made = fill({true, true, false, true});
    // Candidates 0, 1 and 3 are selected, so accepted[2] belongs to made[3], and made[2] is never
    // handed over.
    EXPECT_TRUE(accept_selected(queue, handler));
    ASSERT_EQ(handler.accepted.size(), 3u);
    EXPECT_NE(handler.accepted[0].get(), made[0].get()) << "the handler gets copies";

    handler.saved.push_back(handler.accepted[0]);
    handler.failed.push_back(handler.accepted[1]);
    handler.left = 1;  // the third is still being saved
    // One saved and one failed tag are already waiting, yet num_left is 1, so all four candidates
    // must stay listed.
    take_finished(queue, handler);
    EXPECT_EQ(queue.tags.size(), 4u) << "nothing leaves before the last save";

    handler.saved.push_back(handler.accepted[2]);
    handler.left = 0;
    take_finished(queue, handler);
    // Candidates 0 and 3 were saved and leave. Candidate 1 failed and 2 was never accepted, so
    // both stay in their old order.
    EXPECT_EQ(uuids(), (std::vector<std::string>{made[1]->uuid, made[2]->uuid}));
    EXPECT_EQ(handler.num_failed(), 0) << "failed ones are taken and dropped";

    // Removes candidate 1, which shows that a failed candidate is still selected and can be
    // rejected or accepted again.
    reject_selected(queue);
    EXPECT_EQ(uuids(), (std::vector<std::string>{made[2]->uuid}));
    queue.tags.clear();
    EXPECT_FALSE(accept_selected(queue, handler));
}

TEST_F(CandidateReviewTest, WindowDrawsWhileCandidatesWaitAndSavingEmptiesIt) {
    auto backend = std::make_shared<test::MockBackendClient>();
    const auto collection = test::make_test_collection("0123456789abcdef0123456789abcdef", false);
    FakeHandler handler;
    // The renderer gets a plain pointer to the handler, which is declared earlier and therefore
    // destroyed after it.
    OverlayRenderer renderer(backend, collection, &handler, {});
    auto area = std::make_shared<DisplayArea>(cv::Size(64, 48), cv::Size(64, 48));
    area->colormap = 21;
    area->prepare_gradient(cv::Size(64, 48));
    area->spectrum.setTo(20.0f);
    area->mask.setTo(255);
    area->bounds = PortalBounds(100.0, 110.0, 1.0e9, 1.1e9, 0.0, 50.0);
    area->has_data = true;
    area->redraw = true;

    // cv::Mat takes rows before columns, so 48, 64 is the same size as the cv::Size(64, 48) of the
    // area, which is width first.
    cv::Mat mask = cv::Mat::zeros(48, 64, CV_8UC1);
    renderer.send_candidate_tag(PortalBounds(102.0, 104.0, 1.02e9, 1.04e9, 0.0, 50.0), area->bounds, 0, mask, 0, 0);
    renderer.send_candidate_tag(PortalBounds(105.0, 108.0, 1.05e9, 1.08e9, 0.0, 50.0), area->bounds, 0, mask, 5, 0);
    ASSERT_EQ(renderer.candidate_tags().tags.size(), 2u);
    const auto first = renderer.candidate_tags().tags.front();
    // A new candidate arrives selected, with the primary label it was sent with and its text
    // fields empty.
    EXPECT_TRUE(first->selected);
    EXPECT_EQ(first->primary_id, 0);
    EXPECT_TRUE(first->description.empty());
    EXPECT_TRUE(first->username.empty()) << "no public login";

    test::HeadlessImGui gui;
    bool window_drawn = false;
    for (int frame = 0; frame < 3; ++frame) {
        gui.new_frame(1.0f / 60.0f);
        renderer.render(area, nullptr, nullptr);
        // ImGui creates a window when it is first begun under its name, so the lookup has to
        // follow render.
        window_drawn = ImGui::FindWindowByName("Candidate Tags") != nullptr;
        gui.end_frame();
    }
    EXPECT_TRUE(window_drawn);
    EXPECT_EQ(renderer.candidate_tags().tags.size(), 2u);

    // Both saved: the next frame's review takes them off the list.
    handler.saved.push_back(std::make_shared<CandidateTag>(*renderer.candidate_tags().tags.front()));
    // The list holds two candidates, so front and back are different ones. These are copies, so
    // the review cannot find its own entries by comparing pointers.
    handler.saved.push_back(std::make_shared<CandidateTag>(*renderer.candidate_tags().tags.back()));
    for (int frame = 0; frame < 2; ++frame) {
        gui.new_frame(1.0f / 60.0f);
        renderer.render(area, nullptr, nullptr);
        gui.end_frame();
    }
    EXPECT_TRUE(renderer.candidate_tags().empty());
    // Edit mode must be off once the list is empty, as no candidate is left to edit.
    EXPECT_FALSE(renderer.candidate_tags().edit);
}

}  // namespace
}  // namespace telmora
