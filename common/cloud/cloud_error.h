#pragma once
// The result of a cloud call: a value, or an error that says what went wrong
// without carrying any request or response body.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace telmora::cloud {

struct CloudError {
    int http_status = 0;   // 0 when no response arrived
    std::string code;      // service error code, or a transport error name
    std::string message;   // short human-readable text
    bool retryable = false;

    // "HTTP 404 NoSuchKey: The specified key does not exist." or "Timeout: ..."
    std::string describe() const;
};

template <class T>
class Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(CloudError error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    const T& value() const& {
        if (!ok()) throw std::logic_error("Cloud outcome holds an error: " + error().describe());
        return std::get<T>(state_);
    }
    T& value() & {
        if (!ok()) throw std::logic_error("Cloud outcome holds an error: " + error().describe());
        return std::get<T>(state_);
    }
    T&& value() && {
        if (!ok()) throw std::logic_error("Cloud outcome holds an error: " + error().describe());
        return std::get<T>(std::move(state_));
    }
    const CloudError& error() const {
        if (ok()) throw std::logic_error("Cloud outcome holds no error");
        return std::get<CloudError>(state_);
    }

private:
    std::variant<T, CloudError> state_;
};

// For calls whose success carries nothing.
struct Done {};

}  // namespace telmora::cloud
