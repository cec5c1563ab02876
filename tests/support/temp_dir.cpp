/*
 * Makes a randomly named folder under the system's temporary directory, writes test files into it
 * and deletes the whole tree on destruction.
 */
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <mutex>
#include <random>

namespace zq::testsupport {

TempDir::TempDir() {
  // A fresh folder of a random name; create_directory fails on a name that is taken.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // One generator serves all instances in the process, and drawing changes its state, so threads
  // take turns.
  static std::mutex m;
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(m);
      n = random();
    }
    // The prefix takes 8 characters, the zero-padded hex number 16 and the terminator 1: 25 of 32
    // bytes.
    char name[32];
    std::snprintf(name, sizeof name, "zq-test-%016llx", static_cast<unsigned long long>(n));
    std::error_code ec;
    // A taken name and a real error both give false, so either leads to another draw.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; an exception leaving the destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  const std::filesystem::path p = path_ / name;
  // Writing the same name again replaces the earlier content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

}  // namespace zq::testsupport
