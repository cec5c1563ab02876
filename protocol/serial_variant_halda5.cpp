// HALDA-5: flash self-test, erase-all, the two-stage program (controller flash, then the NAND
// stream taken from the records behind the type 0x55 record of the same Intel HEX file).
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "image/readers.h"
#include "image/utf8_path.h"
#include "protocol/frame_transport.h"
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
void sendNandFrame(SerialContext& ctx, std::uint8_t code, std::uint8_t sub,
                   const std::uint8_t* data, std::size_t count) {
  FrameBuffers& frames = ctx.frames;
  beginBootFrame(frames, code, static_cast<std::uint16_t>(6 + count));
  frames.tx[5] = sub;
  if (count) std::memcpy(&frames.tx[6], data, count);
  sendSerialFrame(ctx);
}

// The reply to a NAND frame: up to 10 receive calls, a refusal ends the session.
bool receiveNandReply(SerialContext& ctx) {
  if (!receiveReply(ctx, 10)) {
    transferFailure(ctx);
    return false;
  }
  if (ctx.frames.rx[4] == cmd::kRefused) {
    failSession(ctx, "ошибка записи в память");
    return false;
  }
  return true;
}

// Reads and drops what the device still sends, until the line stays quiet for one read
// time-out (at most 64 reads).
void discardPendingReplies(SerialContext& ctx) {
  std::array<std::uint8_t, 2048> sink{};
  for (int i = 0; i < 64 && ctx.port.read(sink.data(), sink.size()) > 0; ++i) {
  }
}

}  // namespace

bool halda5FlashTest(SerialContext& ctx) {
  beginBootFrame(ctx.frames, kFlashTest, 5);
  sendSerialFrame(ctx);
  bool received = false;
  for (int i = 0; i < 10 && !received; ++i) {
    received = receiveSerialFrame(ctx);
    if (sessionEnded(ctx)) return false;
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
  if (ctx.frames.rx[4] != kFlashTest || ctx.frames.rx[5] != 0) {
    failSession(ctx, "Ошибка при тестировании Flash, возможно ошибка на плате.");
    return false;
  }
  return true;
}

bool halda5Erase(SerialContext& ctx) {
  auto& st = ctx.state;
  st.setStatusText("Erase...");
  st.progressVisible = true;
  beginBootFrame(ctx.frames, cmd::kErase, 5);
  sendSerialFrame(ctx);
  for (;;) {
    if (!receiveReply(ctx, 15)) {
      transferFailure(ctx);
      return false;
    }
    const int erased = ctx.frames.rx[5];
    const int total = ctx.frames.rx[6] == 0 ? 64 : ctx.frames.rx[6];
    st.progressPercent = static_cast<std::uint16_t>(std::min(100, erased * 100 / total));
    if (erased == total) break;
  }
  const auto m = ctx.maskValue();
  if (m == 0 || m == mask::kErase) ctx.hooks.postUiState(ui::kReady);
  endProgress(ctx);
  return true;
}

namespace {

// One record of the NAND part, in file order.
struct NandRecord {
  enum Kind : std::uint8_t { Data, Address, SwitchCode } kind;
  int line;                        // 1-based line number
  std::vector<std::uint8_t> data;  // Data only
};

struct NandPart {
  int start = -1;  // line of the type 0x55 record; -1 when the file has none
  int total = 0;   // lines of the file
  std::vector<NandRecord> records;
};

// The sum of a record's bytes (count to checksum), or -1 when one is not two hex digits.
int recordSum(const std::string& line) {
  const int count = hexByte(line, 1);
  if (count < 0 || line.size() != static_cast<std::size_t>(2 * count + 11)) return -1;
  int sum = 0;
  for (std::size_t pos = 1; pos + 1 < line.size(); pos += 2) {
    const int b = hexByte(line, pos);
    if (b < 0) return -1;
    sum += b;
  }
  return sum & 0xFF;
}

std::string lineText(const char* head, int n) { return head + std::to_string(n) + ")"; }

// Reads the NAND part of the file: the records behind the type 0x55 record. A file that cannot
// be read leaves `error` with `fatal` false; a record that cannot be sent (a malformed data
// record, a data or address record whose checksum is wrong) leaves it with `fatal` true.
std::optional<NandPart> readNandPart(const std::filesystem::path& path, std::string& error,
                                     bool& fatal) {
  fatal = false;
  if (const std::string_view refusal = firmwareFileRefusal(path); !refusal.empty()) {
    error = std::string(refusal);
    return std::nullopt;
  }
  const std::string name = utf8Text(path.filename());
  const auto dot = name.rfind('.');
  auto lines = loadLines(path);
  if (dot == std::string::npos || name.substr(dot) != ".hex" || !lines || lines->empty()) {
    error = "неправильный формат файла";
    return std::nullopt;
  }
  NandPart part;
  part.total = static_cast<int>(lines->size());
  for (int n = 1; n <= part.total; ++n) {
    const std::string& line = (*lines)[static_cast<std::size_t>(n - 1)];
    if (line.size() < 11 || line[0] != ':') continue;
    const std::string type = line.substr(7, 2);
    if (type == "55") {
      part.start = n;
      continue;
    }
    if (part.start < 0) continue;
    if (type == "66") {
      part.records.push_back({NandRecord::SwitchCode, n, {}});
      continue;
    }
    if (type != "00" && type != "04") continue;
    const int sum = recordSum(line);
    if (type == "00") {
      if (sum < 0) {
        error = lineText("некорректная строка (", n);
        fatal = true;
        return std::nullopt;
      }
      const int count = hexByte(line, 1);
      std::vector<std::uint8_t> data;
      for (int j = 0; j < count; ++j)
        data.push_back(static_cast<std::uint8_t>(hexByte(line, 9 + 2 * static_cast<std::size_t>(j))));
      part.records.push_back({NandRecord::Data, n, std::move(data)});
    } else {
      part.records.push_back({NandRecord::Address, n, {}});
    }
    // A record changed on its way (its bytes no longer sum to zero) is never streamed.
    if (sum > 0) {
      error = lineText("неверная контрольная сумма (строка ", n);
      fatal = true;
      return std::nullopt;
    }
  }
  return part;
}

}  // namespace

std::string halda5NandRefusal(const StepContext& ctx) {
  std::string error;
  bool fatal = false;
  return readNandPart(ctx.link.firmwarePath, error, fatal) ? std::string() : error;
}

bool halda5ProgramNand(SerialContext& ctx) {
  auto& st = ctx.state;
  st.setLastError("");
  std::string error;
  bool fatal = false;
  const std::optional<NandPart> part = readNandPart(ctx.link.firmwarePath, error, fatal);
  if (!part) {
    if (fatal)
      failSession(ctx, error);
    else
      st.setLastError(error);
    return false;
  }

  beginBootFrame(ctx.frames, kNandStart, 5);
  sendSerialFrame(ctx);
  if (!receiveReply(ctx, 10)) {
    transferFailure(ctx);
    return false;
  }
  if (sessionEnded(ctx)) return false;
  st.setStatusText("Programming NAND Flash...");
  st.progressPercent = 0;
  st.progressVisible = true;

  std::uint8_t code = kNandData;
  std::array<std::uint8_t, kChunk> chunk{};
  std::size_t chunkSize = 0;
  const int span = part->total - part->start;
  for (const NandRecord& record : part->records) {
    if (record.kind == NandRecord::SwitchCode) {
      code = kNandDataAlt;
      continue;
    }
    bool sent = false;
    if (record.kind == NandRecord::Data) {
      for (std::uint8_t b : record.data) {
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
    const int done = record.line - part->start;
    st.setStatusText("Programming NAND Flash... " + std::to_string(done) + "/" +
                     std::to_string(span));
    st.progressPercent = static_cast<std::uint16_t>(span > 0 ? done * 100 / span : 100);
    if (stopRequested(ctx)) break;
  }
  if (chunkSize && !stopRequested(ctx)) {
    sendNandFrame(ctx, code, kSubData, chunk.data(), chunkSize);
    if (!receiveNandReply(ctx)) return false;
  }
  const bool stopped = stopRequested(ctx);
  if (!stopped) {
    sendNandFrame(ctx, code, kSubEnd, nullptr, 0);
    if (!receiveNandReply(ctx)) return false;
  }
  endProgress(ctx);
  return !stopped;
}

bool halda5Program(SerialContext& ctx, const SerialVariant& variant) {
  // The NAND stream goes out only behind a complete controller-flash stage: after a failed or
  // stopped stage 1 the device is left as it is.
  bool ok = halda5ProgramFlash(ctx, variant);
  if (ok && !sessionEnded(ctx)) ok = halda5ProgramNand(ctx);
  const auto m = ctx.maskValue();
  if (!sessionEnded(ctx) && (m == 0 || m == mask::kProgram))
    ctx.hooks.postUiState(ui::kReady);
  return ok;
}

}  // namespace zq
