/*
 * Computes BLAKE3 and MD5 digests of memory buffers directly, and of files through one template
 * that both algorithms share. The template opens the file, reads it chunk by chunk, reports
 * progress and feeds a digest object offering update and finish; Blake3Digest and Md5Digest adapt
 * the two libraries to that shape. A failure at any step gives empty text, so callers must test
 * for an empty result before comparing digests.
 */
#include "common/storage/hashing.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "common/regular_file.h"

namespace telmora {

namespace {

constexpr std::size_t kFileChunkBytes = 1 << 20;

// Allocated on the heap by the file loop, since a buffer this large could exhaust a thread's
// stack.
struct alignas(32) FileChunk {
    std::uint8_t bytes[kFileChunkBytes];
};

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// The hasher reports no errors, so update returns true merely to match Md5Digest.
class Blake3Digest {
public:
    bool update(const std::uint8_t* data, std::size_t size) {
        hasher_.update(data, size);
        return true;
    }
    std::string finish() { return hasher_.hex(); }

private:
    Blake3Hasher hasher_;
};

// ok_ is sticky: once setup or an update fails, later updates do nothing and finish returns empty
// text. finish finalizes the context, so it is called once, after the last update.
class Md5Digest {
public:
    Md5Digest() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_MD_CTX_reset(context_.get()) == 1 &&
              EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) == 1;
    }
    bool update(const std::uint8_t* data, std::size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
        return ok_;
    }
    std::string finish() {
        Bytes16 digest{};
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
            return {};
        return bytes16_to_hex(digest);
    }

private:
    MdContext context_;
    bool ok_ = false;
};

template <typename Digest, typename Progress>
std::string file_digest_hex(const std::string& path, Progress* progress, std::uint64_t limit) {
    const UniqueFile file = open_regular_file(path);
    if (!file) return {};
    struct stat status {};
    if (::fstat(fileno(file.get()), &status) != 0) return {};
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    auto chunk = std::make_unique<FileChunk>();
    Digest digest;
    std::uint64_t consumed = 0;
    do {
        std::size_t wanted = kFileChunkBytes;
        // Shortens the last read to what the limit still allows. With a limit of 1500000, the
        // first read asks for 1048576 bytes and the second for 451424.
        if (limit != 0 && limit - consumed <= kFileChunkBytes) wanted = static_cast<std::size_t>(limit - consumed);
        const std::size_t got = std::fread(chunk->bytes, 1, wanted, file.get());
        // A short read is either the end of the file or an error; only the end is acceptable.
        if (got < wanted && std::ferror(file.get())) return {};
        // An unlimited run ends here, on the read that finds nothing left. An empty file arrives
        // here at once and yields the digest of no bytes.
        if (got == 0) break;
        if (progress != nullptr && file_size > 0) {
            const auto position = std::ftell(file.get());
            // The percentage is of the whole file even under a limit: 1 MiB of a 4 MiB file ends
            // at 25. An empty file is excluded above to avoid dividing by zero.
            if (position >= 0) *progress = static_cast<double>(position) * 100.0 / static_cast<double>(file_size);
        }
        if (!digest.update(chunk->bytes, got)) return {};
        consumed += got;
    } while (limit == 0 || consumed < limit);
    return digest.finish();
}

}  // namespace

void blake3_hash(const std::uint8_t* data, std::size_t size, Bytes32& out) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, size);
    blake3_hasher_finalize(&hasher, out.data(), out.size());
}

std::string blake3_hex(const std::uint8_t* data, std::size_t size) {
    Bytes32 digest{};
    blake3_hash(data, size, digest);
    return bytes32_to_hex(digest);
}

int hash_differs(const Bytes32& a, const Bytes32& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return 1;
    return 0;
}

bool md5_hash(const std::uint8_t* data, std::size_t size, Bytes16& out) {
    unsigned int length = 0;
    return EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr) == 1 && length == out.size();
}

std::string blake3_file_hex(const std::string& path, double* progress, std::uint64_t limit) {
    return file_digest_hex<Blake3Digest>(path, progress, limit);
}

std::string md5_file_hex(const std::string& path, double* progress, std::uint64_t limit) {
    return file_digest_hex<Md5Digest>(path, progress, limit);
}

std::string md5_file_hex(const std::string& path, std::atomic<double>* progress, std::uint64_t limit) {
    return file_digest_hex<Md5Digest>(path, progress, limit);
}

Bytes32 Blake3Hasher::digest() const {
    Bytes32 out{};
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
}

}  // namespace telmora
