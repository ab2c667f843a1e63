// The job's progress item in the cloud: rebuilt from a snapshot and written whole
// at every change of state or step. Best effort: a failed write is only logged.

#include <chrono>

#include "server/engine/engine.h"
#include "server/engine/job_progress_item.h"

namespace telmora {

void Engine::update_progress_item() {
    try {
        JobProgressSnapshot snapshot;
        {
            std::lock_guard lock(state_mutex);
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            duration = now - start_time;
            snapshot.job = job;
            snapshot.state = state;
            snapshot.stage = stage;
            snapshot.error_text = error_text;
            snapshot.start_time = start_time;
            snapshot.duration = duration;
        }
        if (!authenticator) return;
        const auto dynamodb = authenticator->get_dynamodb_client();
        if (!dynamodb) return;
        cloud::PutItemRequest request;
        request.table = authenticator->settings().progress_table;
        request.item = job_progress_item(snapshot);
        const auto outcome = dynamodb->put_item(request);
        if (!outcome)
            progress_logger->error("Failed to create progress tracking item: {}", outcome.error().describe());
    } catch (const std::exception& e) {
        progress_logger->error("Failed to create progress tracking item: {}", e.what());
    } catch (...) {
        progress_logger->error("Failed to create progress tracking item: unknown error");
    }
}

}  // namespace telmora
