#include "service/metrology.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "image/record_writers.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"

namespace zq {

namespace {

constexpr DeviceIndex kPindoSerial = 10;
constexpr DeviceIndex kPindoEthernet = 8;
constexpr std::uint8_t kReadMeter = 0x04;

void hexByteInto(std::string& out, std::uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

}  // namespace

std::string metrologyRecords(std::span<const std::uint8_t, kMetrologySize> area) {
  return metrologyS3Text(kMetrologyBase, area.data(), area.size());
}

std::uint32_t metrologyCrc32(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* bytes = reinterpret_cast<const Bytef*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string_view metrologyFileName(ConnectionType connection, int device) {
  struct Entry {
    ConnectionType connection;
    int device;
    std::string_view name;
  };
  static constexpr Entry kNames[] = {
      {ConnectionType::Ethernet, 7, "KARDO3.Meter.mhx"},   // KARDO-3
      {ConnectionType::Ethernet, 8, "PINDOMeter.mhx"},     // LOMAR-2 PINDO
      {ConnectionType::Ethernet, 11, "ORVEL2Meter.mhx"},   // ORVEL-2 (V2)
      {ConnectionType::Ethernet, 12, "ORVEL2Meter.mhx"},   // ORVEL-2 (V2) 2-Ethernet
      {ConnectionType::Ethernet, 16, "RAVI-A.Meter.mhx"},  // RAVI-A
      {ConnectionType::Serial, 10, "PINDOMeter.mhx"},      // LOMAR-2 PINDO
      {ConnectionType::Serial, 26, "ORVEL2Meter.mhx"},     // ORVEL-2 (V2)
      {ConnectionType::Serial, 27, "ORVEL2Meter.mhx"},     // ORVEL-2 (V2) 2-Ethernet
      {ConnectionType::Serial, 28, "ORVEL2Meter.mhx"},     // ORVEL-2-КП
      {ConnectionType::Usb, 8, "KARDO3.Meter.mhx"},        // KARDO-3
      {ConnectionType::Usb, 0, "ORVEL2Meter.mhx"},         // ORVEL-2 (V2)
      {ConnectionType::Usb, 1, "ORVEL2Meter.mhx"},         // ORVEL-2-КП
      {ConnectionType::Usb, 2, "ORVEL2Meter.mhx"},         // ORVEL-2 (V2) 2-Ethernet
      {ConnectionType::Usb, 13, "RAVI-A.Meter.mhx"},       // RAVI-A
  };
  for (const auto& e : kNames)
    if (e.connection == connection && e.device == device) return e.name;
  return {};
}

bool reportsFixedDigest(ConnectionType connection, DeviceIndex device) {
  return (connection == ConnectionType::Serial && device == kPindoSerial) ||
         (connection == ConnectionType::Ethernet && device == kPindoEthernet);
}

FixedDigest::FixedDigest(const std::array<std::uint8_t, 16>& digest) {
  for (std::size_t i = 0; i < digest.size(); ++i)
    scrambled_[i] = static_cast<std::uint8_t>(digest[i] ^ kScramble);
}

std::string FixedDigest::hex() const {
  std::string out;
  for (std::uint8_t b : scrambled_) hexByteInto(out, static_cast<std::uint8_t>(b ^ kScramble));
  return out;
}

std::string metrologyReportText(const std::string& path, ConnectionType connection,
                                DeviceIndex device, std::uint32_t crc,
                                const DeviceSettings& settings) {
  std::string text = "Метрологически значимое ПО сохранено в файл " + path + "\r\n" +
                     "Версия: 1.0\r\n";
  if (reportsFixedDigest(connection, device))
    text += "Контрольная сумма MD5: \r\n" + FixedDigest(settings.metrologyDigest).hex();
  else
    text += "Контрольная сумма CRC32: " + hexDigits(crc, 8);
  return text;
}

bool SerialMetrologyLink::fetchBlock(StepContext& base, int block, std::uint8_t* out) {
  SerialContext ctx{base, port_};
  FrameBuffers& frames = ctx.frames;
  beginBootFrame(frames, kReadMeter, 8);
  putU24(&frames.tx[5], static_cast<std::uint32_t>(block) * 1024u);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, 10)) {
    transferFailure(ctx);
    return false;
  }
  std::memcpy(out, &frames.rx[8], 1024);
  return true;
}

bool metrologyReadout(StepContext& ctx, MetrologyLink* link, std::string_view defaultFileName) {
  auto& st = ctx.state;
  FileDialogRequest request;
  request.kind = kSaveDialog;
  request.fileName = std::string(defaultFileName);
  request.filter = "Motorola HEX|*.mhx";
  if (link) request.onPoll = [&] { link->whileChoosing(ctx); };
  if (!ctx.hooks.awaitFileDialog(request)) {
    if (!sessionEnded(ctx)) ctx.hooks.postUiState(ui::kReady);
    return false;
  }

  st.setStatusText("Read meter data...");
  st.progressPercent = 0;
  st.progressVisible = true;
  auto endProgress = [&] { zq::endProgress(ctx); };
  if (!link) {
    endProgress();
    ctx.hooks.reportError("Неизвестный тип подключения!");
    return false;
  }
  std::vector<std::uint8_t> area(kMetrologySize, 0);
  bool stopped = false;
  for (int i = 0; i < kMetrologyBlocks; ++i) {
    if (!link->fetchBlock(ctx, i, area.data() + static_cast<std::size_t>(i) * 1024)) return false;
    st.progressPercent = static_cast<std::uint16_t>((i + 1) * 100 / kMetrologyBlocks);
    st.setStatusText("Read meter data... " + std::to_string(i + 1) + "/" +
                     std::to_string(kMetrologyBlocks));
    if (ctx.maskValue() == 0) {
      stopped = true;  // a stop seen at any block's check leaves no file and no report
      break;
    }
  }
  const auto m = ctx.maskValue();
  if (m == 0 || m == mask::kMetrology) ctx.hooks.postUiState(ui::kReady);
  endProgress();
  if (stopped) return false;

  const std::string text =
      metrologyRecords(std::span<const std::uint8_t, kMetrologySize>(area.data(), kMetrologySize));
  const std::uint32_t crc = metrologyCrc32(text);
  const std::string path = st.dialogFile.get();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      ctx.hooks.reportError("Не удалось сохранить файл " + path);
      return false;
    }
  }
  ctx.hooks.showInformation(
      metrologyReportText(path, ctx.connection(), selectedModel(ctx), crc, ctx.settings));
  return true;
}

bool serialMetrologyReadout(SerialContext& ctx, std::string_view defaultFileName) {
  SerialMetrologyLink link(ctx.port);
  return metrologyReadout(ctx, &link, defaultFileName);
}

}  // namespace zq
