/*
 * Pairs each texture name with a weak pointer to its tag, so that tracking a texture does not keep
 * the tag alive. Pairs are added by ensure; free_gone drops those whose tag has expired, and
 * free_all drops the rest.
 */
#include "client/frontend/thumbnail_textures.h"

#include <algorithm>

namespace telmora {

ThumbnailTextures::ThumbnailTextures(Deleter deleter) : deleter_(std::move(deleter)) {}

ThumbnailTextures::~ThumbnailTextures() { free_all(); }

void ThumbnailTextures::ensure(const std::shared_ptr<Tag>& tag,
                               const std::function<void(const cv::Mat&, unsigned int&)>& upload) {
    // A tag without a picture gets no texture.
    if (tag->thumbnail_texture != 0 || tag->thumbnail.empty() || tag->thumbnail.type() != CV_8UC4) return;
    unsigned int texture = 0;
    upload(tag->thumbnail, texture);
    // A name still at 0 means that no texture was made; nothing is recorded, so a later call tries
    // again.
    if (texture == 0) return;
    tag->thumbnail_texture = texture;
    textures_.emplace_back(tag, texture);
}

std::size_t ThumbnailTextures::free_gone() {
    std::size_t freed = 0;
    const auto gone = std::remove_if(textures_.begin(), textures_.end(), [&](auto& entry) {
        if (!entry.first.expired()) return false;
        deleter_(entry.second);
        ++freed;
        return true;
    });
    textures_.erase(gone, textures_.end());
    return freed;
}

void ThumbnailTextures::free_all() {
    for (auto& [tag, texture] : textures_) {
        // A living tag gets its name set back to 0, so it does not refer to a deleted texture and
        // ensure can make a new one.
        if (const auto alive = tag.lock()) alive->thumbnail_texture = 0;
        deleter_(texture);
    }
    textures_.clear();
}

}  // namespace telmora
