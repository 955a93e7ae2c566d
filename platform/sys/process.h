// Starting other programs: posix_spawn with an argument list (never a
// shell), descriptors of ours closed in the child, every child reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavo::platform {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Starts `program` (looked up on PATH when it holds no "/") with `args`
// after it, in a session of its own, standard input and output on
// /dev/null. Answers once the program runs; a detached thread reaps it and
// then calls `on_exit` (when given) with its exit code (-1 when it did not
// exit normally). The error is os_error_text of the failure.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      std::function<void(int exit_code)> on_exit = nullptr);

// Waits until every child started by spawn_detached has exited and its
// `on_exit` has returned (children those callbacks start included), or until
// `limit` passes. True when none is left. For a process about to exit whose
// callbacks still have work to do.
bool wait_detached(std::chrono::milliseconds limit);

struct RunOutput {
  int exit_code = -1;  // -1 when killed or not exited normally
  bool timed_out = false;
  std::string wait_error;  // asking for the child's state failed; it was killed
  std::string out;
  std::string err;
};

// Runs `program` with `args` in a process group of its own, standard input
// on /dev/null. Both outputs are drained while it runs and its state is
// polled every `poll_every`; at the deadline the whole group is killed.
// Nothing of it outlives the call: the child is always reaped. The error is
// os_error_text of a start failure.
Result<RunOutput> run_capture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds deadline,
                              std::chrono::milliseconds poll_every = std::chrono::milliseconds(50));

}  // namespace tavo::platform
