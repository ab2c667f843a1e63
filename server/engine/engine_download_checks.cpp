// The cloud's say over downloads: the download switch object, the throttle
// function asked before and during a transfer, and the summary sent after it.

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/engine/engine.h"

namespace telmora {

namespace {

// Asks the cloud whether a download may start and go on, and reports how it went. The switch
// object is read first and the throttle function is asked next, both before a transfer and at each
// heartbeat during it. The heartbeat runs on its own thread and ends a transfer through
// request_stop(), while stop_heartbeat() clears its flag, wakes it and joins it. The transfer's
// byte counts and times come from download_context, which the downloading code fills in.
constexpr const char* kSwitchKey = "ALLOW_VUV_DOWNLOADS";

// Gives 0 when no time has passed, which avoids a division by zero right after a start.
double rate_since(std::uint64_t bytes, double since) {
    const double seconds = steady_clock_seconds() - since;
    return seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0;
}

}  // namespace

// Joins the run's id and the download id with a dash; without a configuration the first part is
// empty, as in "-42".
std::string Engine::message_id() {
    const std::string session = config ? config->server.run_uuid : std::string();
    return fmt::format("{}-{}", session, progress_download.download_id.load());
}

// Anything but the expected value means no: a missing client, a failed read and a wrong value all
// return false. Losing the connection to the store therefore blocks a download just as removing
// the object does.
bool Engine::downloads_allowed() {
    const auto s3 = authenticator ? authenticator->get_s3_client() : nullptr;
    if (!s3) {
        logger->info("PREVENT_VUV_DOWNLOADS switch. Download not allowed");
        return false;
    }
    const auto& settings = authenticator->settings();
    const auto object = s3->get_object(settings.download_switch_bucket, kSwitchKey);
    if (!object) {
        logger->info("PREVENT_VUV_DOWNLOADS switch. Download not allowed");
        return false;
    }
    if (object.value().body != settings.download_switch_value) {
        logger->error("ALLOW_VUV_DOWNLOADS switch found, but value is incorrect. Download not allowed to proceed");
        return false;
    }
    return true;
}

// Sends one message to the throttle function and logs what its answer says.
// False when the invocation failed; *accepted tells whether the status was "success".
bool Engine::invoke_throttle_function(const std::string& message_json, bool* accepted) {
    *accepted = false;
    const auto lambda = authenticator ? authenticator->get_lambda_client() : nullptr;
    if (!lambda) {
        logger->error("Failed to invoke Lambda function: {}", "no function client (not logged in)");
        return false;
    }
    const auto outcome =
        lambda->invoke(authenticator->settings().throttle_function, nlohmann::json::parse(message_json));
    if (!outcome) {
        logger->error("Failed to invoke Lambda function: {}", outcome.error().describe());
        return false;
    }
    const auto& answer = outcome.value();
    if (!answer.function_error.empty()) {
        logger->error("Failed to invoke Lambda function: {}", answer.function_error);
        return false;
    }
    // With exceptions turned off, a payload that is not JSON gives a discarded value. That is not
    // an object, so it ends in the "no status" branch below.
    const auto response = nlohmann::json::parse(answer.payload, nullptr, false);
    logger->debug("Response: {}", response.is_discarded() ? answer.payload : response.dump());
    if (!response.is_object() || !response.contains("status")) {
        logger->error("Failed to get status from Lambda function: no status");
        // The call itself went through, hence true; *accepted stays false, and that is what makes
        // throttle_download() hold the download back.
        return true;
    }
    if (!response["status"].is_string()) {
        logger->error("Failed to get status from Lambda function: status not string");
        return true;
    }
    if (response["status"].get<std::string>() == "success") {
        *accepted = true;
        return true;
    }
    if (!response.contains("message")) {
        logger->error("Failed to get message from Lambda function: no message");
    } else if (!response["message"].is_string()) {
        logger->error("Failed to get message from Lambda function: message not string");
    } else {
        logger->error("Failed to get message from Lambda function: {}", response["message"].get<std::string>());
    }
    return true;
}

// True means stop. Since accepted starts out false, a failed call, an unreadable answer and a
// refusal all throttle; a "success" status alone lets the download go on.
bool Engine::throttle_download() {
    nlohmann::ordered_json message;
    message["id"] = message_id();
    message["type"] = "active";
    message["restart"] = download_context.partial_file != nullptr;
    // An average over the whole transfer so far, unlike the rate at the end of the heartbeat,
    // which covers its own window.
    message["download_rate"] = rate_since(download_context.transfer_bytes, download_context.start_time);
    logger->debug("Throttling: {}", message.dump());
    bool accepted = false;
    invoke_throttle_function(message.dump(), &accepted);
    return !accepted;
}

void Engine::send_download_summary(const std::shared_ptr<OpenDataArchiveFile>& file, CURLcode curl_result,
                                   long http_code, std::uint64_t partial_bytes, const std::string& md5) {
    // The second group runs up to the first slash after the scheme, so a port number stays part of
    // the host.
    static const std::regex host_pattern("(https?://)?([^/]+)");
    std::smatch match;
    std::string host;
    if (std::regex_search(file->downlink_link, match, host_pattern)) host = match[2].str();
    nlohmann::ordered_json message;
    message["id"] = message_id();
    message["type"] = "summary";
    message["host"] = host;
    message["url"] = file->downlink_link;
    message["curl_code"] = static_cast<int>(curl_result);
    message["http_code"] = http_code;
    // Signed, so a short file shows as negative: 700 of 1000 bytes gives -300.
    message["bytes_delta"] = static_cast<std::int64_t>(partial_bytes) - static_cast<std::int64_t>(file->size_bytes);
    message["md5"] = md5;
    logger->debug("Summary: {}", message.dump());
    bool accepted = false;
    invoke_throttle_function(message.dump(), &accepted);
}

void Engine::stop_heartbeat() {
    // Makes a second call harmless: download() stops the heartbeat itself, and its guard calls
    // this again on leaving.
    if (!heartbeat_thread.joinable()) return;
    {
        std::lock_guard lock(heartbeat_mutex);
        // Changed under the mutex so that the heartbeat cannot test the flag, miss the
        // notification and then sleep through its whole interval.
        heartbeat_active = false;
    }
    heartbeat_cv.notify_all();
    heartbeat_thread.join();
}

void Engine::download_heartbeat_func() {
    const bool cloud = authenticator != nullptr;
    while (heartbeat_active) {
        // Held through the cloud checks below as well, so stop_heartbeat() waits for a check in
        // progress before it can clear the flag.
        std::unique_lock lock(heartbeat_mutex);
        const auto deadline = std::chrono::steady_clock::now() + heartbeat_interval.load();
        heartbeat_cv.wait_until(lock, deadline, [&] { return !heartbeat_active; });
        if (!heartbeat_active) break;
        // Without the cloud the thread has nothing to ask, but it still works out the final rate
        // after the loop.
        if (!cloud) continue;
        logger->debug("Download heartbeat");
        if (!downloads_allowed()) {
            logger->warn("Prevent switch detected. Stopping download");
            request_stop(StopReason::PREVENT_SWITCH);
            break;
        }
        if (throttle_download()) {
            logger->warn("Throttle VUV download triggered. Stopping download");
            request_stop(StopReason::THROTTLE_SWITCH);
            break;
        }
    }

    const double rate = rate_since(download_context.rate_bytes, download_context.rate_time);
    progress_download.rate = rate;
    download_context.rate_time = steady_clock_seconds();
    // Count and start time are renewed together, so that the next rate does not mix two windows.
    download_context.rate_bytes = 0;
    if (!cloud) return;
    nlohmann::ordered_json message;
    message["id"] = message_id();
    message["type"] = "inactive";
    message["download_rate"] = rate;
    logger->debug("Sending download heartbeat: {}", message.dump());
    bool accepted = false;
    invoke_throttle_function(message.dump(), &accepted);
}

}  // namespace telmora
