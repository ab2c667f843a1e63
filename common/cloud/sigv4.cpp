/*
 * Computes the Signature Version 4 of an HTTP request and stores it in the authorization header.
 * sign first sets the headers to be covered, then canonical_request flattens the request,
 * string_to_sign combines its hash with time and scope, and signing_key derives the key for the
 * final HMAC. The headers must be complete before canonical_request runs, because it and
 * signed_header_names both read them as they stand, through sorted_headers. A signer holds just
 * its region and service, so one object can serve requests with different credentials.
 */
#include "common/cloud/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace telmora::cloud {

namespace {

const char* const kAlgorithm = "AWS4-HMAC-SHA256";

// A space is written when the next visible character arrives, so trailing blanks vanish, and
// leading ones are ignored while out is empty. Two blanks, "a", a tab, a blank, "b" and a blank
// become "a b".
std::string trim_and_collapse(const std::string& value) {
    std::string out;
    bool in_space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            in_space = !out.empty();
            continue;
        }
        if (in_space) out.push_back(' ');
        in_space = false;
        out.push_back(c);
    }
    return out;
}

// Both the header block and the list of signed names come from here, which keeps their order
// identical. The stable sort leaves headers of the same name in the order they were added.
std::vector<std::pair<std::string, std::string>> sorted_headers(const HttpRequest& request) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        headers.emplace_back(std::move(lower), trim_and_collapse(value));
    }
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return headers;
}

}  // namespace

std::string to_hex(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading the bytes as unsigned keeps the shift result between 0 and 15; 0xAF gives 'a' and
    // then 'f'.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest throws, so that no request goes out with a meaningless hash.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return to_hex(std::string(reinterpret_cast<char*>(digest), length));
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    // The length is passed explicitly because the raw MAC may contain zero bytes, which would
    // otherwise end the string early.
    return std::string(reinterpret_cast<char*>(mac), length);
}

std::string amz_date(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // gmtime_r fills a local buffer, so concurrent signings do not share the result, and it gives
    // UTC whatever the local time zone.
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) throw std::runtime_error("Cannot convert the signing time to UTC");
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

SigV4Signer::SigV4Signer(std::string region, std::string service)
    : region_(std::move(region)), service_(std::move(service)) {}

std::string SigV4Signer::scope(const std::string& date_stamp) const {
    return fmt::format("{}/{}/{}/aws4_request", date_stamp, region_, service_);
}

std::string SigV4Signer::signed_header_names(const HttpRequest& request) const {
    std::string names;
    for (const auto& [name, value] : sorted_headers(request)) {
        if (!names.empty()) names.push_back(';');
        names += name;
    }
    return names;
}

std::string SigV4Signer::canonical_request(const HttpRequest& request, const std::string& payload_hash) const {
    // For services other than "s3" the path is encoded once more for the signature alone;
    // request.path itself stays unchanged.
    const std::string uri = service_ == "s3" ? request.path : uri_encode(request.path, true);
    std::string headers;
    // Every header line ends in a newline and the format adds another, which produces the empty
    // line the canonical form requires before the signed names.
    for (const auto& [name, value] : sorted_headers(request)) headers += name + ":" + value + "\n";
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, uri.empty() ? "/" : uri,
                       request.canonical_query(), headers, signed_header_names(request), payload_hash);
}

std::string SigV4Signer::string_to_sign(const std::string& canonical, const std::string& amz_date_text) const {
    // The scope's date is cut from the timestamp itself: "20150830T123600Z" gives "20150830", so
    // the two cannot disagree around midnight.
    return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date_text, scope(amz_date_text.substr(0, 8)),
                       sha256_hex(canonical));
}

std::string SigV4Signer::signing_key(const std::string& secret, const std::string& date_stamp) const {
    // Each result is the raw key of the next step, which ties the final key to one day, region and
    // service. Hex text or another order would give a different key.
    const std::string date_key = hmac_sha256("AWS4" + secret, date_stamp);
    const std::string region_key = hmac_sha256(date_key, region_);
    const std::string service_key = hmac_sha256(region_key, service_);
    return hmac_sha256(service_key, "aws4_request");
}

void SigV4Signer::sign(HttpRequest& request, const AwsCredentials& credentials,
                       std::chrono::system_clock::time_point now, PayloadSigning payload) const {
    // The time is formatted once, so header, scope and key use the same instant.
    const std::string date_text = amz_date(now);
    const std::string date_stamp = date_text.substr(0, 8);

    // A retried request is signed afresh: drop what an earlier signing added.
    std::erase_if(request.headers, [](const auto& header) { return header.first == "authorization"; });
    request.set_header("host", request.host());
    request.set_header("x-amz-date", date_text);
    // Added before the canonical request is built, so that the signature covers the token.
    if (!credentials.session_token.empty()) request.set_header("x-amz-security-token", credentials.session_token);

    const std::string payload_hash =
        payload == PayloadSigning::Unsigned ? "UNSIGNED-PAYLOAD" : sha256_hex(request.body);
    // This too has to precede the canonical request, or the header would be sent without being
    // signed.
    if (service_ == "s3") request.set_header("x-amz-content-sha256", payload_hash);

    const std::string canonical = canonical_request(request, payload_hash);
    const std::string to_sign = string_to_sign(canonical, date_text);
    const std::string signature = to_hex(hmac_sha256(signing_key(credentials.secret_access_key, date_stamp), to_sign));
    // Set last, so the signature does not cover its own header. No header was added since
    // canonical_request ran, so the names listed here are the ones that were signed.
    request.set_header("authorization",
                       fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                   credentials.access_key_id, scope(date_stamp),
                                   signed_header_names(request), signature));
}

}  // namespace telmora::cloud
