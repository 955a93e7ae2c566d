#include "platform/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavo::platform {
namespace {

class Spawn {
 public:
  Spawn() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&at_);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&at_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  void null_fd(int fd, int flags) {
    posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0);
  }
  void dup_fd(int from, int to) { posix_spawn_file_actions_adddup2(&fa_, from, to); }

  // Signals back to their defaults, nothing blocked, descriptors of ours
  // beyond the standard three closed.
  void clean(bool new_session, bool new_group = false) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at_, &none);
    posix_spawnattr_setsigdefault(&at_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    if (new_group) {
      posix_spawnattr_setpgroup(&at_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&at_, flags);
    posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
  }

  Result<pid_t> start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    bool search = program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &fa_, &at_, argv.data(), environ)
                    : posix_spawn(&pid, program.c_str(), &fa_, &at_, argv.data(), environ);
    if (rc != 0) return Err{os_error_text(rc)};
    return pid;
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t at_;
};

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Children of spawn_detached not yet reaped. Never destroyed: waiter threads
// may still run while the process exits.
struct Detached {
  std::mutex mu;
  std::condition_variable cv;
  long running = 0;
};

Detached& detached() {
  static auto* d = new Detached;
  return *d;
}

void detached_done() {
  auto& d = detached();
  std::lock_guard lock(d.mu);
  --d.running;
  d.cv.notify_all();
}

}  // namespace

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      std::function<void(int)> on_exit) {
  Spawn sp;
  sp.null_fd(0, O_RDONLY);
  sp.null_fd(1, O_WRONLY);
  sp.clean(true);
  auto pid = sp.start(program, args);
  if (!pid) return Err{pid.error()};
  {
    std::lock_guard lock(detached().mu);
    ++detached().running;
  }
  try {
    // Counted down only after the callback, so a child it starts keeps the
    // count above zero without a gap.
    std::thread([p = *pid, cb = std::move(on_exit)] {
      int code = wait_exit(p);
      if (cb) cb(code);
      detached_done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: the child is left to init once we exit.
    detached_done();
  }
  return {};
}

bool wait_detached(std::chrono::milliseconds limit) {
  auto& d = detached();
  std::unique_lock lock(d.mu);
  return d.cv.wait_for(lock, limit, [&] { return d.running == 0; });
}

namespace {

// Reads what is there without blocking; false once the pipe is closed or
// broken (the descriptor is then closed and set to -1).
bool drain(int& fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      sink.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close(fd);
    fd = -1;
    return false;
  }
}

// Kills the child's group and reaps the child.
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<RunOutput> run_capture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds deadline,
                              std::chrono::milliseconds poll_every) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Err{os_error_text(errno)};
  if (pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Err{os_error_text(e)};
  }
  Spawn sp;
  sp.null_fd(0, O_RDONLY);
  sp.dup_fd(out_pipe[1], 1);
  sp.dup_fd(err_pipe[1], 2);
  sp.clean(false, true);
  auto pid = sp.start(program, args);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!pid) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return Err{pid.error()};
  }

  RunOutput r;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Drained while it runs, so a child that writes much never blocks on a
    // full pipe.
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) drain(fds[i], *sinks[i]);
    // Asked without reaping, so the group id stays the child's while its
    // leftovers are killed.
    siginfo_t info{};
    int rc = waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      r.wait_error = os_error_text(errno);
      kill_and_reap(*pid);
      break;
    }
    if (info.si_pid == *pid) {
      r.exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
      // What it wrote before ending; a descendant that keeps the pipe open
      // is not waited for.
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) drain(fds[i], *sinks[i]);
      kill_and_reap(*pid);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill_and_reap(*pid);
      break;
    }
    struct pollfd p[2];
    nfds_t n = 0;
    for (int fd : fds)
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    int wait_ms = static_cast<int>(std::min(left.count(), poll_every.count()));
    if (n > 0)
      poll(p, n, wait_ms);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return r;
}

}  // namespace tavo::platform
