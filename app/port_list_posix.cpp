#include <libserialport.h>

#include "app/port_list.h"

namespace zq {

std::vector<SystemPort> systemSerialPorts() {
  std::vector<SystemPort> out;
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return out;
  for (sp_port** p = ports; *p != nullptr; ++p) {
    SystemPort port;
    if (const char* name = sp_get_port_name(*p)) port.name = name;
    if (const char* text = sp_get_port_description(*p)) port.description = text;
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      int vid = 0, pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        port.usbVendor = static_cast<std::uint16_t>(vid);
        port.usbProduct = static_cast<std::uint16_t>(pid);
      }
      if (const char* serial = sp_get_port_usb_serial(*p)) port.serial = serial;
    }
    out.push_back(std::move(port));
  }
  sp_free_port_list(ports);
  return out;
}

}  // namespace zq
