/*
 * Hashes a text with OpenSSL's one-shot digest call and spells the resulting bytes out as
 * hexadecimal digits.
 */
#include "client/frontend/md5_hex.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace telmora {

std::string md5_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, so byte 0x3f becomes '3' and then 'f'.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace telmora
