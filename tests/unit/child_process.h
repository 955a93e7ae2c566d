// Checks run in a forked child, so that a process-wide limit set for them
// stays there.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavo::testutil {

// Writes past `bytes` fail with EFBIG instead of killing the process.
inline void limit_file_size(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit r{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &r);
}

// True when check () returned true in a child that first ran limit ().
template <class Limit, class Check>
bool holds_in_child(const Limit& limit, const Check& check) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    limit();
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavo::testutil
