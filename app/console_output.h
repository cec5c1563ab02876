// Where a console run's text goes, one implementation per platform.
#pragma once

#include <string_view>

namespace zq::console_output {

// Windows: a program started without a console of its own takes its parent's, so that a run
// from a command prompt prints there. Elsewhere nothing to do.
void attachToParent();

// Writes the UTF-8 text to standard output and flushes. On Windows a console gets the text as
// characters, shown right whatever the console's code page; redirected output gets the bytes
// in the console's output code page (unchanged UTF-8 when that is 65001).
void write(std::string_view utf8);

}  // namespace zq::console_output
