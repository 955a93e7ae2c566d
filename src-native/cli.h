// Command-line modes (--app-info, --soft-info, --net-info, --changelog,
// --desktop-shortcut): run before any window exists.
#pragma once

namespace tavo::cli {

// Runs the mode named by the first argument and answers true; a failed mode
// ends the process with exit code 2. Any other first argument, or none: false.
bool run_cli_mode(int argc, char** argv);

}  // namespace tavo::cli
