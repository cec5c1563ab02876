#include "service/fram_clock.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "image/readers.h"
#include "image/record_writers.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"

namespace zq {

namespace {

std::string twoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// UiState 2 after a step, unless the session has been ended meanwhile.
void postReady(SerialContext& ctx) {
  if (!sessionEnded(ctx)) ctx.hooks.postUiState(ui::kReady);
}

// Sends the frame in the transmit buffer and takes its reply; a transfer failure ends the
// session.
bool exchange(SerialContext& ctx) {
  sendSerialFrame(ctx);
  if (receiveReply(ctx, 10)) return true;
  transferFailure(ctx);
  return false;
}

constexpr std::string_view kSaveFailed = "Не удалось сохранить файл ";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clock

std::uint8_t toBcd(int value) {
  value %= 100;
  return static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10));
}

int fromBcd(std::uint8_t value) { return (value & 0x0F) + 10 * (value >> 4); }

std::array<std::uint8_t, 7> clockPayload(const LocalDateTime& t) {
  return {toBcd(t.second), toBcd(t.minute), toBcd(t.hour), static_cast<std::uint8_t>(t.weekday),
          toBcd(t.day),    toBcd(t.month),  toBcd(t.year % 100)};
}

std::string weekdayName(int weekday) {
  static constexpr std::string_view kNames[] = {
      "Некорректный день недели", "Понедельник", "Вторник", "Среда",
      "Четверг",                  "Пятница",     "Суббота", "Воскресение"};
  if (weekday < 1 || weekday > 7) weekday = 0;
  return std::string(kNames[weekday]);
}

std::string formatDateTime(const LocalDateTime& t) {
  std::string year = std::to_string(t.year);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return twoDigits(t.day) + "." + twoDigits(t.month) + "." + year + " " + twoDigits(t.hour) +
         ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
}

bool clockSet(SerialContext& ctx) {
  const LocalDateTime now = localNow();
  FrameBuffers& frames = ctx.frames;
  beginBootFrame(frames, cmd::kClockSet, 12);
  const auto payload = clockPayload(now);
  std::memcpy(&frames.tx[5], payload.data(), payload.size());
  if (!exchange(ctx)) return false;
  if (frames.rx[4] != cmd::kClockSet) {
    failSession(ctx, "ошибка записи в RTC");
    return false;
  }
  ctx.hooks.showInformation("Установлено время: " + formatDateTime(now) + " " +
                            weekdayName(now.weekday));
  postReady(ctx);
  return true;
}

bool clockRead(SerialContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  beginBootFrame(frames, cmd::kClockRead, 5);
  if (!exchange(ctx)) return false;
  if (frames.rx[4] != cmd::kClockRead) {
    failSession(ctx, "ошибка чтения RTC");
    return false;
  }
  LocalDateTime t;
  t.second = fromBcd(frames.rx[5]);
  t.minute = fromBcd(frames.rx[6]);
  t.hour = fromBcd(frames.rx[7]);
  t.weekday = frames.rx[8] >= 8 ? 0 : frames.rx[8];
  t.day = fromBcd(frames.rx[9]);
  t.month = fromBcd(frames.rx[10]);
  t.year = 2000 + fromBcd(frames.rx[11]);
  ctx.hooks.showInformation("Время устройства: " + formatDateTime(t) + " " +
                            weekdayName(t.weekday));
  postReady(ctx);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fill byte

std::optional<std::uint8_t> parseFillByte(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("$")) {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = 0u - value;
  return static_cast<std::uint8_t>(value & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// FRAM steps

bool framWrite(SerialContext& ctx) {
  auto& st = ctx.state;
  FileDialogRequest request;
  request.kind = kOpenDialog;
  if (!ctx.hooks.awaitFileDialog(request)) {
    postReady(ctx);
    return false;
  }
  // The FRAM file has a sector map of its own: the session's map belongs to the firmware image.
  SectorMap framSectors;
  auto image = readFram(st.dialogFile.get(), kFramBlocks, framSectors, st);
  if (!image) {
    ctx.hooks.reportError(st.lastError());
    postReady(ctx);
    return false;
  }
  // A file without one data record for the FRAM (another kind of file, an address record and
  // the end only) would turn the whole FRAM to 0xFF: it is refused before anything is sent.
  if (!framSectors.anyUsed(0, kFramBlocks - 1)) {
    ctx.hooks.reportError(std::string(kNoFramDataText));
    postReady(ctx);
    return false;
  }
  st.setStatusText("Programming FRAM...");
  st.progressPercent = 0;
  st.progressVisible = true;
  FrameBuffers& frames = ctx.frames;
  int written = 0;
  while (written < kFramBlocks) {
    const auto offset = static_cast<std::uint32_t>(written) * 1024u;
    beginBootFrame(frames, cmd::kFramWrite, 1032);
    putU24(&frames.tx[5], offset);
    std::memcpy(&frames.tx[8], image->data() + offset, 1024);
    if (!exchange(ctx)) return false;
    if (frames.rx[4] != cmd::kFramWrite) {
      failSession(ctx, "ошибка записи во FRAM");
      return false;
    }
    ++written;
    st.progressPercent = static_cast<std::uint16_t>(written * 100 / kFramBlocks);
    st.setStatusText("Programming FRAM...... " + std::to_string(written) + "/32");
    if (ctx.maskValue() == 0) break;
  }
  endProgress(ctx);
  // A write stopped before its last block has not written the FRAM: no success box.
  if (written == kFramBlocks) ctx.hooks.showInformation("FRAM успешно записана");
  postReady(ctx);
  return written == kFramBlocks;
}

bool framRead(SerialContext& ctx) {
  auto& st = ctx.state;
  FileDialogRequest request;
  request.kind = kSaveDialog;
  request.fileName = std::string();
  request.filter = "Intel HEX|*.hex";
  if (!ctx.hooks.awaitFileDialog(request)) {
    postReady(ctx);
    return false;
  }
  std::vector<std::uint8_t> buffer(kFramSize, 0);
  st.setStatusText("Read FRAM...");
  st.progressVisible = true;
  FrameBuffers& frames = ctx.frames;
  int read = 0;
  while (read < kFramBlocks) {
    const auto offset = static_cast<std::uint32_t>(read) * 1024u;
    beginBootFrame(frames, cmd::kFramRead, 8);
    putU24(&frames.tx[5], offset);
    if (!exchange(ctx)) return false;
    std::memcpy(buffer.data() + offset, &frames.rx[8], 1024);
    ++read;
    st.progressPercent = static_cast<std::uint16_t>(read * 100 / kFramBlocks);
    st.setStatusText("Read FRAM... " + std::to_string(read) + "/" + "32");
    if (ctx.maskValue() == 0) break;
  }
  // A read stopped before its last block writes no file: a partial dump is no FRAM image.
  const bool complete = read == kFramBlocks;
  const std::string path = st.dialogFile.get();
  const bool saved = complete && writeFramHexFile(path, buffer.data(), buffer.size());
  endProgress(ctx);
  if (complete && !saved)
    ctx.hooks.reportError(std::string(kSaveFailed) + path);
  else if (saved)
    ctx.hooks.showInformation("FRAM успешно прочитана");
  postReady(ctx);
  return saved;
}

bool framFill(SerialContext& ctx) {
  auto& st = ctx.state;
  std::optional<std::uint8_t> value;
  if (st.fillByteValid.load()) value = parseFillByte(st.fillByteText.get());
  if (!value) {
    ctx.hooks.reportError("Некорректное значение байта");
    postReady(ctx);
    return false;
  }
  beginBootFrame(ctx.frames, cmd::kFramFill, 6);
  ctx.frames.tx[5] = *value;
  if (!exchange(ctx)) return false;
  ctx.hooks.showInformation("FRAM успешно заполнена");
  postReady(ctx);
  return true;
}

}  // namespace zq
