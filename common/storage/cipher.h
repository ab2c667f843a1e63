#pragma once
// AES-256-CBC with PKCS#7 padding over whole buffers, and random collection keys.
// Key and IV bytes are secret: nothing here writes them to a log or an error text.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/storage/hex.h"

namespace telmora {

// The cipher takes a buffer in one step with a signed 32-bit length; the ciphertext is
// up to 16 bytes longer, so plaintexts above this size are refused.
inline constexpr std::size_t kMaxCipherPlaintextBytes = 0x7fffffff - 16;

// On success `out` holds exactly the ciphertext (16 * (n / 16 + 1) bytes). On failure
// the cause is logged at error level and `out` must not be used.
bool aes256_cbc_encrypt(std::span<const std::uint8_t> plaintext, const Bytes32& key, const Bytes16& iv,
                        std::vector<std::uint8_t>& out, std::shared_ptr<spdlog::logger> logger);

// On success `out` holds exactly the plaintext. A wrong key usually fails the padding
// check; failures are logged at debug level and `out` must not be used.
bool aes256_cbc_decrypt(std::span<const std::uint8_t> ciphertext, const Bytes32& key, const Bytes16& iv,
                        std::vector<std::uint8_t>& out, std::shared_ptr<spdlog::logger> logger);

// Fills both from the cryptographic random generator; false (and a line on standard
// error) when the generator fails.
bool generate_key_and_iv(Bytes32& key, Bytes16& iv);

// Every pending error text of this thread's cipher-library error queue, which it empties.
std::string openssl_error_text();

}  // namespace telmora
