#include "link/local_address.h"

#include <charconv>

namespace zq {

std::optional<Ipv4> parseIpv4(std::string_view text) {
  Ipv4 address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    // One to three decimal digits; from_chars would also take a sign or a longer run.
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
      ++digits;
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string ipv4Text(Ipv4 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

Ipv4 findLocalAddress(std::string_view target, std::span<const AdapterAddress> adapters) {
  const auto t = parseIpv4(target);
  if (!t) return 0;
  for (const AdapterAddress& a : adapters)
    if (a.mask != 0 && (*t & a.mask) == (a.address & a.mask)) return a.address;
  return 0;
}

Ipv4 findLocalAddress(std::string_view target) {
  const std::vector<AdapterAddress> adapters = systemAdapterAddresses();
  return findLocalAddress(target, adapters);
}

}  // namespace zq
