// The options a console run takes beside the paired options of the update: the flags --json,
// --if-changed, --compare and --strict, and --backup DIR. They are taken out of the argument
// list before the paired options are parsed, so that a command line without them is parsed
// exactly as before.
#pragma once

#include <string>
#include <vector>

namespace zq {

struct RunOptions {
  bool json = false;       // JSON Lines on standard output, nothing else
  bool ifChanged = false;  // write only when the device differs from the file
  bool compare = false;    // compare only, write nothing
  bool strict = false;     // refuse a file identification does not name as this model's
  std::string backupDir;   // back the device's image up into this folder before the erase
  std::string error;       // "--backup" without its folder, or --compare with --if-changed
};

// How many words the run option at args[n] takes (1 for a flag, 2 for "--backup DIR", 1 for a
// "--backup" without its folder); 0 when args[n] is no run option.
std::size_t runOptionWords(const std::vector<std::string>& args, std::size_t n);

// Removes the run options from `args` (argument 0 is the program). A word is taken as one only
// in an option position (values of the paired options stay what they are); the rest keeps its
// order.
RunOptions takeRunOptions(std::vector<std::string>& args);

}  // namespace zq
