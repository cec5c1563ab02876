// The association of ".mhx" firmware files with this program, so that opening such a file in
// the desktop's file manager starts the program with the file as its one argument. Each
// platform keeps it in its own place (file_association_<platform>.cpp).
#pragma once

#include <string>

namespace zq::window {

// True exactly when ".mhx" files are associated with the program at `programPath` (another
// copy of the program at another path does not count).
bool isAssociated(const std::string& programPath);

// Brings the association to the wanted state and tells the desktop that it changed. Empty on
// success, else what failed and what to do.
std::string setAssociation(bool want, const std::string& programPath);

}  // namespace zq::window
