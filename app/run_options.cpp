#include "app/run_options.h"

namespace zq {

std::size_t runOptionWords(const std::vector<std::string>& args, std::size_t n) {
  const std::string& word = args[n];
  if (word == "--json" || word == "--if-changed" || word == "--compare" || word == "--strict") return 1;
  if (word != "--backup") return 0;
  // A folder is never taken from the next option word.
  const bool folder = n + 1 < args.size() && !args[n + 1].empty() && args[n + 1].rfind("--", 0) != 0;
  return folder ? 2 : 1;
}

RunOptions takeRunOptions(std::vector<std::string>& args) {
  RunOptions o;
  if (args.empty()) return o;
  std::vector<std::string> kept{args[0]};
  std::size_t n = 1;
  while (n < args.size()) {
    const std::string& word = args[n];
    if (word == "--json") {
      o.json = true;
      ++n;
    } else if (word == "--if-changed") {
      o.ifChanged = true;
      ++n;
    } else if (word == "--compare") {
      o.compare = true;
      ++n;
    } else if (word == "--strict") {
      o.strict = true;
      ++n;
    } else if (word == "--backup") {
      if (runOptionWords(args, n) == 1) {
        o.error = "--backup needs a folder";
        ++n;
      } else {
        o.backupDir = args[n + 1];
        n += 2;
      }
    } else {
      // An option and its value, or a last odd word.
      kept.push_back(word);
      if (n + 1 < args.size()) kept.push_back(args[n + 1]);
      n += 2;
    }
  }
  if (o.compare && (o.ifChanged || !o.backupDir.empty()) && o.error.empty())
    o.error = "--compare writes nothing: it goes with neither --if-changed nor --backup";
  args = std::move(kept);
  return o;
}

}  // namespace zq
