#pragma once
// A saved tag: a labelled region of one collection with its author, times, votes, comments
// and four pictures of the view it was made in. A tag file (.tmt) and a tag object in the
// cloud hold the same bytes: one size-prefixed buffer made by encode_tag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "common/portal_bounds.h"

namespace telmora {

struct TagComment {
    TagComment(std::string uuid, std::string tag_uuid, std::int64_t primary_id, std::int64_t secondary_id,
               std::string comment, std::string username, std::int64_t created_at_ms, std::int64_t updated_at_ms,
               std::int64_t deleted_at_ms, std::int32_t version, std::int64_t up_votes, std::int64_t down_votes);

    std::string uuid;
    std::string tag_uuid;
    std::int64_t primary_id;
    std::int64_t secondary_id;
    std::string comment;
    std::string username;
    std::int64_t created_at_ms;  // milliseconds since 1970-01-01 UTC
    std::int64_t updated_at_ms;
    std::int64_t deleted_at_ms;
    std::int32_t version;  // not stored: a comment read from a file takes its tag's
    std::int64_t up_votes;
    std::int64_t down_votes;
    std::int64_t net_votes;  // up_votes - down_votes
};

struct Tag {
    Tag(const std::string& uuid, const std::string& backend_name, const std::string& collect_id,
        const PortalBounds& tag_bounds, std::int64_t primary_id, std::int64_t secondary_id,
        const std::string& username, const std::string& description, std::int64_t created_at_ms);

    // The complete tag file, size prefix included. Comments are stored in ascending
    // creation time (equal times keep their order). The spectrum is stored as an 8-bit
    // picture with the scale and offset that map its range onto 0..255.
    std::vector<std::uint8_t> encode_tag() const;

    std::string uuid;          // 36 lower-case characters
    std::string backend_name;  // backend of the portal the tag was made in
    std::string collect_id;    // collection basename
    PortalBounds tag_bounds;
    std::int64_t primary_id;    // label index in the tag-label catalogue
    std::int64_t secondary_id;  // label index within the primary label
    std::string username;
    std::string description;
    PortalBounds view_bounds;         // the view the pictures show
    std::int32_t time_direction = 0;  // TimeDirection of that view
    cv::Mat spectrum;                 // CV_32FC1 power in dB
    cv::Mat mask;                     // CV_8UC1
    cv::Mat candidate_image;          // CV_8UC1
    cv::Mat thumbnail;                // 8-bit, channels as rendered
    std::uint32_t thumbnail_texture = 0;  // GPU texture of the thumbnail, made by the GUI; never stored
    std::int64_t created_at_ms;
    std::int64_t updated_at_ms = 0;
    std::int64_t deleted_at_ms = 0;
    std::int32_t version = 0;
    std::int64_t up_votes = 0;
    std::int64_t down_votes = 0;
    std::int64_t net_votes = 0;
    std::vector<TagComment> comments;
};

// Null, with the warning "Could not verify Tag", for bytes that are not a complete tag
// buffer. Without `with_images` only the thumbnail of the four pictures is decoded.
std::shared_ptr<Tag> decode_tag(const std::vector<std::uint8_t>& bytes, bool with_images,
                                std::shared_ptr<spdlog::logger> logger);

// Reads a whole tag file (into `buffer` when given) and decodes it. Null, with an error
// line, when the file cannot be opened or read, is larger than any tag file can be or is
// not a regular file (a named pipe is refused, not waited on).
std::shared_ptr<Tag> read_tag_file(const std::string& path, bool with_images, std::shared_ptr<spdlog::logger> logger,
                                   std::vector<std::uint8_t>* buffer = nullptr);

inline constexpr std::uint64_t kMaxTagFileBytes = std::uint64_t{64} << 20;

// directory / collect_id / "{uuid}.tmt". Throws std::invalid_argument unless the collection
// id is 32 lower-case hex digits and the tag uuid canonical lower-case, so neither can
// steer the path.
std::string tag_file_name(const std::string& directory, const std::string& collect_id, const Tag& tag);

}  // namespace telmora
