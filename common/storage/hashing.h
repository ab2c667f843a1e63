#pragma once
// BLAKE3 and MD5 digests of buffers and files.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <blake3.h>

#include "common/storage/hex.h"

namespace telmora {

// Unkeyed BLAKE3 with the default 32-byte output.
void blake3_hash(const std::uint8_t* data, std::size_t size, Bytes32& out);
std::string blake3_hex(const std::uint8_t* data, std::size_t size);

// 0 when the digests are equal, 1 otherwise.
int hash_differs(const Bytes32& a, const Bytes32& b);

// MD5 of a buffer. False when the digest library fails.
bool md5_hash(const std::uint8_t* data, std::size_t size, Bytes16& out);

// Digests of a file, streamed through one 1 MiB buffer. `limit` 0 hashes the whole
// file, otherwise at most `limit` bytes from the start. `progress`, when given,
// receives the file position as a percentage of the file size after each read.
// Empty text when the file cannot be opened or a read fails: a partial digest is
// never returned. Throws NotARegularFile for anything but a regular file at the path.
std::string blake3_file_hex(const std::string& path, double* progress = nullptr, std::uint64_t limit = 0);
std::string md5_file_hex(const std::string& path, double* progress = nullptr, std::uint64_t limit = 0);
// As above, for a progress value that another thread reads while the digest runs.
std::string md5_file_hex(const std::string& path, std::atomic<double>* progress, std::uint64_t limit = 0);

// Running BLAKE3 digest; reading the digest does not end it, so more bytes may follow.
class Blake3Hasher {
public:
    Blake3Hasher() { reset(); }
    void reset() { blake3_hasher_init(&state_); }
    void update(const void* data, std::size_t size) { blake3_hasher_update(&state_, data, size); }
    Bytes32 digest() const;
    std::string hex() const { return bytes32_to_hex(digest()); }

private:
    blake3_hasher state_;
};

}  // namespace telmora
