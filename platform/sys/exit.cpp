/*
 * Flushes all C stdio output streams, which _exit skips, then ends the process.
 */
#include "platform/sys/exit.h"

#include <unistd.h>

#include <cstdio>

namespace tavo::platform {

void exit_now(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace tavo::platform
