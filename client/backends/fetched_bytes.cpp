/*
 * Compares tile bytes with their recorded BLAKE3 digest and erases rejected buffers through
 * OPENSSL_cleanse, which is not optimised away as a plain memset before release may be.
 */
#include "client/backends/fetched_bytes.h"

#include <openssl/crypto.h>

namespace telmora {

void wipe(std::vector<std::uint8_t>& bytes) {
    // Must come before clear, after which size() is zero and the old bytes would stay in the
    // buffer.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

bool tile_hash_matches(std::vector<std::uint8_t>& bytes, const Bytes32& expected, spdlog::logger& logger,
                       std::string_view call, const std::string& collection_id, const std::string& key_text) {
    Bytes32 digest{};
    blake3_hash(bytes.data(), bytes.size(), digest);
    if (hash_differs(digest, expected) == 0) return true;
    logger.debug("{}: hash mismatch for {} {}", call, collection_id, key_text);
    logger.error("{}: hash mismatch for {}", call, collection_id);
    wipe(bytes);
    return false;
}

}  // namespace telmora
