#include "common/cloud/alpha_sink.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "common/cloud/anon_aws_authenticator.h"
#include "common/constants.h"
#include "common/logging.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

alpha_sink::alpha_sink(std::shared_ptr<AnonAwsAuthenticator> authenticator)
    : authenticator_(std::move(authenticator)),
      uploader_([cancel = cancel_](const std::string& text,
                                   AnonAwsAuthenticator& target) { upload_logs(text, target, cancel); },
                8, cancel_) {
    // The library's default line format, each line ending in CR LF.
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n"));
}

alpha_sink::~alpha_sink() {
    uploader_.shutdown();
}

void alpha_sink::set_authenticator(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
    std::shared_ptr<AnonAwsAuthenticator> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(authenticator_, std::move(authenticator));
    }
    // Released only now: when this was its last holder, its destructor logs through a
    // named logger, and so through this sink, whose lock must then be free.
}

void alpha_sink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(buffer_mutex_);
    lines_.emplace_back(formatted.data(), formatted.size());
    if (lines_.size() > capacity_) lines_.pop_front();
    if (msg.level == spdlog::level::err || msg.level == spdlog::level::critical) flush_();
}

void alpha_sink::flush_() {
    // Reached from sink_it_ (buffer lock held) or from the library's flush (base
    // lock held); both paths hold the base lock, which serialises every access.
    if (lines_.empty()) return;
    std::string text;
    for (auto& line : lines_) text += line;
    lines_.clear();
    uploader_.enqueue(std::move(text), authenticator_);
}

void alpha_sink::upload_logs(const std::string& text, AnonAwsAuthenticator& authenticator,
                             std::shared_ptr<const std::atomic<bool>> cancel) {
    if (authenticator.get_login_state() != LoginState::logged_in) return;
    const auto shared = authenticator.s3_client_if_logged_in();
    if (!shared) return;
    // A copy of its own, so that cutting this upload short leaves the program's client alone.
    auto s3 = std::make_unique<cloud::S3Client>(*shared);
    if (cancel) s3->set_cancel_flag(std::move(cancel));
    const std::string& bucket = authenticator.settings().log_bucket;
    if (bucket.empty()) {
        spdlog::default_logger()->warn("Log upload skipped: no log bucket is configured");
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (!gmtime_r(&now, &utc)) {
        spdlog::default_logger()->critical("failed to get UTC time, can't flush logs to server");
        return;
    }
    auto result = s3->put_object(bucket, log_upload_key(utc, generate_uuid()), text);
    if (!result) spdlog::default_logger()->warn("Log upload failed: {}", result.error().describe());
}

std::string log_upload_key(const std::tm& utc, const std::string& uuid) {
    char stamp[80];
    if (std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc) == 0)
        throw std::runtime_error("Cannot format the log upload time");
    return fmt::format("logs/{}/{}/{}-{}.txt", kProductName, kProgramVersion, stamp, uuid);
}

namespace {
// The one sink in the distributor, kept here because the distributor's own list
// cannot be read safely while other threads log.
std::mutex attach_mutex;
std::shared_ptr<alpha_sink> attached;
}  // namespace

void attach_alpha_sink(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
    for (const auto& name : logger_names_snapshot())
        if (!spdlog::get(name)) throw std::runtime_error(fmt::format("Logger {} not found", name));

    std::lock_guard lock(attach_mutex);
    if (attached) {
        attached->set_authenticator(std::move(authenticator));
        return;
    }
    attached = std::make_shared<alpha_sink>(std::move(authenticator));
    attached->set_level(spdlog::level::debug);
    upload_distributor()->add_sink(attached);
    // Finish the uploads at exit while the logging library still exists, also
    // when the program forgets to detach.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { detach_alpha_sink(); }); });
}

std::shared_ptr<alpha_sink> attached_alpha_sink() {
    std::lock_guard lock(attach_mutex);
    return attached;
}

void detach_alpha_sink(std::chrono::milliseconds grace) {
    std::shared_ptr<alpha_sink> sink;
    {
        std::lock_guard lock(attach_mutex);
        sink = std::move(attached);
        attached.reset();
        if (!sink) return;
        upload_distributor()->remove_sink(sink);
    }
    sink->uploader().shutdown(grace);
}

}  // namespace telmora
