#include "service/udp_metrology.h"

#include <cstring>
#include <string>

namespace zq {

namespace {
constexpr std::uint16_t kReadMeterData = 0x0004;
}

void UdpMetrologyLink::whileChoosing(StepContext& base) {
  UdpContext ctx{base, socket_};
  if (!sessionEnded(ctx)) udpKeepAlive(ctx);
}

bool UdpMetrologyLink::fetchBlock(StepContext& base, int block, std::uint8_t* out) {
  UdpContext ctx{base, socket_};
  std::uint8_t payload[4];
  putU32(payload, static_cast<std::uint32_t>(block));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!udpExchange(ctx, kReadMeterData, payload)) {
      if (sessionEnded(ctx)) return false;
      continue;
    }
    const std::uint16_t command = udpReplyCommand(ctx);
    const std::uint16_t length = udpReplyLength(ctx);
    if (command != kReadMeterData || length != 1028) {
      ctx.state.setStatusText("");
      failSession(ctx, command == cmd::kRefused
                           ? std::string("Команда не принята")
                           : "Некорректный ответ на команду ReadMeterData.\r\n (Код функции: 0x" +
                                 hexDigits(command, 2) + "; Длина команды: " + std::to_string(length) + ")");
      return false;
    }
    std::memcpy(out, ctx.frames.rx.data() + 16, 1024);
    return true;
  }
  failSession(ctx, "Превышено время ожидания ответа");
  return false;
}

bool udpMetrologyReadout(UdpContext& ctx, std::string_view defaultFileName) {
  UdpMetrologyLink link(ctx.socket);
  return metrologyReadout(ctx, &link, defaultFileName);
}

}  // namespace zq
