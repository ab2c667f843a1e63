#pragma once
// A double buffer of planes between one producer thread, which fills the inactive
// plane, and a consumer, which reads the active one. A filled (COMPLETE) plane
// becomes ACTIVE only when the consumer next asks for the active plane.
//
// Traits name the content type and the few things that differ between buffers:
//   Content                  constructed from (TileSize, plane name)
//   kPlaneLogger, kBufferLogger
//   kWaitPeriod              one wait of get_in_progress_plane
//   kDeadlineHoldsOverWakeups  a wake-up that frees nothing keeps the deadline
//   kCommitReleasesContent   the commit unlocks the producer's content itself
//   kUnlockLevel             log level of unlock_content
//
// Lock order: buffer mutex, a plane's content mutex, that plane's state mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/portal/plane_state.h"
#include "common/logging.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

template <typename Traits>
class BufferedPlane {
public:
    using Content = typename Traits::Content;

    BufferedPlane(PlaneState initial, TileSize tile_size, const std::string& name)
        : logger_(get_child_logger(Traits::kPlaneLogger, name)),
          state_(initial),
          content_(std::make_unique<Content>(tile_size, name)) {}

    // Waits until nobody holds the content.
    ~BufferedPlane() {
        logger_->debug("~{}", Traits::kPlaneLogger);
        std::lock_guard content_lock(content_mutex_);
        content_.reset();
    }
    BufferedPlane(const BufferedPlane&) = delete;
    BufferedPlane& operator=(const BufferedPlane&) = delete;

    // Waits while anyone holds the content; an illegal change is logged and ignored.
    void set_state(PlaneState next) {
        logger_->debug("set_state({})", plane_state_name(next));
        std::lock_guard content_lock(content_mutex_);
        std::lock_guard state_lock(state_mutex_);
        logger_->debug("set_state({}) from {}", plane_state_name(next), plane_state_name(state_));
        if (is_legal_plane_change(state_, next)) {
            state_ = next;
            logger_->debug("set_state: state is now {}. Releasing content_mutex", plane_state_name(next));
        } else {
            logger_->warn("set_state: Can't set state to {} from {}", plane_state_name(next), plane_state_name(state_));
        }
    }

    PlaneState get_state() const {
        std::lock_guard state_lock(state_mutex_);
        return state_;
    }

    // The content with its mutex held, for a consumer of an ACTIVE plane; null otherwise.
    Content* lock_and_get_immutable_content() {
        logger_->trace("lock_and_get_immutable_content");
        if (get_state() != PlaneState::ACTIVE) {
            logger_->warn("lock_and_get_immutable_content: Can't get immutable content when not ACTIVE");
            return nullptr;
        }
        content_mutex_.lock();
        return content_.get();
    }

    // The content with its mutex held, for the producer of an IN_PROGRESS plane; null otherwise.
    Content* lock_and_get_mutable_content() {
        logger_->debug("lock_and_get_mutable_content");
        if (get_state() != PlaneState::IN_PROGRESS) {
            logger_->warn("lock_and_get_mutable_content: Can't get mutable content when not IN_PROGRESS");
            return nullptr;
        }
        content_mutex_.lock();
        return content_.get();
    }

    void unlock_content() {
        logger_->log(Traits::kUnlockLevel, "unlock_content");
        content_mutex_.unlock();
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex state_mutex_;
    PlaneState state_;
    std::mutex content_mutex_;
    std::unique_ptr<Content> content_;
};

template <typename Traits>
class DoubleBuffer {
public:
    using Plane = BufferedPlane<Traits>;

    DoubleBuffer(TileSize tile_size, const std::string& name)
        : logger_(get_child_logger(Traits::kBufferLogger, name)),
          planes_{std::make_shared<Plane>(PlaneState::NOT_READY, tile_size, fmt::format("{}-A", name)),
                  std::make_shared<Plane>(PlaneState::FREE, tile_size, fmt::format("{}-B", name))} {}

    ~DoubleBuffer() { logger_->debug("~{}", Traits::kBufferLogger); }
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    // The newest committed plane (ACTIVE), or empty before the first commit. A
    // consumer releases the content it holds before it calls this again.
    std::shared_ptr<Plane> get_active_plane() {
        logger_->trace("get_active_plane");
        std::lock_guard lock(mutex_);
        if (inactive()->get_state() == PlaneState::COMPLETE) {
            logger_->debug("get_active_plane: Inactive plane is complete");
            active()->set_state(PlaneState::FREE);
            freed_.notify_all();
            active_index_ = 1 - active_index_;
            active()->set_state(PlaneState::ACTIVE);
            return active();
        }
        switch (active()->get_state()) {
            case PlaneState::NOT_READY:
                logger_->debug("get_active_plane: Active plane is not ready");
                return nullptr;
            case PlaneState::ACTIVE:
                logger_->trace("get_active_plane: use existing active plane");
                return active();
            default:
                throw std::runtime_error("get_active_plane: plane_buffer is in an unexpected state");
        }
    }

    // The inactive plane, now IN_PROGRESS. Waits until the consumer has freed it;
    // empty when the buffer was aborted meanwhile (the abort is seen after a wait).
    std::shared_ptr<Plane> get_in_progress_plane() {
        logger_->debug("get_in_progress_plane");
        std::unique_lock lock(mutex_);
        if (auto plane = take_if_free()) return plane;
        producer_waiting_ = true;
        auto deadline = std::chrono::steady_clock::now() + Traits::kWaitPeriod;
        for (;;) {
            const std::cv_status status = freed_.wait_until(lock, deadline);
            if (aborted_.exchange(false)) {
                logger_->debug("get_in_progress_plane: Aborting in progress plane");
                producer_waiting_ = false;
                return nullptr;
            }
            if (auto plane = take_if_free()) {
                producer_waiting_ = false;
                return plane;
            }
            if (status == std::cv_status::timeout) {
                logger_->warn("get_in_progress_plane: Timed out waiting for inactive plane to be free: {}",
                              plane_state_name(inactive()->get_state()));
                deadline = std::chrono::steady_clock::now() + Traits::kWaitPeriod;
            } else if (!Traits::kDeadlineHoldsOverWakeups) {
                deadline = std::chrono::steady_clock::now() + Traits::kWaitPeriod;
            }
        }
    }

    // Whether the producer waits in get_in_progress_plane for the consumer to free a plane.
    bool producer_waiting() const { return producer_waiting_.load(); }

    // Marks the filled plane (normally COMPLETE) and wakes waiters.
    void commit_in_progress_plane(PlaneState state = PlaneState::COMPLETE) {
        logger_->debug("commit_in_progress_plane");
        std::lock_guard lock(mutex_);
        if constexpr (Traits::kCommitReleasesContent) inactive()->unlock_content();
        inactive()->set_state(state);
        freed_.notify_all();
    }

    // Makes a producer waiting for a free plane give up at the end of its current wait.
    void abort_in_progress_plane() {
        logger_->debug("abort_in_progress_plane");
        aborted_ = true;
    }

private:
    const std::shared_ptr<Plane>& active() const { return planes_[active_index_]; }
    const std::shared_ptr<Plane>& inactive() const { return planes_[1 - active_index_]; }

    std::shared_ptr<Plane> take_if_free() {
        if (inactive()->get_state() != PlaneState::FREE) return nullptr;
        inactive()->set_state(PlaneState::IN_PROGRESS);
        return inactive();
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::array<std::shared_ptr<Plane>, 2> planes_;
    std::mutex mutex_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> producer_waiting_{false};
    std::condition_variable freed_;
    int active_index_ = 0;
};

}  // namespace telmora
