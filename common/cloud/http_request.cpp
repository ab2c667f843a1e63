/*
 * Splits, encodes and joins the parts of an HTTP request and looks up headers for requests and
 * responses. url() sends the query exactly as canonical_query() gives it, so a signature computed
 * over that form matches what goes out.
 */
#include "common/cloud/http_request.h"

#include <algorithm>

namespace telmora::cloud {

namespace {
// Plain ranges keep the result independent of the locale, unlike isalnum.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
}

// Compares exactly, so the name must be in lower case like the stored ones. The first match wins,
// and the pointer holds only until the list changes.
const std::string* find_header(const HeaderList& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (key == name) return &value;
    return nullptr;
}
}  // namespace

// "a b/c" becomes "a%20b%2Fc", or "a%20b/c" with keep_slash. A "%" is encoded too, so text must
// not be encoded twice.
std::string uri_encode(const std::string& text, bool keep_slash) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

void HttpRequest::set_header(const std::string& name, std::string value) {
    for (auto& [key, old] : headers) {
        if (key == name) {
            old = std::move(value);
            return;
        }
    }
    headers.emplace_back(name, std::move(value));
}

const std::string* HttpRequest::header(const std::string& name) const {
    return find_header(headers, name);
}

const std::string* HttpResponse::header(const std::string& name) const {
    return find_header(headers, name);
}

std::string HttpRequest::host() const {
    auto start = endpoint.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = endpoint.find('/', start);
    return endpoint.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool HttpRequest::is_https() const {
    return endpoint.rfind("https://", 0) == 0;
}

std::string HttpRequest::canonical_query() const {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name), uri_encode(value));
    // Sorting follows encoding because the order must be that of the encoded bytes; equal names
    // are ordered by value.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

std::string HttpRequest::url() const {
    std::string out = endpoint + path;
    const std::string q = canonical_query();
    if (!q.empty()) out += "?" + q;
    return out;
}

}  // namespace telmora::cloud
