// HALDA-5: flash self-test, erase-all, the two-stage program (controller flash, then the NAND
// stream taken from the records behind the type 0x55 record of the same Intel HEX file).
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/utf8_path.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"

namespace zq {

namespace {

constexpr std::uint8_t kFlashTest = 0x07;
constexpr std::uint8_t kNandStart = 0x05;
constexpr std::uint8_t kNandData = 0x04;
constexpr std::uint8_t kNandDataAlt = 0x06;  // frame code after a type 0x66 record
constexpr std::uint8_t kSubData = 0x00;
constexpr std::uint8_t kSubAddress = 0x04;
constexpr std::uint8_t kSubEnd = 0x05;
constexpr std::size_t kChunk = 512;

void endProgress(StepContext& ctx) {
  ctx.state.setStatusText("");
  ctx.state.progressPercent = 0;
  ctx.state.progressVisible = false;
}

bool stopRequested(std::uint16_t m) { return m == 0 || m == mask::kRun; }

// Text lines of a file: a line ends at CR, LF or CR LF; a last line without an end counts.
std::optional<std::vector<std::string>> loadLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(ch);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hex digits at `pos`, or -1.
int hexByte(const std::string& s, std::size_t pos) {
  if (pos + 1 >= s.size()) return -1;
  const int hi = hexValue(s[pos]);
  const int lo = hexValue(s[pos + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// A frame of the NAND stream: frame code, sub-command, data.
void sendNandFrame(StepContext& ctx, std::uint8_t code, std::uint8_t sub,
                   const std::uint8_t* data, std::size_t count) {
  auto& port = ctx.port;
  beginSerialFrame(port, code, static_cast<std::uint16_t>(6 + count));
  port.tx[5] = sub;
  if (count) std::memcpy(&port.tx[6], data, count);
  sendSerialFrame(ctx);
}

// The reply to a NAND frame: up to 10 receive calls, a refusal ends the session.
bool receiveNandReply(StepContext& ctx) {
  if (!receiveReply(ctx, 10)) {
    transferFailure(ctx);
    return false;
  }
  if (ctx.port.rx[4] == cmd::kRefused) {
    failSession(ctx, "ошибка записи в память");
    return false;
  }
  return true;
}

constexpr const char* kRefusedText = "Команда не принята";

// Reads and drops what the device still sends, until the line stays quiet for one read
// time-out (at most 64 reads).
void discardPendingReplies(StepContext& ctx) {
  std::array<std::uint8_t, 2048> sink{};
  for (int i = 0; i < 64 && ctx.port.read(sink.data(), sink.size()) > 0; ++i) {
  }
}

}  // namespace

bool halda5FlashTest(StepContext& ctx) {
  beginSerialFrame(ctx.port, kFlashTest, 5);
  sendSerialFrame(ctx);
  bool received = false;
  for (int i = 0; i < 10 && !received; ++i) {
    received = receiveSerialFrame(ctx);
    if (!ctx.state.workerRun.load()) return false;
    if (!received && ctx.state.lastError() == kRefusedText) {
      // A board without the self-test: the receiver has sent the request once more with its
      // last refusal, so one more refusal is on its way. It is taken off the line here; left
      // there, it would make the next command go out twice.
      discardPendingReplies(ctx);
      return true;
    }
  }
  if (!received) {
    transferFailure(ctx);
    return false;
  }
  if (ctx.port.rx[4] != kFlashTest || ctx.port.rx[5] != 0) {
    failSession(ctx, "Ошибка при тестировании Flash, возможно ошибка на плате.");
    return false;
  }
  return true;
}

bool halda5Erase(StepContext& ctx) {
  auto& st = ctx.state;
  st.setStatusText("Erase...");
  st.progressVisible = true;
  beginSerialFrame(ctx.port, cmd::kErase, 5);
  sendSerialFrame(ctx);
  for (;;) {
    if (!receiveReply(ctx, 15)) {
      transferFailure(ctx);
      return false;
    }
    const int erased = ctx.port.rx[5];
    const int total = ctx.port.rx[6] == 0 ? 64 : ctx.port.rx[6];
    st.progressPercent = static_cast<std::uint16_t>(std::min(100, erased * 100 / total));
    if (erased == total) break;
  }
  const auto m = ctx.maskValue();
  if (m == 0 || m == mask::kErase) ctx.hooks.postUiState(ui::kReady);
  endProgress(ctx);
  return true;
}

bool halda5ProgramNand(StepContext& ctx) {
  auto& st = ctx.state;
  st.setLastError("");
  const auto& path = ctx.link.firmwarePath;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    st.setLastError("файл не существует");
    return false;
  }
  const std::string name = utf8Text(path.filename());
  const auto dot = name.rfind('.');
  auto lines = loadLines(path);
  if (dot == std::string::npos || name.substr(dot) != ".hex" || !lines || lines->empty()) {
    st.setLastError("неправильный формат файла");
    return false;
  }

  beginSerialFrame(ctx.port, kNandStart, 5);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, 10)) {
    transferFailure(ctx);
    return false;
  }
  if (!st.workerRun.load()) return false;
  st.setStatusText("Programming NAND Flash...");
  st.progressPercent = 0;
  st.progressVisible = true;

  std::uint8_t code = kNandData;
  std::array<std::uint8_t, kChunk> chunk{};
  std::size_t chunkSize = 0;
  const int total = static_cast<int>(lines->size());
  int start = -1;  // line of the type 0x55 record
  std::vector<std::uint8_t> data;
  for (int n = 1; n <= total; ++n) {
    const std::string& line = (*lines)[static_cast<std::size_t>(n - 1)];
    if (line.size() < 11 || line[0] != ':') continue;
    const std::string type = line.substr(7, 2);
    if (type == "55") {
      start = n;
      continue;
    }
    if (start < 0) continue;
    if (type == "66") {
      code = kNandDataAlt;
      continue;
    }
    if (type != "00" && type != "04") continue;

    bool sent = false;
    if (type == "00") {
      const int count = hexByte(line, 1);
      bool good = count >= 0 && line.size() == static_cast<std::size_t>(2 * count + 11);
      data.clear();
      for (int j = 0; good && j < count; ++j) {
        const int b = hexByte(line, 9 + 2 * static_cast<std::size_t>(j));
        if (b < 0) good = false;
        data.push_back(static_cast<std::uint8_t>(b));
      }
      if (!good) {
        failSession(ctx, "некорректная строка (" + std::to_string(n) + ")");
        return false;
      }
      for (std::uint8_t b : data) {
        chunk[chunkSize++] = b;
        if (chunkSize == kChunk) {
          sendNandFrame(ctx, code, kSubData, chunk.data(), chunkSize);
          chunkSize = 0;
          sent = true;
        }
      }
      if (!sent) continue;
    } else {
      if (chunkSize) {
        sendNandFrame(ctx, code, kSubData, chunk.data(), chunkSize);
        chunkSize = 0;
        if (!receiveNandReply(ctx)) return false;
      }
      sendNandFrame(ctx, code, kSubAddress, nullptr, 0);
    }
    if (!receiveNandReply(ctx)) return false;
    const int span = total - start;
    st.setStatusText("Programming NAND Flash... " + std::to_string(n - start) + "/" +
                     std::to_string(span));
    st.progressPercent = static_cast<std::uint16_t>(span > 0 ? (n - start) * 100 / span : 100);
    if (stopRequested(ctx.maskValue())) break;
  }
  if (chunkSize && !stopRequested(ctx.maskValue())) {
    sendNandFrame(ctx, code, kSubData, chunk.data(), chunkSize);
    if (!receiveNandReply(ctx)) return false;
  }
  const bool stopped = stopRequested(ctx.maskValue());
  if (!stopped) {
    sendNandFrame(ctx, code, kSubEnd, nullptr, 0);
    if (!receiveNandReply(ctx)) return false;
  }
  endProgress(ctx);
  return !stopped;
}

bool halda5Program(StepContext& ctx, const SerialVariant& variant) {
  // The NAND stream goes out only behind a complete controller-flash stage: after a failed or
  // stopped stage 1 the device is left as it is.
  bool ok = halda5ProgramFlash(ctx, variant);
  if (ok && ctx.state.workerRun.load()) ok = halda5ProgramNand(ctx);
  const auto m = ctx.maskValue();
  if (ctx.state.workerRun.load() && (m == 0 || m == mask::kProgram))
    ctx.hooks.postUiState(ui::kReady);
  return ok;
}

}  // namespace zq
