#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "app/main/window_loader.h"

namespace zq {
namespace {

constexpr const char* kLibrary = "libzq_window.so";
constexpr const char* kEntry = "zq_run_window";

// The folder of this program (the library lies next to it).
std::string programFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string s(path, static_cast<std::size_t>(n));
  const std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace

int runWindow(int argc, char** argv) {
  const std::string path = programFolder() + "/" + kLibrary;
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "zqbootloader: cannot load the window (%s)\n", ::dlerror());
    return -1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(library, kEntry));
  if (entry == nullptr) {
    std::fprintf(stderr, "zqbootloader: %s has no window entry\n", path.c_str());
    return -1;
  }
  // The library stays loaded until the process ends.
  return entry(argc, argv);
}

}  // namespace zq
