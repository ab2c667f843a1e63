#pragma once
// The textures made for the tag thumbnails of the tags tables. A tag keeps its
// texture's name, but the tag can go with a new listing or its backend; the texture
// is then freed here instead of being left on the GPU. Main thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/backends/tag.h"

namespace telmora {

class ThumbnailTextures {
public:
    using Deleter = std::function<void(unsigned int&)>;

    explicit ThumbnailTextures(Deleter deleter);
    ~ThumbnailTextures();
    ThumbnailTextures(const ThumbnailTextures&) = delete;
    ThumbnailTextures& operator=(const ThumbnailTextures&) = delete;

    // Makes the tag's texture when it has a picture and none yet, and keeps track of it.
    void ensure(const std::shared_ptr<Tag>& tag, const std::function<void(const cv::Mat&, unsigned int&)>& upload);
    // Frees the textures of tags that no longer exist; returns how many.
    std::size_t free_gone();
    // Frees every texture (before the window's context goes).
    void free_all();
    std::size_t size() const { return textures_.size(); }

private:
    Deleter deleter_;
    std::vector<std::pair<std::weak_ptr<Tag>, unsigned int>> textures_;
};

}  // namespace telmora
