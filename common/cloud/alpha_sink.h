#pragma once
// The alpha log sink: keeps the last 100 formatted lines of every named logger
// (debug and above) and, when an error or critical record arrives, uploads them
// as one text object to the log bucket through the logged-in anonymous
// authenticator. Uploads run on one background worker; nothing is sent while
// the authenticator is not logged in.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "common/cloud/log_uploader.h"

namespace telmora {

class AnonAwsAuthenticator;

class alpha_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t kCapacity = 100;

    explicit alpha_sink(std::shared_ptr<AnonAwsAuthenticator> authenticator);
    ~alpha_sink() override;

    // Later uploads go through this authenticator (a new login step replaces the old one).
    void set_authenticator(std::shared_ptr<AnonAwsAuthenticator> authenticator);

    // Sends one drained text: runs on the upload worker and logs only through
    // the default logger, which no upload sink ever holds.
    // A raised `cancel` ends the request early (at exit, once the grace has run out).
    static void upload_logs(const std::string& text, AnonAwsAuthenticator& authenticator,
                            std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

    LogUploader& uploader() { return uploader_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    const std::size_t capacity_ = kCapacity;
    std::mutex buffer_mutex_;
    std::deque<std::string> lines_;
    std::shared_ptr<AnonAwsAuthenticator> authenticator_;
    const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    LogUploader uploader_;
};

// Puts one alpha sink into the upload distributor of the named loggers, or, when
// one is there already, points it at this authenticator: repeated calls never add
// more sinks. Raises "Logger {} not found" when a listed logger is missing.
void attach_alpha_sink(std::shared_ptr<AnonAwsAuthenticator> authenticator);

// The attached sink, or null.
std::shared_ptr<alpha_sink> attached_alpha_sink();

// At exit: takes the sink out of the distributor and finishes its uploads
// within `grace` (the rest are dropped).
void detach_alpha_sink(std::chrono::milliseconds grace = std::chrono::seconds(5));

// "logs/telmora/2.1.1/<yyyymmdd_HHMMSS>-<uuid>.txt" for an upload at `utc`.
std::string log_upload_key(const std::tm& utc, const std::string& uuid);

}  // namespace telmora
