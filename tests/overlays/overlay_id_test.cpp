// Which overlay ids may key a renderer's maps and name a settings file.

#include "client/overlays/overlay_id.h"

#include <gtest/gtest.h>

namespace telmora {
namespace {

// Valid rows have two or more dot-separated parts, each starting with a lower-case letter, with
// digits and underscores after it; "a.b" is the shortest. Rejected rows each break the pattern,
// for example with an empty part, a path or a trailing newline.
TEST(OverlayId, AcceptsOnlyLowerCaseReverseDomainNames) {
    struct Case {
        const char* id;
        bool valid;
    };
    const Case cases[] = {
        {"com.telmora.axes", true},
        {"com.telmora.zoom_in", true},
        {"org.example2.layer_3.part", true},
        {"a.b", true},
        {"com", false},
        {"", false},
        {"Com.telmora.axes", false},
        {"com.Telmora", false},
        {"com..axes", false},
        {"com.telmora.", false},
        {".com.telmora", false},
        {"_com.telmora", false},
        {"com.telmora/../../etc", false},
        {"com.telmora.axes.yaml\n", false},
        {"com.tel mora", false},
        {"com.telmora-axes", false},
    };
    // The quotes make an empty id visible in the failure message.
    for (const Case& c : cases) EXPECT_EQ(is_valid_overlay_id(c.id), c.valid) << '"' << c.id << '"';
}

}  // namespace
}  // namespace telmora
