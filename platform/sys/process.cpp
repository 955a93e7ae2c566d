#include "platform/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  void clean(bool new_session) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at_, &none);
    posix_spawnattr_setsigdefault(&at_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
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
  try {
    std::thread([p = *pid, cb = std::move(on_exit)] {
      int code = wait_exit(p);
      if (cb) cb(code);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: the child is left to init once we exit.
  }
  return {};
}

Result<RunOutput> run_capture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds deadline) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Err{os_error_text(errno)};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Err{os_error_text(e)};
  }
  Spawn sp;
  sp.null_fd(0, O_RDONLY);
  sp.dup_fd(out_pipe[1], 1);
  sp.dup_fd(err_pipe[1], 2);
  sp.clean(false);
  auto pid = sp.start(program, args);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!pid) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return Err{pid.error()};
  }

  RunOutput r;
  auto end = std::chrono::steady_clock::now() + deadline;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(*pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int code = wait_exit(*pid);
  r.exit_code = r.timed_out ? -1 : code;
  return r;
}

}  // namespace tavo::platform
