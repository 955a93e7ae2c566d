/*
 * Writes files through an exclusive temporary created by mkostemps, synced to disk and, in
 * replace, renamed over the target. ensure_private_folder makes the owner-only folder. Each
 * failure path after the temporary exists removes it and returns the system's error text.
 */
#include "src-native/safe_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/process.h"

namespace tavo::safe_write {
namespace fs = std::filesystem;

Status ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Skips paths without a parent and the root, whose parent is itself; e.g. a/b/c gets a/b made
  // with default modes, then c with 0700.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Err{platform::os_error_text(ec.value())};
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Another process may create the folder between the check and mkdir; that still counts as
    // success.
    if (e == EEXIST && fs::is_directory(dir, ec)) return {};
    return Err{platform::os_error_text(e)};
  }
  return {};
}

Result<std::string> write_unique(const std::string& stem, std::string_view bytes, mode_t mode,
                                 std::string_view suffix) {
  std::string name = stem + ".XXXXXX" + std::string(suffix);
  // mkostemps opens with O_CREAT | O_EXCL, mode 0600; O_EXCL already refuses a
  // link at the name, O_NOFOLLOW says so.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{platform::os_error_text(errno)};
  auto fail = [&name, fd](int e) -> Result<std::string> {
    ::close(fd);
    ::unlink(name.c_str());
    return Err{platform::os_error_text(e)};
  };
  // mkostemps already gives 0600, so fchmod runs only for other modes.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before close, so a later rename points at data already on disk.
  if (fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return Err{platform::os_error_text(e)};
  }
  return name;
}

Status replace(const std::string& path, const std::string& stem, std::string_view bytes,
               mode_t mode) {
  auto tmp = write_unique(stem, bytes, mode);
  if (!tmp) return Err{tmp.error()};
  // rename is atomic only within one filesystem, so stem should lie in path's folder.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Err{platform::os_error_text(e)};
  }
  return {};
}

}  // namespace tavo::safe_write
