// This build's version and build date, shown by the About window and by `--version`.
#pragma once

#include <string>

namespace zq {

// The file version, four dot-separated numbers ("1.4.2.177"); "0.0.0.0" when the build did not
// set one.
std::string programVersion();
// The compiler's date of this build, as "Apr 27 2016".
std::string programBuildDate();

}  // namespace zq
