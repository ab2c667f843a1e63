/*
 * Stores and restores one job's checkpoint as an encrypted FlatBuffers buffer, using the key and
 * IV carried by the record. Saving encrypts, creates the directory, then replaces the file;
 * loading runs the reverse path and verifies the result before handing out a pointer into the
 * caller's buffer. An undecipherable file throws, while a missing or malformed one gives null, so
 * a caller can tell the two apart.
 */
#include "common/storage/checkpoint_file.h"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/storage/atomic_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_files.h"
#include "common/storage/whole_file.h"

namespace telmora {

namespace {

spdlog::logger& sink_of(const std::shared_ptr<spdlog::logger>& logger) {
    return logger ? *logger : *spdlog::default_logger_raw();
}

}  // namespace

void save_checkpoint(const std::string& directory, const std::shared_ptr<TMCMetadata>& record,
                     const flatbuffers::FlatBufferBuilder& builder, std::shared_ptr<spdlog::logger> logger) {
    // A view of the builder's own memory: the builder must already be finished, and must stay
    // untouched until encryption is done.
    const std::span<const std::uint8_t> clear(builder.GetBufferPointer(), builder.GetSize());
    std::vector<std::uint8_t> enciphered;
    if (!aes256_cbc_encrypt(clear, record->encryption_key, record->encryption_iv, enciphered, logger))
        throw std::runtime_error("Failed to encrypt checkpoint");

    const std::string path = chk_path_mkdirs(directory, record->basename);
    const AtomicWriteResult result = write_file_atomically(path, enciphered);
    if (!result.ok())
        throw std::runtime_error(fmt::format("Failed to write checkpoint file {}: {}", path, result.message()));
}

const fb::Checkpoint* load_checkpoint(const std::string& directory, const std::shared_ptr<TMCMetadata>& record,
                                      std::vector<std::uint8_t>& buffer, std::shared_ptr<spdlog::logger> logger) {
    auto& log = sink_of(logger);
    const std::string path = chk_path(directory, record->basename);
    if (!std::filesystem::exists(path)) {
        log.warn("Checkpoint file {} does not exist", path);
        return nullptr;
    }
    const auto bytes = read_whole_file(path, log);
    if (!bytes) return nullptr;

    log.trace("Deciphering checkpoint file {}", path);
    if (!aes256_cbc_decrypt(*bytes, record->encryption_key, record->encryption_iv, buffer, logger))
        throw std::runtime_error("Failed to decrypt checkpoint file");

    // Generated accessors follow stored offsets without bounds checks, so verification must come
    // before any field is read. It also catches a wrong key whose output happens to pass the
    // padding check; that case returns null instead of throwing.
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    if (!fb::VerifyCheckpointBuffer(verifier)) {
        log.warn("Failed to verify checkpoint file {}", path);
        return nullptr;
    }
    return fb::GetCheckpoint(buffer.data());
}

// Both 1 and 2 count as written in clear; 0, other values and a null table do not.
bool tmc_in_clear(const fb::FinalizeCheckpoint* finalize) {
    return finalize != nullptr && (finalize->tmcInClear() == 1 || finalize->tmcInClear() == 2);
}

}  // namespace telmora
