// One character in the ANSI code page; one implementation per platform.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// Converts one UTF-8 character; empty when the code page has no such character. Linux takes
// `codePage` (an iconv name); Windows the system's ANSI code page.
class AnsiConverter {
 public:
  explicit AnsiConverter(const std::string& codePage);
  ~AnsiConverter();
  AnsiConverter(const AnsiConverter&) = delete;
  AnsiConverter& operator=(const AnsiConverter&) = delete;
  std::string convert(std::string_view utf8Character);

 private:
  void* handle_ = nullptr;
};

}  // namespace zq
