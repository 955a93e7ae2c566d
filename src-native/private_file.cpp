/*
 * Creates folders with owner-only permissions and replaces files by writing a new temporary file
 * and renaming it onto the target. write_unique creates a uniquely named file from the given stem
 * with mode 0600, writes all the bytes, syncs them and returns the file's name. replace calls it,
 * renames that file onto the path and removes the temporary file if the rename fails.
 */
#include "src-native/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys/process.h"

namespace tavo::private_file {
namespace fs = std::filesystem;

Status ensure_folder(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is accepted as it is, and its mode is not changed.
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // Parent folders get default permissions; only the last folder gets 0700.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Err{platform::os_error_text(ec.value())};
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Another process may create the folder between the check and mkdir; that race counts as
    // success.
    if (e == EEXIST && fs::is_directory(dir, ec)) return {};
    return Err{platform::os_error_text(e)};
  }
  return {};
}

Result<std::string> write_unique(const std::string& stem, std::string_view bytes) {
  std::string name = stem + ".XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL, mode 0600; O_EXCL already refuses a
  // link at the name, O_NOFOLLOW says so.
  int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err{platform::os_error_text(errno)};
  auto fail = [&name, fd](int e) -> Result<std::string> {
    ::close(fd);
    ::unlink(name.c_str());
    return Err{platform::os_error_text(e)};
  };
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes where it stopped, and an
  // interrupted call is retried.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before replace renames the file, so the new name does not appear with missing contents
  // after a crash.
  if (fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return Err{platform::os_error_text(e)};
  }
  return name;
}

Status replace(const std::string& path, const std::string& stem, std::string_view bytes) {
  auto tmp = write_unique(stem, bytes);
  if (!tmp) return Err{tmp.error()};
  // rename swaps an existing file at path for the new one in one step, so readers see either the
  // old contents or the new.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Err{platform::os_error_text(e)};
  }
  return {};
}

}  // namespace tavo::private_file
