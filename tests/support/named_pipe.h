#pragma once
// Named pipes put where a program expects a file, and a bounded run of a call that may
// wait on one: a reader that opens a pipe without a writer waits for good, so a test that
// sees such a wait frees the reader (a writer comes and goes) instead of hanging.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace telmora::test {

// A refusal is a check of the file, not a wait: far more than it takes, far less than a hang.
inline constexpr std::chrono::milliseconds kRefusalLimit{5000};

// Puts a named pipe at `path`, in place of the file that was there.
void make_named_pipe(const std::filesystem::path& path);

// Runs `call` on a thread of its own and waits at most `limit` for it to end. A call still
// running then is failed, and the readers waiting on `pipes` are freed until it has ended,
// so a failing test ends too. `call` keeps its own results, and catches the exceptions the
// test looks at: any other that escapes it fails the run.
::testing::AssertionResult ends_within(const std::function<void()>& call, std::chrono::milliseconds limit,
                                       const std::vector<std::filesystem::path>& pipes);

}  // namespace telmora::test
