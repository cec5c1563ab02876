// Opens the window: loads the window library (which brings the widget toolkit) only now, so
// that a console run never loads it.
#pragma once

namespace zq {

// Runs the window's entry with the program's arguments and returns its exit code; when the
// library cannot be loaded, says so on standard error and returns -1.
int runWindow(int argc, char** argv);

}  // namespace zq
