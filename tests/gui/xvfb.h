// A private X server on a free display, for tests that show windows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace tavo::testutil {

// Starts an Xvfb server that picks its own free display and reports it through a pipe. display()
// stays empty when the pipe, the spawn or the 30 s wait fails, so callers must check it before
// use.
class Xvfb {
 public:
  Xvfb() {
    using namespace std::chrono_literals;
    int fds[2];
    if (pipe(fds) != 0) return;
    // The pipe's write end is handed to Xvfb by number through -displayfd; Xvfb writes the display
    // it picked there.
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          "1920x1080x24", "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The child closes the read end, so the parent holds the only reader.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With its own write end closed, the parent's read returns 0 once Xvfb closes or exits, so the
    // loop ends instead of waiting out the deadline.
    close(fds[1]);
    // Xvfb writes the display number it chose, then a newline.
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      // A 200 ms poll timeout only loops back to check the deadline and that the spawn worked.
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      // SIGTERM, then waitpid reaps the child so no zombie is left behind.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavo::testutil
