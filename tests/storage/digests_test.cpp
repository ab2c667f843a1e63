// Hex texts, BLAKE3/MD5 digests of buffers and files, and the AES-256-CBC envelope.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "common/storage/cipher.h"
#include "common/storage/hashing.h"
#include "common/storage/hex.h"
#include "tests/storage/storage_fixtures.h"

namespace telmora {
namespace {

using storage_test::CapturingLogger;
using storage_test::ScratchDir;

// Checks the hex conversions, the BLAKE3 and MD5 digests and the AES-256-CBC functions against
// fixed texts, by round trips, and against the b3sum and md5sum tools, which must be installed.
// File digests are taken of patterned bytes written to a scratch folder that belongs to one test.
// The cipher tests share the constant kKey and kIv, and every failure is expected as a false
// result or an empty text, not as an exception. Counting bytes serve as hex input and as a marker
// that shows whether a failed conversion wrote to its output.
Bytes32 counting_bytes32(std::uint8_t first) {
    Bytes32 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TEST(Hex, PrintsLowerCaseDigitsFirstByteFirst) {
    Bytes16 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(bytes16_to_hex(bytes), "000102030405060708090a0b0c0d0e0f");
    // A byte above 0x7f must still print as two digits, without sign extension.
    bytes.fill(0xAB);
    std::string abab;
    for (int i = 0; i < 16; ++i) abab += "ab";
    EXPECT_EQ(bytes16_to_hex(bytes), abab);
}

TEST(Hex, RoundTripsAndAcceptsEitherCase) {
    // Counting from 0xF0 wraps after sixteen bytes, giving f0 to ff and then 00 to 0f, so the text
    // has both letters and leading zeros.
    const Bytes32 original = counting_bytes32(0xF0);
    const std::string text = bytes32_to_hex(original);
    ASSERT_EQ(text.size(), 64u);
    Bytes32 lower{}, upper{};
    ASSERT_TRUE(hex_to_bytes32(text, lower));
    std::string upper_text = text;
    for (auto& c : upper_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(hex_to_bytes32(upper_text, upper));
    EXPECT_EQ(lower, original);
    EXPECT_EQ(upper, original);

    Bytes16 iv{};
    ASSERT_TRUE(hex_to_bytes16("00ff10ef7f80a5c3" "0123456789abcdef", iv));
    EXPECT_EQ(bytes16_to_hex(iv), "00ff10ef7f80a5c30123456789abcdef");
}

struct HexRejectCase {
    const char* name;
    friend void PrintTo(const HexRejectCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
};

class HexRejects : public ::testing::TestWithParam<HexRejectCase> {};

TEST_P(HexRejects, LeavesTheOutputUntouched) {
    // The output starts with known bytes, so even a partial write shows. With LastDigitNotHex the
    // fault comes after 31 good bytes, which means the converter must not store bytes in the
    // output before the whole text has passed.
    const Bytes32 before = counting_bytes32(7);
    Bytes32 out = before;
    EXPECT_FALSE(hex_to_bytes32(GetParam().text, out));
    EXPECT_EQ(out, before);
}

// Apart from the empty text, the rejected texts are built from this valid one. Only OneShort and
// OneLong change its length; the others keep 64 characters, so the digit check has to catch them.
const std::string kValid64 = bytes32_to_hex(counting_bytes32(0x30));

// InnerSpace and SignedByte matter because number parsers such as strtoul skip leading blanks and
// accept a sign, so a converter built on them would take these texts.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexRejects,
    ::testing::Values(HexRejectCase{"Empty", ""}, HexRejectCase{"OneShort", kValid64.substr(0, 63)},
                      HexRejectCase{"OneLong", kValid64 + "0"},
                      HexRejectCase{"LastDigitNotHex", kValid64.substr(0, 63) + "g"},
                      HexRejectCase{"FirstDigitNotHex", "z" + kValid64.substr(1)},
                      HexRejectCase{"InnerSpace", kValid64.substr(0, 10) + " " + kValid64.substr(11)},
                      HexRejectCase{"SignedByte", "-1" + kValid64.substr(2)},
                      HexRejectCase{"Prefixed", "0x" + kValid64.substr(2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Blake3, KnownDigestsAndComparison) {
    // A null pointer with length zero counts as the empty input and has a digest of its own.
    EXPECT_EQ(blake3_hex(nullptr, 0), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    const std::string abc = "abc";
    EXPECT_EQ(blake3_hex(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

    Bytes32 a{}, b{};
    blake3_hash(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size(), a);
    b = a;
    EXPECT_EQ(hash_differs(a, b), 0);
    // Only the lowest bit of the last byte changes, so the comparison has to reach the end of the
    // array; the result is exactly 1, not a signed ordering.
    b[31] ^= 1;
    EXPECT_EQ(hash_differs(a, b), 1);

    // A running hasher gives the same digest whatever the split, and reading it does not end it.
    const auto bytes = storage_test::pattern_bytes(5000);
    Blake3Hasher running;
    // The split at 1234 falls inside the second 1024-byte chunk of BLAKE3, so the hasher has to
    // carry a partly filled chunk into the next update.
    running.update(bytes.data(), 1234);
    (void)running.hex();
    running.update(bytes.data() + 1234, bytes.size() - 1234);
    EXPECT_EQ(running.hex(), blake3_hex(bytes.data(), bytes.size()));
}

struct FileDigestCase {
    const char* name;
    friend void PrintTo(const FileDigestCase& c, std::ostream* os) { *os << c.name; }
    std::size_t file_bytes;
    // Number of leading bytes to cover; 0 means the whole file.
    std::uint64_t limit;
};

class Blake3File : public ::testing::TestWithParam<FileDigestCase> {};

TEST_P(Blake3File, MatchesB3sumOfTheCoveredBytes) {
    const auto& c = GetParam();
    ScratchDir dir;
    const auto bytes = storage_test::pattern_bytes(c.file_bytes, 3);
    const std::string path = dir.file("data.bin");
    test::write_file_bytes(path, bytes);
    // A limit beyond the end covers just the file: 1000 bytes with a limit of 5000 gives 1000,
    // with a limit of 100 gives 100.
    const std::size_t covered = c.limit == 0 ? bytes.size() : std::min<std::size_t>(bytes.size(), c.limit);
    const std::string expected_path = dir.file("expected.bin");
    // The covered bytes go into a file of their own, so that b3sum can digest exactly the part
    // that the limit allows.
    test::write_file_bytes(expected_path, {bytes.begin(), bytes.begin() + static_cast<long>(covered)});
    const std::string expected = storage_test::first_word_of("b3sum --no-names '" + expected_path + "'");
    // If b3sum cannot run, its output is empty, and blake3_file_hex also returns an empty text on
    // failure; without this check two failures would compare as equal.
    ASSERT_EQ(expected.size(), 64u);

    // Starts outside the 0 to 100 range, so a final 100 must have been written by the call.
    double progress = -1;
    EXPECT_EQ(blake3_file_hex(path, &progress, c.limit), expected);
    if (c.limit == 0 && c.file_bytes > 0) {
        EXPECT_DOUBLE_EQ(progress, 100.0);
    }
}

constexpr std::size_t kMiB = 1 << 20;

// The larger sizes sit around multiples of 1 MiB: 2 * kMiB + 17 leaves a tail of 17 bytes, and a
// limit of kMiB + 3 stops three bytes into the second MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, Blake3File,
                         ::testing::Values(FileDigestCase{"Empty", 0, 0}, FileDigestCase{"Small", 1000, 0},
                                           FileDigestCase{"LimitInsideFile", 1000, 100},
                                           FileDigestCase{"LimitBeyondFile", 1000, 5000},
                                           FileDigestCase{"SeveralChunks", 2 * kMiB + 17, 0},
                                           FileDigestCase{"LimitOfOneChunk", kMiB + 5, kMiB},
                                           FileDigestCase{"LimitInSecondChunk", 2 * kMiB, kMiB + 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty text stands for failure, whereas an empty file gives a real digest, so callers can tell
// the two apart.
TEST(FileDigests, MissingFileAndReadErrorGiveNoDigest) {
    EXPECT_EQ(blake3_file_hex("/nonexistent/telmora/file.bin"), "");
    EXPECT_EQ(md5_file_hex("/nonexistent/telmora/file.bin"), "");
    // Reading this file from offset 0 fails with an I/O error: no digest of "what was read so far".
    EXPECT_EQ(blake3_file_hex("/proc/self/mem"), "");
    EXPECT_EQ(md5_file_hex("/proc/self/mem"), "");
}

TEST(FileDigests, Md5MatchesMd5sum) {
    ScratchDir dir;
    const std::string path = dir.file("raw.bin");
    test::write_file_bytes(path, storage_test::pattern_bytes(kMiB + 333, 9));
    EXPECT_EQ(md5_file_hex(path), storage_test::first_word_of("md5sum '" + path + "'"));
    const std::string empty = dir.file("empty.bin");
    test::write_file_bytes(empty, {});
    EXPECT_EQ(md5_file_hex(empty), "d41d8cd98f00b204e9800998ecf8427e");
}

// FIPS-197 / SP 800-38A key and IV: the first ciphertext block is the published one.
const Bytes32 kKey = [] {
    Bytes32 key{};
    hex_to_bytes32("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", key);
    return key;
}();
const Bytes16 kIv = [] {
    Bytes16 iv{};
    hex_to_bytes16("000102030405060708090a0b0c0d0e0f", iv);
    return iv;
}();

TEST(Cipher, MatchesPublishedVector) {
    Bytes16 block{};
    hex_to_bytes16("6bc1bee22e409f96e93d7e117393172a", block);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(aes256_cbc_encrypt(block, kKey, kIv, out, nullptr));
    // Padding adds a full block when the input already fills one, so 16 bytes become 32. Only the
    // first block is compared, as the second holds nothing but padding.
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(bytes_to_hex(out.data(), 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
}

struct PaddingCase {
    const char* name;
    friend void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }
    std::size_t plain_bytes;
    // Always the next multiple of 16 above the plain length, (plain / 16 + 1) * 16: 15 gives 16,
    // 16 gives 32, and 1000 gives 1008.
    std::size_t cipher_bytes;
};

class CipherPadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(CipherPadding, GrowsToTheNextBlockAndRoundTrips) {
    const auto plain = storage_test::pattern_bytes(GetParam().plain_bytes, 5);
    std::vector<std::uint8_t> cipher, back;
    ASSERT_TRUE(aes256_cbc_encrypt(plain, kKey, kIv, cipher, nullptr));
    EXPECT_EQ(cipher.size(), GetParam().cipher_bytes);
    ASSERT_TRUE(aes256_cbc_decrypt(cipher, kKey, kIv, back, nullptr));
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CipherPadding,
                         ::testing::Values(PaddingCase{"Empty", 0, 16}, PaddingCase{"OneShort", 15, 16},
                                           PaddingCase{"OneBlock", 16, 32}, PaddingCase{"OneOver", 17, 32},
                                           PaddingCase{"Larger", 1000, 1008}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cipher, WrongKeyAndBadLengthFailWithoutRevealingTheKey) {
    const auto plain = storage_test::pattern_bytes(100, 11);
    std::vector<std::uint8_t> cipher, back;
    ASSERT_TRUE(aes256_cbc_encrypt(plain, kKey, kIv, cipher, nullptr));

    Bytes32 wrong = kKey;
    // The altered key garbles the decrypted padding, which is why the error appears in the
    // finalizing step. Key, IV and data are fixed, so the outcome is the same on every run.
    wrong[0] ^= 0x5a;
    CapturingLogger log;
    EXPECT_FALSE(aes256_cbc_decrypt(cipher, wrong, kIv, back, log.logger()));
    EXPECT_TRUE(log.contains("debug Error finalizing decryption: 0 - ")) << log.text();

    const std::vector<std::uint8_t> seventeen(17, 1);
    EXPECT_FALSE(aes256_cbc_decrypt(seventeen, kKey, kIv, back, log.logger()));
    // Even an empty plaintext enciphers to one block of 16 bytes, so an empty ciphertext cannot be
    // valid.
    EXPECT_FALSE(aes256_cbc_decrypt({}, kKey, kIv, back, log.logger()));

    // The captured log includes debug and trace lines, so the search covers everything the failed
    // calls logged.
    for (const auto& secret : {bytes32_to_hex(kKey), bytes32_to_hex(wrong), bytes16_to_hex(kIv)})
        EXPECT_FALSE(log.contains(secret));
}

TEST(Cipher, RefusesBuffersBeyondTheLengthLimit) {
    // The refusal happens before a byte is touched, so a short buffer stands in for a huge one.
    std::vector<std::uint8_t> small(16), out;
    CapturingLogger log;
    // The span merely claims this length over 16 real bytes; reading past them would be undefined,
    // so the length check must come first.
    const std::span<const std::uint8_t> huge(small.data(), kMaxCipherPlaintextBytes + 1);
    EXPECT_FALSE(aes256_cbc_encrypt(huge, kKey, kIv, out, log.logger()));
    EXPECT_TRUE(log.contains("error Cannot encrypt")) << log.text();
    // INT_MAX is widened to size_t before the addition, since adding 16 to it as an int would
    // overflow.
    const std::span<const std::uint8_t> huge_cipher(small.data(), std::size_t{INT_MAX} + 16);
    EXPECT_FALSE(aes256_cbc_decrypt(huge_cipher, kKey, kIv, out, log.logger()));
}

TEST(Cipher, GeneratesFreshKeysAndIvs) {
    Bytes32 key_a{}, key_b{};
    Bytes16 iv_a{}, iv_b{};
    ASSERT_TRUE(generate_key_and_iv(key_a, iv_a));
    ASSERT_TRUE(generate_key_and_iv(key_b, iv_b));
    EXPECT_NE(key_a, key_b);
    EXPECT_NE(iv_a, iv_b);
    // Two different keys could still include one left at its initial zeros, so the first is
    // checked separately.
    EXPECT_NE(key_a, Bytes32{});
}

}  // namespace
}  // namespace telmora
