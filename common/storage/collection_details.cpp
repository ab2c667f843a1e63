/*
 * Converts a collection record to and from its FlatBuffers form and moves that form to and from
 * disk, optionally encrypted. Writing serialises, encrypts if asked and replaces the file
 * atomically; reading loads, decrypts if a key is given, verifies and copies every used field into
 * a new record. The key and IV are not part of the buffer, so the reader puts the ones it was
 * given back into the record. Serialisation must stay deterministic, since a hash depends on its
 * bytes.
 */
#include "common/storage/collection_details.h"

#include <spdlog/spdlog.h>

#include "common/storage/atomic_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_files.h"
#include "common/storage/whole_file.h"

namespace telmora {

namespace {

// A null logger falls back to the spdlog default. The reference does not own the logger, so the
// caller's shared pointer must outlive it.
spdlog::logger& sink_of(const std::shared_ptr<spdlog::logger>& logger) {
    return logger ? *logger : *spdlog::default_logger_raw();
}

fb::Range to_fb(const Range& range) { return fb::Range(range.min, range.max); }

Range from_fb(const fb::Range& range) { return {range.min(), range.max()}; }

// Relies on both enums using the same numbers for 0 to 2. Anything above, such as a stored 3,
// becomes UNKNOWN instead of an enum value the program does not define.
Provider provider_from_stored(fb::Provider stored) {
    const auto value = static_cast<std::uint8_t>(stored);
    return value <= 2 ? static_cast<Provider>(value) : Provider::UNKNOWN;
}

// For fields that may be absent from the buffer: a missing string reads as empty.
std::string text_of(const flatbuffers::String* text) { return text != nullptr ? text->str() : std::string(); }

}  // namespace

// Children are built before the tables that refer to them, because FlatBuffers does not allow a
// string, vector or table to be started inside an unfinished table. The builder should be fresh,
// as it is finished at the end.
void TMCMetadata::to_flatbuffer(flatbuffers::FlatBufferBuilder& builder) const {
    // The call sequence is fixed: the central hash is taken over these bytes, so one record
    // must always serialise identically.
    std::vector<flatbuffers::Offset<fb::IQFile>> files;
    files.reserve(iqFiles.size());
    for (const auto& file : iqFiles) {
        // The two strings are created in separate statements on purpose: C++ leaves the evaluation
        // order of function arguments open, so nesting these calls could change the byte layout
        // between compilers.
        const auto name = builder.CreateString(file.filename);
        const auto md5 = builder.CreateString(file.md5Sum);
        files.push_back(fb::CreateIQFile(builder, name, md5));
    }

    std::vector<flatbuffers::Offset<fb::FrontEndSetting>> settings;
    settings.reserve(frontEndSettings.size());
    for (const auto& setting : frontEndSettings) {
        std::vector<fb::Range> channels;
        channels.reserve(setting.channelsHz.size());
        for (const auto& channel : setting.channelsHz) channels.push_back(to_fb(channel));
        const auto channel_vector = builder.CreateVectorOfStructs(channels);
        // Ranges are structs stored inline and copied during the call, so pointers to these locals
        // are enough.
        const fb::Range time = to_fb(setting.timeSec);
        const fb::Range freq = to_fb(setting.freqHz);
        settings.push_back(fb::CreateFrontEndSetting(builder, &time, &freq, channel_vector));
    }

    const auto basename_text = builder.CreateString(basename);
    const auto description_text = builder.CreateString(description);
    const auto file_vector = builder.CreateVector(files);
    const auto setting_vector = builder.CreateVector(settings);
    const auto status_text = builder.CreateString(status);
    const auto tmm_text = builder.CreateString(tmmHash);
    const auto iqm_text = builder.CreateString(iqmHash);
    // The current format version is stored, not the record's own version field.
    const auto version_text = builder.CreateString(kCollectionFormatVersion);
    const auto uuid_text = builder.CreateString(uuid);

    const fb::Bounds stored_bounds(to_fb(bounds.time), to_fb(bounds.freq), to_fb(bounds.power));
    const fb::TileSize stored_tile(tileSize.width, tileSize.height);
    const fb::Range freq_span = to_fb(uiFreqSpanHz);
    const fb::Range time_span = to_fb(uiTimeSpanSec);

    // The provider is stored as LOCAL and the description image is left out, whatever the record
    // holds. A reader of these bytes therefore sees LOCAL and no image.
    const auto root = fb::CreateTMCMetadata(
        builder, fb::Provider::LOCAL, basename_text, description_text, 0, file_vector, enableIQ, swapIQ,
        invChanOrder, nfft, overlap, timestamp, &stored_bounds, maxTimeZoom, maxFreqZoom, setting_vector,
        &stored_tile, gridHz, gridSec, &freq_span, &time_span, status_text, tmm_text, iqm_text, version_text,
        uuid_text, limitNumFFTs);
    builder.Finish(root);
}

// Everything is copied out of the buffer, so the returned record stays valid after the bytes are
// released. Its key and IV are left for the caller to set.
std::shared_ptr<TMCMetadata> TMCMetadata::from_flatbuffer(std::span<const std::uint8_t> bytes,
                                                          std::shared_ptr<spdlog::logger> logger) {
    // The accessors below trust the stored offsets, so nothing may be read before this check has
    // passed.
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    if (!fb::VerifyTMCMetadataBuffer(verifier)) {
        sink_of(logger).warn("Could not verify TMCMetadata");
        return nullptr;
    }
    const fb::TMCMetadata* stored = fb::GetTMCMetadata(bytes.data());

    std::vector<IQFile> files;
    files.reserve(stored->iqFiles()->size());
    for (const auto* file : *stored->iqFiles()) files.emplace_back(file->filename()->str(), file->md5Sum()->str());
    const TileSize tile{stored->tileSize()->width(), stored->tileSize()->height()};

    auto record = std::make_shared<TMCMetadata>(std::move(files), stored->enableIQ(), stored->swapIQ(),
                                                stored->invChanOrder(), stored->limitNumFFTs(), stored->nfft(),
                                                stored->overlap(), tile, stored->gridHz(), stored->gridSec());
    record->provider = provider_from_stored(stored->provider());
    record->description = stored->description()->str();
    // The image is optional; without one the record keeps its default image fields.
    if (const auto* image = stored->descriptionImage()) {
        record->descriptionImage.provider = provider_from_stored(image->provider());
        record->descriptionImage.bucket = image->bucket()->str();
        record->descriptionImage.key = image->key()->str();
    }
    record->timestamp = stored->timestamp();
    const fb::Bounds* stored_bounds = stored->bounds();
    record->bounds = {from_fb(stored_bounds->time()), from_fb(stored_bounds->freq()), from_fb(stored_bounds->power())};
    // Called once the description, timestamp and bounds have been copied; keep it after them, so
    // that it never works from the constructor's defaults.
    record->compute_derived_texts();
    record->maxTimeZoom = stored->maxTimeZoom();
    record->maxFreqZoom = stored->maxFreqZoom();
    record->uiFreqSpanHz = from_fb(*stored->uiFreqSpanHz());
    record->uiTimeSpanSec = from_fb(*stored->uiTimeSpanSec());
    record->status = stored->status()->str();
    // These texts may be absent, unlike the status above, which is read without a null check.
    record->tmmHash = text_of(stored->tmmHash());
    record->iqmHash = text_of(stored->iqmHash());
    record->version = text_of(stored->version());
    // A buffer without a uuid gets one from the generator at each read, so it is not a stable
    // identity until the record is written back.
    record->uuid = stored->uuid() != nullptr ? stored->uuid()->str() : generate_uuid();
    if (const auto* settings = stored->frontEndSettings()) {
        for (const auto* setting : *settings) {
            FrontEndSetting entry{from_fb(*setting->timeSec()), from_fb(*setting->freqHz()), {}};
            for (const auto* channel : *setting->channelsHz()) entry.channelsHz.push_back(from_fb(*channel));
            record->frontEndSettings.push_back(std::move(entry));
        }
    }
    return record;
}

bool write_collection_details(const std::string& directory, const std::shared_ptr<TMCMetadata>& record,
                              std::shared_ptr<spdlog::logger> logger, bool encrypt) {
    auto& log = sink_of(logger);
    const std::string path = tmc_path_mkdirs(directory, record->basename);
    flatbuffers::FlatBufferBuilder builder(1024);
    record->to_flatbuffer(builder);
    // Points into the builder, which must live until the file is written when encryption is off.
    const std::span<const std::uint8_t> clear(builder.GetBufferPointer(), builder.GetSize());
    std::vector<std::uint8_t> enciphered;
    // Encryption happens before the file is touched, so a failure here leaves the previous details
    // file as it was, though the directory may already have been created.
    if (encrypt && !aes256_cbc_encrypt(clear, record->encryption_key, record->encryption_iv, enciphered, logger))
        return false;
    const std::span<const std::uint8_t> content = encrypt ? std::span<const std::uint8_t>(enciphered) : clear;

    log.info("Writing collection details to {}", path);
    const AtomicWriteResult result = write_file_atomically(path, content);
    if (result.ok()) return true;
    log.error("Unable to write collection details {}: {}", path, result.message());
    return false;
}

std::shared_ptr<TelCollection> read_collection_details(const std::string& path, std::shared_ptr<spdlog::logger> logger,
                                                       const Bytes32* key, const Bytes16* iv) {
    auto& log = sink_of(logger);
    log.debug("This is loading a TMCMetadata file and filling in the blanks");
    // The comparison is true when exactly one of the two pointers is null. Both null means the
    // file is read as clear bytes.
    if ((key == nullptr) != (iv == nullptr)) {
        log.warn("Cannot read {}: a key needs its IV and an IV its key", path);
        return nullptr;
    }
    const auto bytes = read_whole_file(path, log);
    if (!bytes) return nullptr;

    std::vector<std::uint8_t> deciphered;
    // Views either the file bytes or the decrypted ones; both vectors are declared at function
    // level so that the view stays valid through parsing.
    std::span<const std::uint8_t> clear(*bytes);
    if (key != nullptr) {
        if (!aes256_cbc_decrypt(*bytes, *key, *iv, deciphered, logger)) return nullptr;
        clear = deciphered;
    }
    auto record = TMCMetadata::from_flatbuffer(clear, logger);
    if (!record) {
        log.warn("Failed to parse TMCMetadata from {}", path);
        return nullptr;
    }
    // Keeps the key with the record so that a later encrypted write or checkpoint uses the same
    // one.
    if (key != nullptr) {
        record->encryption_key = *key;
        record->encryption_iv = *iv;
    }
    return std::make_shared<TelCollection>(record);
}

}  // namespace telmora
