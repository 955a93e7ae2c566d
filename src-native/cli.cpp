// Placeholder until the command-line modes land; replaced by their owner.
#include "src-native/cli.h"

namespace tavo::cli {
bool run_cli_mode(int, char**) { return false; }
}  // namespace tavo::cli
