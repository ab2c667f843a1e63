/*
 * Encrypts and decrypts whole buffers through the OpenSSL EVP interface and draws random keys and
 * IVs. Both directions follow the same steps: check the size, enlarge the output, run init, update
 * and final, then trim the output to the bytes produced. Decryption failures also drain the
 * thread's OpenSSL error queue into the log text.
 */
#include "common/storage/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <iostream>

#include <spdlog/spdlog.h>

namespace telmora {

namespace {

// Lets unique_ptr release the context on every early return as well as on success.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

spdlog::logger& sink_of(const std::shared_ptr<spdlog::logger>& logger) {
    return logger ? *logger : *spdlog::default_logger_raw();
}

}  // namespace

bool aes256_cbc_encrypt(std::span<const std::uint8_t> plaintext, const Bytes32& key, const Bytes16& iv,
                        std::vector<std::uint8_t>& out, std::shared_ptr<spdlog::logger> logger) {
    auto& log = sink_of(logger);
    // The bound keeps both lengths within a signed int: the largest accepted plaintext, 2147483631
    // bytes, plus 16 is exactly 2147483647. Without it the cast to int below could change the
    // length.
    if (plaintext.size() > kMaxCipherPlaintextBytes) {
        log.error("Cannot encrypt {} bytes: the limit is {} bytes", plaintext.size(), kMaxCipherPlaintextBytes);
        return false;
    }
    // Padding adds 1 to 16 bytes, so this is room enough for any input. For 20 bytes, 36 are
    // reserved, update writes 16, final writes 16, and the last resize leaves 32.
    out.resize(plaintext.size() + 16);
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        log.error("Error creating encryption context");
        return false;
    }
    int result = EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    if (result != 1) {
        log.error("Error initializing encryption: {}", result);
        return false;
    }
    int written = 0;
    result = EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(),
                               static_cast<int>(plaintext.size()));
    if (result != 1) {
        log.error("Error during encryption: {}", result);
        return false;
    }
    int final_written = 0;
    result = EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_written);
    if (result != 1) {
        log.error("Error finalizing encryption: {}", result);
        return false;
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return true;
}

bool aes256_cbc_decrypt(std::span<const std::uint8_t> ciphertext, const Bytes32& key, const Bytes16& iv,
                        std::vector<std::uint8_t>& out, std::shared_ptr<spdlog::logger> logger) {
    auto& log = sink_of(logger);
    // The extra 16 admits the padding of a plaintext of the largest permitted size.
    if (ciphertext.size() > kMaxCipherPlaintextBytes + 16) {
        log.debug("Cannot decrypt {} bytes: the limit is {} bytes", ciphertext.size(), kMaxCipherPlaintextBytes + 16);
        return false;
    }
    out.resize(ciphertext.size());
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        // The error text is built even when debug logging is off, because it is an ordinary
        // function argument; the queue is therefore emptied either way.
        log.debug("Error creating encryption context: {}", openssl_error_text());
        return false;
    }
    int result = EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    if (result != 1) {
        log.debug("Error initializing decryption: {}: {}", result, openssl_error_text());
        return false;
    }
    int written = 0;
    result = EVP_DecryptUpdate(context.get(), out.data(), &written, ciphertext.data(),
                               static_cast<int>(ciphertext.size()));
    if (result != 1) {
        log.debug("Error during decryption: {} - {}", result, openssl_error_text());
        return false;
    }
    // Decryption holds back the last block for the padding check; room for it is always
    // left because the output is as long as the ciphertext.
    int final_written = 0;
    // An empty ciphertext, or one whose length is not a multiple of 16, fails here, as does bad
    // padding. For the 32 bytes made from a 20-byte plaintext, update writes 16 and this call
    // writes the remaining 4.
    result = EVP_DecryptFinal_ex(context.get(), out.data() + written, &final_written);
    if (result != 1) {
        log.debug("Error finalizing decryption: {} - {}", result, openssl_error_text());
        return false;
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return true;
}

// The key is filled first, so when the IV step fails the key has already been overwritten; on
// false, use neither.
bool generate_key_and_iv(Bytes32& key, Bytes16& iv) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        std::cerr << "Error generating key" << std::endl;
        return false;
    }
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        std::cerr << "Error generating IV" << std::endl;
        return false;
    }
    return true;
}

std::string openssl_error_text() {
    std::string text;
    // Each call removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop. Entries are joined without a separator, and the result is empty when nothing was
    // pending.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += buffer;
    }
    return text;
}

}  // namespace telmora
