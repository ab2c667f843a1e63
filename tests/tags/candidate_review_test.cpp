// The candidate review's list operations, and its window drawn in a headless frame.

#include "client/overlays/candidate_tag_review.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/backends/tag_labels.h"
#include "common/storage/tmc_metadata.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

// Records accepted tags; the test decides what ends saved or failed.
class FakeHandler : public AcceptTagHandlerIface {
public:
    void accept(std::shared_ptr<CandidateTag> tag) override { accepted.push_back(std::make_shared<CandidateTag>(*tag)); }
    std::shared_ptr<CandidateTag> pop_saved() override { return pop(saved); }
    std::shared_ptr<CandidateTag> pop_failed() override { return pop(failed); }
    std::int64_t num_left() override { return left; }
    std::int64_t num_saved() override { return static_cast<std::int64_t>(saved.size()); }
    std::int64_t num_failed() override { return static_cast<std::int64_t>(failed.size()); }

    std::vector<std::shared_ptr<CandidateTag>> accepted;
    std::deque<std::shared_ptr<CandidateTag>> saved;
    std::deque<std::shared_ptr<CandidateTag>> failed;
    std::int64_t left = 0;

private:
    static std::shared_ptr<CandidateTag> pop(std::deque<std::shared_ptr<CandidateTag>>& list) {
        if (list.empty()) return nullptr;
        auto tag = list.front();
        list.pop_front();
        return tag;
    }
};

class CandidateReviewTest : public ::testing::Test {
protected:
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
    const std::vector<Case> cases = {
        {{true, false, true}, {true, false, false}, 1},
        {{false, true, true}, {false, true, false}, 1},
        {{false, false, false}, {false, false, false}, 0},
    };
    for (const auto& c : cases) {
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
    made[3]->primary_id = 3;
    made[3]->secondary_id = 2;
    // Chosen in the row of the unselected candidate: it and the selected ones change.
    choose_primary_label(queue, *made[1], 2);
    for (const auto& c : made) {
        EXPECT_EQ(c->primary_id, 2);
        EXPECT_EQ(c->secondary_id, 0);
    }
    made[0]->primary_id = 4;
    choose_secondary_label(queue, *made[1], 1);
    EXPECT_EQ(made[0]->secondary_id, 0) << "another primary label keeps its secondary";
    EXPECT_EQ(made[1]->secondary_id, 1);
    EXPECT_EQ(made[2]->secondary_id, 1);
    EXPECT_EQ(made[3]->secondary_id, 1);
    // The catalogue: a label without secondary labels shows "--", indexes beyond it the last label.
    const auto labels = current_tag_labels();
    ASSERT_EQ(labels.size(), 6u);
    EXPECT_EQ(label_for_index(labels, 99), labels.back().name);
    EXPECT_EQ(label_for_index(labels, -1), labels.back().name);
    EXPECT_EQ(label_for_index({}, 0), "--");
    EXPECT_EQ(secondary_label_for_index({PrimaryLabel{"only", "", {}}}, 0, 0), "--");
}

TEST_F(CandidateReviewTest, SavedLeaveOnceNothingIsLeftAndFailedStay) {
    FakeHandler handler;
    const auto made = fill({true, true, false, true});
    EXPECT_TRUE(accept_selected(queue, handler));
    ASSERT_EQ(handler.accepted.size(), 3u);
    EXPECT_NE(handler.accepted[0].get(), made[0].get()) << "the handler gets copies";

    handler.saved.push_back(handler.accepted[0]);
    handler.failed.push_back(handler.accepted[1]);
    handler.left = 1;  // the third is still being saved
    take_finished(queue, handler);
    EXPECT_EQ(queue.tags.size(), 4u) << "nothing leaves before the last save";

    handler.saved.push_back(handler.accepted[2]);
    handler.left = 0;
    take_finished(queue, handler);
    EXPECT_EQ(uuids(), (std::vector<std::string>{made[1]->uuid, made[2]->uuid}));
    EXPECT_EQ(handler.num_failed(), 0) << "failed ones are taken and dropped";

    reject_selected(queue);
    EXPECT_EQ(uuids(), (std::vector<std::string>{made[2]->uuid}));
    queue.tags.clear();
    EXPECT_FALSE(accept_selected(queue, handler));
}

}  // namespace
}  // namespace telmora
