/*
 * Keeps a background thread one block ahead of its consumer, steered by one mutex, one condition
 * variable and a three-valued state. The thread reads while the state is Reading, then sets Ready
 * or End; next() waits for that, swaps the samples out and sets Reading again. The state therefore
 * decides which side may touch the reader, and the mutex need not be held during the read itself.
 */
#include "server/pipeline/raw/block_read_ahead.h"

#include <utility>

namespace telmora {

namespace {

ReaderPosition position_of(const GuppiReader& reader) {
    return ReaderPosition{reader.get_current_filename(), reader.get_file_position(), reader.get_file_index(),
                          reader.get_block_index()};
}

// Hands the block just read over: header and shape copied, the reader's own settings kept,
// sample buffers swapped so that none is copied.
void take_block(GuppiBlock& into, GuppiBlock& read) {
    into.header = read.header;
    into.shape = read.shape;
    into.chan_order_sign = read.chan_order_sign;
    into.samples.swap(read.samples);
    into.samples_8bit.swap(read.samples_8bit);
}

}  // namespace

// The starting position is taken before the thread exists, since the thread moves the reader at
// once.
BlockReadAhead::BlockReadAhead(std::shared_ptr<GuppiReader> reader, std::uint64_t first_channel,
                               std::uint64_t channel_count, StageClock* clock)
    : reader_(std::move(reader)),
      first_channel_(first_channel),
      channel_count_(channel_count),
      clock_(clock),
      position_(position_of(*reader_)),
      thread_([this] { run(); }) {}

BlockReadAhead::~BlockReadAhead() {
    {
        // Set under the mutex, or the wake-up could fall between the thread's test and its wait.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool BlockReadAhead::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Reading; });
    // The failure stays stored, so further calls throw it again, and position_ keeps its last good
    // value.
    if (failure_) std::rethrow_exception(failure_);
    position_ = readPosition_;
    if (state_ == State::End) return false;
    // The consumer has finished with the current block: its buffers are refilled next.
    take_block(*current_, *reader_->get_block_ptr());
    state_ = State::Reading;
    changed_.notify_all();
    return true;
}

void BlockReadAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || state_ == State::Reading; });
        if (stop_) return;
        lock.unlock();
        bool read = false;
        std::exception_ptr failure;
        ReaderPosition after;
        try {
            HelperPhase reading(clock_, StageClock::Phase::Read);
            read = reader_->advance_block(true, first_channel_, channel_count_);
            after = position_of(*reader_);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        readPosition_ = std::move(after);
        // End is final: the thread returns, and later calls of next() find End without waiting.
        state_ = read && !failure ? State::Ready : State::End;
        changed_.notify_all();
        if (state_ == State::End) return;
    }
}

}  // namespace telmora
