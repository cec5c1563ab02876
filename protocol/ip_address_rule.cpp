#include "protocol/ip_address_rule.h"

#include <string>

namespace zq {

bool ipAddressValid(std::string_view text) {
  const std::string s = std::string(text) + ".";
  std::size_t pos = 0;
  bool allZero = true;
  for (int group = 0; group < 4; ++group) {
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start || pos >= s.size() || s[pos] != '.') return false;
    const std::string_view digits(s.data() + start, pos - start);
    // Leading zeros are allowed; a long run of digits is a large number.
    const std::size_t first = digits.find_first_not_of('0');
    if (first != std::string_view::npos) {
      if (digits.size() - first > 3) return false;
      int value = 0;
      for (char c : digits.substr(first)) value = value * 10 + (c - '0');
      if (value >= 255) return false;
      allZero = false;
    }
    ++pos;  // the dot
  }
  return pos == s.size() && !allZero;
}

std::optional<Ipv4> deviceIpv4(std::string_view text) {
  return ipAddressValid(text) ? parseIpv4(text) : std::nullopt;
}

}  // namespace zq
