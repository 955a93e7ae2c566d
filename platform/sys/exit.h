// Ends the process at once with the given code: other threads (downloads,
// pool work) may still be running, so no static destructors run.
#pragma once

namespace tavo::platform {

[[noreturn]] void exit_now(int code);

}  // namespace tavo::platform
