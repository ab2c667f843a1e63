/*
 * Reads, inspects and writes single objects through a ServiceClient. Each operation first gets its
 * request from object_request, which rejects empty names, then adds its own headers, sends it and
 * copies the wanted response headers into a result. Argument errors are returned before anything
 * is sent, and errors from sending are passed on unchanged.
 */
#include "common/cloud/s3_client.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace telmora::cloud {

namespace {

// An absent header and an empty one look the same to the callers.
std::string header_or_empty(const HttpResponse& response, const std::string& name) {
    const auto* value = response.header(name);
    return value ? *value : std::string();
}

CloudError invalid_argument(std::string message) {
    return CloudError{0, "InvalidArgument", std::move(message), false};
}

}  // namespace

S3Client::S3Client(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : service_("s3", "s3", std::move(config), std::move(credentials)) {}

// Slashes in the key stay as path separators, while one in the bucket name is encoded: bucket "b"
// and key "logs/a 1" give "/b/logs/a%201". An empty key is refused because the path would then
// name the bucket and not an object.
Outcome<HttpRequest> S3Client::object_request(const std::string& method, const std::string& bucket,
                                              const std::string& key) const {
    if (bucket.empty()) return invalid_argument("empty bucket name");
    if (key.empty()) return invalid_argument("empty object key");
    return service_.make_request(method, "/" + uri_encode(bucket) + "/" + uri_encode(key, true));
}

Outcome<GetObjectResult> S3Client::get_object(const std::string& bucket, const std::string& key,
                                              std::optional<ByteRange> range) const {
    auto request = object_request("GET", bucket, key);
    if (!request) return request.error();
    if (range) {
        if (range->length == 0) return invalid_argument("empty byte range");
        // A last byte below the offset means that the sum wrapped. Subtracting 1 first still
        // admits a range that ends exactly at the largest value.
        if (range->offset + (range->length - 1) < range->offset) return invalid_argument("byte range overflows");
        // Both ends of an HTTP range are inclusive: offset 100 and length 50 give "bytes=100-149".
        request.value().set_header("range",
                                   fmt::format("bytes={}-{}", range->offset, range->offset + range->length - 1));
    }
    auto response = service_.send(std::move(request).value(), PayloadSigning::Unsigned);
    if (!response) return response.error();
    auto& http = response.value();

    GetObjectResult result;
    result.content_type = header_or_empty(http, "content-type");
    result.etag = header_or_empty(http, "etag");
    result.body = std::move(http.body);
    // A server that ignores the range sends the whole object: keep the asked part.
    if (range && http.status == 200) {
        // substr throws for an offset past the end and gives an empty string for one exactly at
        // it; both become the error a server reports for such a range.
        if (range->offset >= result.body.size())
            return CloudError{416, "InvalidRange", "range starts beyond the object", false};
        result.body = result.body.substr(range->offset, range->length);
    }
    return result;
}

Outcome<HeadObjectResult> S3Client::head_object(const std::string& bucket, const std::string& key) const {
    auto request = object_request("HEAD", bucket, key);
    if (!request) return request.error();
    auto response = service_.send(std::move(request).value(), PayloadSigning::Unsigned);
    if (!response) return response.error();
    const auto& http = response.value();

    HeadObjectResult result;
    const std::string length = header_or_empty(http, "content-length");
    // The whole text must be digits: an empty value sets ec, and "12x" stops with ptr before the
    // end. Without the second test it would pass as 12.
    const auto parsed = std::from_chars(length.data(), length.data() + length.size(), result.content_length);
    if (parsed.ec != std::errc() || parsed.ptr != length.data() + length.size())
        return CloudError{static_cast<int>(http.status), "InvalidResponse", "object size missing or malformed", false};
    result.content_type = header_or_empty(http, "content-type");
    result.etag = header_or_empty(http, "etag");
    result.last_modified = header_or_empty(http, "last-modified");
    const std::string prefix = "x-amz-meta-";
    // Header names arrive in lower case, so metadata names come back that way whatever their case
    // was when stored. The size test skips a bare prefix with no name behind it.
    for (const auto& [name, value] : http.headers)
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            result.metadata[name.substr(prefix.size())] = value;
    return result;
}

Outcome<PutObjectResult> S3Client::put_object(const std::string& bucket, const std::string& key, std::string body,
                                              const std::string& content_type,
                                              const ObjectMetadata& metadata) const {
    auto request = object_request("PUT", bucket, key);
    if (!request) return request.error();
    request.value().set_header("content-type", content_type);
    for (const auto& [name, value] : metadata) {
        // Name and value become one header line. A line break would start another header, and a
        // colon or space in the name would change where the name ends.
        if (name.empty() || name.find_first_of(" :\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return invalid_argument("object metadata name or value not allowed in a header: " + name);
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // set_header replaces, so names that differ only in case, such as "Owner" and "owner", end
        // up as one header with the value visited last.
        request.value().set_header("x-amz-meta-" + lower, value);
    }
    request.value().body = std::move(body);
    auto response = service_.send(std::move(request).value(), PayloadSigning::Unsigned);
    if (!response) return response.error();
    return PutObjectResult{header_or_empty(response.value(), "etag")};
}

}  // namespace telmora::cloud
