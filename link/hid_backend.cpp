#include "link/hid_backend.h"

#include <charconv>

namespace zq {

std::unique_ptr<HidBackend> makeHidBackend(const DeviceSettings& settings) {
  const std::string& name = settings.usbBackend;
  if (name == "hidraw") return makeSystemHidBackend();
  if (name.starts_with("sim:")) {
    const std::string rest = name.substr(4);
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos && colon > 0) {
      unsigned port = 0;
      const char* first = rest.data() + colon + 1;
      const char* last = rest.data() + rest.size();
      const auto [p, ec] = std::from_chars(first, last, port);
      if (ec == std::errc() && p == last && port > 0 && port <= 65535)
        return makeSimulatedHidBackend(rest.substr(0, colon), static_cast<std::uint16_t>(port));
    }
  }
  throw SettingsError("[usb] backend: expected \"hidraw\" or \"sim:HOST:PORT\", not \"" + name +
                      "\"");
}

}  // namespace zq
