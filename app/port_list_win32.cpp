#include <windows.h>

#include <string>

#include "app/port_list.h"

namespace zq {

// The COM devices the system's device map names.
std::vector<SystemPort> systemSerialPorts() {
  std::vector<SystemPort> out;
  wchar_t target[512];
  for (int n = 1; n <= 255; ++n) {
    const std::wstring name = L"COM" + std::to_wstring(n);
    if (QueryDosDeviceW(name.c_str(), target, 512) == 0) continue;
    SystemPort port;
    port.name = "COM" + std::to_string(n);
    for (const wchar_t* c = target; *c != 0; ++c) port.description.push_back(*c < 128 ? static_cast<char>(*c) : '?');
    out.push_back(std::move(port));
  }
  return out;
}

}  // namespace zq
