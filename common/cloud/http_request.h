#pragma once
// One HTTP exchange with a cloud endpoint, in the parts that request signing needs.

#include <string>
#include <utility>
#include <vector>

namespace telmora::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string endpoint;  // scheme://host[:port]
    std::string path = "/";  // already percent-encoded, begins with "/"
    std::vector<std::pair<std::string, std::string>> query;  // raw names and values
    HeaderList headers;      // names in lower case
    std::string body;

    // Replaces a header of that (lower-case) name or adds it.
    void set_header(const std::string& name, std::string value);
    const std::string* header(const std::string& name) const;

    // host[:port] of the endpoint.
    std::string host() const;
    bool is_https() const;
    // Query in canonical form: names and values percent-encoded, sorted.
    std::string canonical_query() const;
    std::string url() const;
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // names in lower case, in arrival order
    std::string body;

    const std::string* header(const std::string& name) const;
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - _ . ~
// (and "/" when keep_slash is set).
std::string uri_encode(const std::string& text, bool keep_slash = false);

}  // namespace telmora::cloud
