// The metrology readout over UDP: block requests with code 4 and the keep-alive while the user
// chooses the file.
#pragma once

#include "protocol/udp_steps.h"
#include "service/metrology.h"

namespace zq {

class UdpMetrologyLink : public MetrologyLink {
 public:
  explicit UdpMetrologyLink(UdpSocket& socket) : socket_(socket) {}
  void whileChoosing(StepContext& ctx) override;
  bool fetchBlock(StepContext& ctx, int block, std::uint8_t* out) override;

 private:
  UdpSocket& socket_;
};

// The readout step on the UDP link.
bool udpMetrologyReadout(UdpContext& ctx, std::string_view defaultFileName);

}  // namespace zq
