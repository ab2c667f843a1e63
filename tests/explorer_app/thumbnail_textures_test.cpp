// Tag thumbnail textures: made once per tag with a picture, freed when the tag goes.

#include "client/frontend/thumbnail_textures.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace telmora {
namespace {

// Tags built here share one id and differ only in their picture, so the two uploads expected below
// show that textures are kept per tag object and not per id.
std::shared_ptr<Tag> tag_with(const cv::Mat& picture) {
    auto tag = std::make_shared<Tag>("01234567-89ab-cdef-0123-456789abcdef", "backend", std::string(32, 'a'),
                                     PortalBounds(0, 1, 1e9, 1.1e9, -1, 1), 0, 0, "me", "a whistle", 1);
    tag->thumbnail = picture;
    return tag;
}

TEST(ThumbnailTextures, EachPictureGetsOneTextureFreedWhenItsTagGoes) {
    // A multiset keeps repeated values, so a texture freed twice would show up as an extra entry.
    std::multiset<unsigned int> freed;
    unsigned int next = 0;
    int uploads = 0;
    // Numbers start at 1, which leaves 0 to mean "no texture".
    const auto upload = [&](const cv::Mat&, unsigned int& texture) {
        ++uploads;
        texture = ++next;
    };
    struct Case {
        const char* name;
        cv::Mat picture;
        bool dropped;
        bool textured;
    };
    const Case cases[] = {
        {"kept picture", cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(9)), false, true},
        {"dropped picture", cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(9)), true, true},
        {"no picture", cv::Mat(), true, false},
        {"picture of another type", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(9)), true, false},
    };
    std::vector<std::shared_ptr<Tag>> tags;
    {
        // The inner scope ends the owner's life before the last checks, which look at what its
        // destructor freed. Setting the texture to 0 here is what the kept tag is checked for
        // afterwards.
        ThumbnailTextures textures([&](unsigned int& texture) {
            freed.insert(texture);
            texture = 0;
        });
        for (const Case& c : cases) tags.push_back(tag_with(c.picture));
        // Drawn over three frames: one texture per tag with a usable picture.
        for (int frame = 0; frame < 3; ++frame) {
            for (const auto& tag : tags) textures.ensure(tag, upload);
        }
        EXPECT_EQ(uploads, 2);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i]->thumbnail_texture != 0, cases[i].textured) << cases[i].name;
        }
        // The number has to be read now, because the tag that holds it is destroyed by the erase
        // below.
        const unsigned int dropped_texture = tags[1]->thumbnail_texture;
        // Going backwards keeps tags[i] and cases[i] in step: indices 3, 2 and 1 are erased in
        // turn, and only the kept tag at 0 remains.
        for (std::size_t i = tags.size(); i-- > 0;) {
            if (cases[i].dropped) tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Three tags are gone but only one of them had a texture, so the count is 1.
        EXPECT_EQ(textures.free_gone(), 1u);
        EXPECT_EQ(freed, std::multiset<unsigned int>{dropped_texture});
        EXPECT_EQ(textures.free_gone(), 0u) << "freed once";
        EXPECT_EQ(textures.size(), 1u);
    }
    // The rest goes with the owner, and the kept tag no longer names a freed texture.
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_EQ(tags.at(0)->thumbnail_texture, 0u);
}

}  // namespace
}  // namespace telmora
