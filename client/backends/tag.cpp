/*
 * Turns a tag into one size-prefixed FlatBuffers buffer and back. On the way out encode_tag orders
 * the comments, squeezes the float spectrum into 8 bits, packs the four pictures as PNG and then
 * writes the root table. On the way in decode_tag verifies the buffer, checks that the needed
 * fields are there and undoes those steps, copying everything out of the bytes. A picture that
 * cannot be packed or unpacked becomes an empty one instead of an error. A new stored field needs
 * a line in both functions.
 */
#include "client/backends/tag.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgcodecs.hpp>

#include "tag_generated.h"

namespace telmora {

namespace {

// An empty result stands for "no picture" and is stored as an empty vector, so a tag without some
// of its pictures can still be encoded.
std::vector<std::uint8_t> encode_png(const cv::Mat& picture) {
    std::vector<std::uint8_t> png;
    if (picture.empty()) return png;
    try {
        if (!cv::imencode(".png", picture, png)) png.clear();
    } catch (const cv::Exception&) {
        // A picture PNG cannot hold is stored as an empty vector, which decodes to an empty matrix.
        png.clear();
    }
    return png;
}

// Undoes encode_png: an absent or empty vector, or bytes OpenCV cannot read, give an empty matrix.
cv::Mat decode_png(const flatbuffers::Vector<std::uint8_t>* png, int flags) {
    if (png == nullptr || png->size() == 0) return {};
    try {
        // A one-row header over the stored bytes, without a copy. The cast is needed because
        // cv::Mat takes no const pointer; imdecode only reads through it and returns a matrix with
        // its own pixels, which may outlive the buffer.
        const cv::Mat raw(1, static_cast<int>(png->size()), CV_8UC1, const_cast<std::uint8_t*>(png->data()));
        return cv::imdecode(raw, flags);
    } catch (const cv::Exception&) {
        return {};
    }
}

fb::Bounds to_fb_bounds(const PortalBounds& b) {
    return fb::Bounds(fb::Range(b.time_min, b.time_max), fb::Range(b.freq_min, b.freq_max),
                      fb::Range(b.power_min, b.power_max));
}

PortalBounds from_fb_bounds(const fb::Bounds& b) {
    return PortalBounds(b.time().min(), b.time().max(), b.freq().min(), b.freq().max(), b.power().min(),
                        b.power().max());
}

// Strings are optional in the buffer, and the strings of a comment are not checked for presence as
// the tag's own are.
std::string text_of(const flatbuffers::String* text) {
    return text == nullptr ? std::string() : text->str();
}

// The spectrum's range [m, M] is mapped onto 0..255. A spectrum without a range (empty,
// constant or not finite) is stored with scale 0, offset 0 and an all-zero picture.
struct ScaledSpectrum {
    float scale = 0.0f;
    float offset = 0.0f;
    cv::Mat picture;
};

// A pixel is value * scale + offset. For a spectrum from -120 to -20 dB the scale is 255 / 100 =
// 2.55 and the offset 120 * 2.55 = 306, so -120 becomes 0 and -20 becomes 255. One step of the
// picture is then about 0.39 dB, which is the precision that survives storing.
ScaledSpectrum scale_spectrum(const cv::Mat& spectrum) {
    ScaledSpectrum scaled;
    if (spectrum.empty()) return scaled;
    double m = 0.0;
    double M = 0.0;
    cv::minMaxLoc(spectrum, &m, &M);
    // A constant spectrum divides by zero here, which gives an infinity or a NaN in floating point
    // and not a trap; the test below sorts it out before either number is used.
    const float scale = static_cast<float>(255.0 / (M - m));
    const float offset = static_cast<float>(-m * static_cast<double>(scale));
    if (M > m && std::isfinite(scale) && std::isfinite(offset) && scale > 0.0f) {
        scaled.scale = scale;
        scaled.offset = offset;
        spectrum.convertTo(scaled.picture, CV_8U, scale, offset);
    } else {
        // The zero picture keeps the spectrum's size, so decode_tag can give back a matrix of the
        // same shape.
        scaled.picture = cv::Mat::zeros(spectrum.size(), CV_8UC1);
    }
    return scaled;
}

}  // namespace

// Many neighbouring parameters share a type, so swapped times or ids compile silently. The net
// votes are derived here and do not follow later changes of up_votes or down_votes.
TagComment::TagComment(std::string uuid_, std::string tag_uuid_, std::int64_t primary_id_,
                       std::int64_t secondary_id_, std::string comment_, std::string username_,
                       std::int64_t created_at_ms_, std::int64_t updated_at_ms_, std::int64_t deleted_at_ms_,
                       std::int32_t version_, std::int64_t up_votes_, std::int64_t down_votes_)
    : uuid(std::move(uuid_)),
      tag_uuid(std::move(tag_uuid_)),
      primary_id(primary_id_),
      secondary_id(secondary_id_),
      comment(std::move(comment_)),
      username(std::move(username_)),
      created_at_ms(created_at_ms_),
      updated_at_ms(updated_at_ms_),
      deleted_at_ms(deleted_at_ms_),
      version(version_),
      up_votes(up_votes_),
      down_votes(down_votes_),
      net_votes(up_votes_ - down_votes_) {}

// Sets what identifies and describes a tag. Pictures, view bounds, votes, comments and the later
// times keep their defaults until the caller fills them in, and encode_tag accepts them as they
// are.
Tag::Tag(const std::string& uuid_, const std::string& backend_name_, const std::string& collect_id_,
         const PortalBounds& tag_bounds_, std::int64_t primary_id_, std::int64_t secondary_id_,
         const std::string& username_, const std::string& description_, std::int64_t created_at_ms_)
    : uuid(uuid_),
      backend_name(backend_name_),
      collect_id(collect_id_),
      tag_bounds(tag_bounds_),
      primary_id(primary_id_),
      secondary_id(secondary_id_),
      username(username_),
      description(description_),
      created_at_ms(created_at_ms_) {}

std::vector<std::uint8_t> Tag::encode_tag() const {
    flatbuffers::FlatBufferBuilder builder(1024);

    // Stored in ascending creation time; a stable order keeps equal times as listed.
    std::vector<std::size_t> order(comments.size());
    // Sorts indices and not the comments, because encoding must leave the tag unchanged. Creation
    // times 30, 10, 10 give the order 1, 2, 0.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return comments[a].created_at_ms < comments[b].created_at_ms;
    });
    std::vector<flatbuffers::Offset<fb::TagComment>> comment_tables;
    comment_tables.reserve(comments.size());
    for (const std::size_t i : order) {
        const auto& c = comments[i];
        // The strings of a comment must be finished before its table is begun, as FlatBuffers does
        // not allow nested building. Separate statements also fix the order in which they are
        // written, which call arguments would leave open.
        const auto c_uuid = builder.CreateString(c.uuid);
        const auto c_tag_uuid = builder.CreateString(c.tag_uuid);
        const auto c_username = builder.CreateString(c.username);
        const auto c_comment = builder.CreateString(c.comment);
        comment_tables.push_back(fb::CreateTagComment(builder, c_uuid, c_tag_uuid, c_username, c_comment,
                                                      c.created_at_ms, c.updated_at_ms, c.deleted_at_ms,
                                                      c.primary_id, c.secondary_id, c.up_votes, c.down_votes));
    }

    // The scale and offset must go into the same buffer as the picture made with them; the
    // spectrum cannot be recovered without them.
    const ScaledSpectrum scaled = scale_spectrum(spectrum);
    const auto spectrum_png = encode_png(scaled.picture);
    const auto mask_png = encode_png(mask);
    const auto candidate_png = encode_png(candidate_image);
    const auto thumbnail_png = encode_png(thumbnail);

    // All strings and vectors are written before TagBuilder opens the root table below; creating
    // one while the table is open would break the builder's nesting rule.
    const auto s_uuid = builder.CreateString(uuid);
    const auto s_backend = builder.CreateString(backend_name);
    const auto s_collect = builder.CreateString(collect_id);
    const auto s_username = builder.CreateString(username);
    const auto s_description = builder.CreateString(description);
    const auto v_spectrum = builder.CreateVector(spectrum_png);
    const auto v_mask = builder.CreateVector(mask_png);
    const auto v_candidate = builder.CreateVector(candidate_png);
    const auto v_thumbnail = builder.CreateVector(thumbnail_png);
    const auto v_comments = builder.CreateVector(comment_tables);
    // Bounds are FlatBuffers structs, stored inline in the table. They are added by address, so
    // these locals must live until the add calls have copied them.
    const fb::Bounds fb_tag_bounds = to_fb_bounds(tag_bounds);
    const fb::Bounds fb_view_bounds = to_fb_bounds(view_bounds);

    fb::TagBuilder root(builder);
    // The stored version is a fixed 0 and not the version member, so a tag encoded here is decoded
    // with version 0, and its comments with it.
    root.add_version(static_cast<std::int16_t>(0));
    root.add_uuid(s_uuid);
    root.add_backend_name(s_backend);
    root.add_collect_id(s_collect);
    root.add_tag_bounds(&fb_tag_bounds);
    root.add_primary_id(primary_id);
    root.add_secondary_id(secondary_id);
    root.add_username(s_username);
    root.add_description(s_description);
    root.add_view_bounds(&fb_view_bounds);
    root.add_time_direction(time_direction);
    root.add_spectrum_scale(scaled.scale);
    root.add_spectrum_offset(scaled.offset);
    root.add_spectrum(v_spectrum);
    root.add_mask(v_mask);
    root.add_candidate_image(v_candidate);
    root.add_thumbnail(v_thumbnail);
    root.add_created_at_ms(created_at_ms);
    root.add_updated_at_ms(updated_at_ms);
    root.add_deleted_at_ms(deleted_at_ms);
    root.add_up_votes(up_votes);
    root.add_down_votes(down_votes);
    root.add_comments(v_comments);
    // The prefix puts the length of the buffer in front of it; decode_tag reads with the matching
    // size-prefixed calls and would not accept a buffer finished without one.
    builder.FinishSizePrefixed(root.Finish());
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Without `with_images` the spectrum, mask and candidate image need not be in the buffer and stay
// empty in the tag. Encoding such a tag again would store it without them.
std::shared_ptr<Tag> decode_tag(const std::vector<std::uint8_t>& bytes, bool with_images,
                                std::shared_ptr<spdlog::logger> logger) {
    auto refuse = [&logger]() -> std::shared_ptr<Tag> {
        if (logger) logger->warn("Could not verify Tag");
        return nullptr;
    };
    // Fewer than four bytes cannot hold the size prefix, so they are refused before the verifier
    // is asked to read it.
    if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return refuse();
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!fb::VerifySizePrefixedTagBuffer(verifier)) return refuse();
    // This points into `bytes`, and no field may be read through it before the verifier has
    // checked that the offsets stay inside the buffer. The verifier accepts absent optional
    // fields, hence the check for completeness that follows.
    const fb::Tag* stored = fb::GetSizePrefixedTag(bytes.data());

    // Every buffer encode_tag writes carries these; one without them is not a tag file.
    const bool complete = stored->uuid() && stored->backend_name() && stored->collect_id() && stored->tag_bounds() &&
                          stored->username() && stored->description() && stored->view_bounds() &&
                          stored->thumbnail() && stored->comments() &&
                          (!with_images || (stored->spectrum() && stored->mask() && stored->candidate_image()));
    if (!complete) return refuse();

    auto tag = std::make_shared<Tag>(stored->uuid()->str(), stored->backend_name()->str(),
                                     stored->collect_id()->str(), from_fb_bounds(*stored->tag_bounds()),
                                     stored->primary_id(), stored->secondary_id(), stored->username()->str(),
                                     stored->description()->str(), stored->created_at_ms());
    if (with_images) {
        const cv::Mat picture = decode_png(stored->spectrum(), cv::IMREAD_GRAYSCALE);
        const float scale = stored->spectrum_scale();
        if (!picture.empty()) {
            // Scale 0 marks a spectrum stored without a range. Dividing by it is impossible, so
            // only the size is restored and the values are zeros.
            if (scale == 0.0f) {
                tag->spectrum = cv::Mat::zeros(picture.size(), CV_32FC1);
            } else {
                // Inverts the mapping of scale_spectrum: value = pixel / scale - offset / scale.
                // With scale 2.55 and offset 306, pixel 255 gives 100 - 120 = -20 dB and pixel 0
                // gives -120 dB.
                const double alpha = 1.0 / static_cast<double>(scale);
                const float beta = -stored->spectrum_offset() / scale;
                picture.convertTo(tag->spectrum, CV_32F, alpha, beta);
            }
        }
        tag->mask = decode_png(stored->mask(), cv::IMREAD_GRAYSCALE);
        tag->candidate_image = decode_png(stored->candidate_image(), cv::IMREAD_GRAYSCALE);
    }
    tag->view_bounds = from_fb_bounds(*stored->view_bounds());
    tag->time_direction = stored->time_direction();
    // Read unchanged to keep the thumbnail's own channels; the other three pictures are forced to
    // one grey channel.
    tag->thumbnail = decode_png(stored->thumbnail(), cv::IMREAD_UNCHANGED);
    tag->updated_at_ms = stored->updated_at_ms();
    tag->deleted_at_ms = stored->deleted_at_ms();
    tag->version = stored->version();
    tag->up_votes = stored->up_votes();
    tag->down_votes = stored->down_votes();
    // Net votes are not in the buffer and are worked out again from the two counts.
    tag->net_votes = tag->up_votes - tag->down_votes;
    tag->comments.reserve(stored->comments()->size());
    for (const fb::TagComment* c : *stored->comments()) {
        // The tag's version must be set before this loop, since each comment takes it over. The
        // arguments follow the TagComment constructor, whose order differs from that of the stored
        // table.
        tag->comments.emplace_back(text_of(c->uuid()), text_of(c->tag_uuid()), c->primary_id(), c->secondary_id(),
                                   text_of(c->comment()), text_of(c->username()), c->created_at_ms(),
                                   c->updated_at_ms(), c->deleted_at_ms(), tag->version, c->up_votes(),
                                   c->down_votes());
    }
    return tag;
}

}  // namespace telmora
