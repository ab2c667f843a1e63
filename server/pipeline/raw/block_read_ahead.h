#pragma once
// Reads the blocks of a GuppiReader one ahead of their consumer, on a thread of its own,
// so that reading a block overlaps the spectrum of the block before. The reader fills its
// own block; `next` moves that block's samples into the consumer's block and hands the
// consumer's old samples back for the following read, so two sample buffers exist in all.
// While it exists nothing else may use the reader; `position` tells where the reader stood
// right after the block the consumer holds, as if it had been read in turn.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/raw/reader_position.h"
#include "server/pipeline/stage_support/stage_clock.h"

namespace telmora {

class BlockReadAhead {
public:
    // Starts reading the block after the reader's current one, channels first_channel
    // onward (channel_count of them); the read's time is booked to `clock` when given.
    BlockReadAhead(std::shared_ptr<GuppiReader> reader, std::uint64_t first_channel, std::uint64_t channel_count,
                   StageClock* clock);
    // Waits for a read in flight.
    ~BlockReadAhead();
    BlockReadAhead(const BlockReadAhead&) = delete;
    BlockReadAhead& operator=(const BlockReadAhead&) = delete;

    // Makes the block read ahead current (see block()) and starts reading the one after;
    // false once the files hold no further block. Rethrows a failure of the read.
    bool next();
    // The block handed out by the last successful next(); unchanged until the next call.
    std::shared_ptr<GuppiBlock> block() const { return current_; }
    // The reader's position after that block (after the end of the files once next() returned false).
    const ReaderPosition& position() const { return position_; }

private:
    void run();

    std::shared_ptr<GuppiReader> reader_;
    const std::uint64_t first_channel_;
    const std::uint64_t channel_count_;
    StageClock* clock_;
    std::shared_ptr<GuppiBlock> current_ = std::make_shared<GuppiBlock>();
    ReaderPosition position_;

    std::mutex mutex_;
    std::condition_variable changed_;
    enum class State { Reading, Ready, End } state_ = State::Reading;
    bool stop_ = false;
    ReaderPosition readPosition_;  // the reader's position after the block read ahead
    std::exception_ptr failure_;
    std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace telmora
