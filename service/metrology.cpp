#include "service/metrology.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"
#include "service/file_dialog.h"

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
  std::string text;
  text.reserve(kMetrologySize / 16 * 48);
  for (std::size_t offset = 0; offset < kMetrologySize; offset += 16) {
    const auto address = static_cast<std::uint32_t>(kMetrologyBase + offset);
    unsigned sum = 0x15;
    text += "S315";
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto b = static_cast<std::uint8_t>(address >> shift);
      sum += b;
      hexByteInto(text, b);
    }
    for (std::size_t i = 0; i < 16; ++i) {
      sum += area[offset + i];
      hexByteInto(text, area[offset + i]);
    }
    hexByteInto(text, static_cast<std::uint8_t>(~sum & 0xFF));
    text += "\r\n";
  }
  return text;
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

bool SerialMetrologyLink::fetchBlock(StepContext& ctx, int block, std::uint8_t* out) {
  auto& port = ctx.port;
  beginSerialFrame(port, kReadMeter, 8);
  putU24(&port.tx[5], static_cast<std::uint32_t>(block) * 1024u);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, 10)) {
    transferFailure(ctx);
    return false;
  }
  std::memcpy(out, &port.rx[8], 1024);
  return true;
}

bool metrologyReadout(StepContext& ctx, MetrologyLink* link, std::string_view defaultFileName) {
  auto& st = ctx.state;
  FileDialogRequest request;
  request.kind = kSaveDialog;
  request.fileName = std::string(defaultFileName);
  request.filter = "Motorola HEX|*.mhx";
  if (link) request.onPoll = [&] { link->whileChoosing(ctx); };
  if (!askForFile(ctx, request)) {
    if (st.workerRun.load()) ctx.hooks.postUiState(ui::kReady);
    return false;
  }

  st.setStatusText("Read meter data...");
  st.progressPercent = 0;
  st.progressVisible = true;
  auto endProgress = [&] {
    st.setStatusText("");
    st.progressPercent = 0;
    st.progressVisible = false;
  };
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
      metrologyReportText(path, ctx.connection(), ctx.device(), crc, ctx.settings));
  return true;
}

bool serialMetrologyReadout(StepContext& ctx, std::string_view defaultFileName) {
  SerialMetrologyLink link;
  return metrologyReadout(ctx, &link, defaultFileName);
}

}  // namespace zq
