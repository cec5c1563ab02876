#include "protocol/tcp_steps.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "link/local_address.h"
#include "protocol/ip_address_rule.h"
#include "protocol/password_bytes.h"
#include "protocol/block_walk.h"
#include "protocol/frame_transport.h"
#include "protocol/frames.h"
#include "protocol/step_contract.h"

namespace zq {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kSector = 1024;
constexpr milliseconds kFrameWait{1000};    // 100 polls of 10 ms
constexpr milliseconds kTextWait{400};      // 40 polls of 10 ms
constexpr milliseconds kQuietStep{200};     // the end of a text: no growth for 200 ms
constexpr milliseconds kFirstConnect{5000};  // 100 tries 50 ms apart
constexpr milliseconds kReconnect{3200};    // 80 tries 40 ms apart
constexpr milliseconds kRestartPause{200};
constexpr milliseconds kPollStep{10};
// The whole login, from the connection to the end of the device's answer to the password: the
// waits of its three texts and a few seconds beyond, so that a peer trickling bytes cannot hold
// the run.
constexpr milliseconds kLoginLimit{5000};
constexpr std::size_t kGreetingEnough = 7;  // "login" at offsets 2 to 6
constexpr std::size_t kPromptEnough = 5;    // "passw" at offsets 0 to 4

bool connectionLost(TcpContext& ctx) {
  failSession(ctx, "Соединение прервано");
  return false;
}

// The bytes as they are (tcpTextBytes makes them from the user's text); no line end.
bool sendText(TcpContext& ctx, std::string_view text) {
  if (ctx.client.send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return true;
  failSession(ctx, "error: fail to send TCP data");
  return false;
}

bool holdsAt(const FrameBuffers& frames, std::size_t at, std::string_view text) {
  if (frames.count() < at + text.size()) return false;
  return std::memcmp(frames.rx.data() + at, text.data(), text.size()) == 0;
}

// Waits for n received bytes; a receive that failed meanwhile ends the session.
bool awaitBytes(TcpContext& ctx, std::size_t n, milliseconds limit) {
  if (ctx.frames.waitForCount(n, limit)) return true;
  if (ctx.client.failed()) failSession(ctx, "error: fail to read TCP data");
  return false;
}

using Clock = std::chrono::steady_clock;

milliseconds leftUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

// A prompt may come in pieces (an embedded stack sends "\r\n" and "login: " apart): once the
// first byte is in, waits until `enough` bytes are there to judge the text, or the line has been
// quiet for one 10-ms step.
void settleText(TcpContext& ctx, std::size_t enough, Clock::time_point deadline) {
  for (std::size_t seen = ctx.frames.count(); seen < enough && Clock::now() < deadline;) {
    awaitBytes(ctx, seen + 1, std::min(kPollStep, leftUntil(deadline)));
    const std::size_t now = ctx.frames.count();
    if (now == seen) return;
    seen = now;
  }
}

enum class TextEnd { Done, Silent, Endless };

// Waits for the first byte, then until the count stops growing for 200 ms; a text that is still
// growing at the deadline is Endless.
TextEnd waitForText(TcpContext& ctx, Clock::time_point deadline) {
  if (!awaitBytes(ctx, 1, std::min(kTextWait, leftUntil(deadline)))) return TextEnd::Silent;
  for (std::size_t seen = ctx.frames.count();;) {
    // A quiet step cut short by the deadline proves nothing.
    const milliseconds step = std::min(kQuietStep, leftUntil(deadline));
    awaitBytes(ctx, seen + 1, step);
    const std::size_t now = ctx.frames.count();
    if (now == seen) return step < kQuietStep ? TextEnd::Endless : TextEnd::Done;
    seen = now;
  }
}

// Sleeps up to `d`, ending early when the session ends.
void pause(TcpContext& ctx, milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!sessionEnded(ctx) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min(milliseconds(10), d));
}

}  // namespace

bool sendTcpFrame(TcpContext& ctx) {
  FrameBuffers& frames = ctx.frames;
  const std::size_t size = finishSerialFrame(frames.tx.data(), frames.txLength);
  if (size != 0 && ctx.client.send(frames.tx.data(), size)) return true;
  failSession(ctx, "error: fail to send TCP data");
  return false;
}

// The TCP side's frame transport: the frame the receive thread collects, awaited 1 s for its
// header and 1 s for the rest unless the step gives a limit; a refusal goes to the step.
using TcpTransport = LinkTransport<TcpContext>;

template <>
TcpTransport::LinkTransport(TcpContext& ctx)
    : FrameTransport(ctx, {RefusalRule::Deliver, "не совпадает hash"}), link_(ctx) {}

template <>
bool TcpTransport::send() { return sendTcpFrame(link_); }

template <>
bool TcpTransport::takeFrame(Limit limit) {
  FrameBuffers& frames = link_.frames;
  const milliseconds wait = limit.value_or(kFrameWait);
  if (!awaitBytes(link_, 4, wait)) return false;
  if (frames.rx[0] != kMarker || frames.rx[1] != kMarkerDevice) return false;
  const std::uint16_t n = getU16(frames.rx.data() + 2);
  if (n == 0 || n > kMaxSerialLength) return false;
  const std::size_t size = static_cast<std::size_t>(n) + 6;
  if (!awaitBytes(link_, size, wait)) return false;
  // More than the frame (two frames in one segment) is refused as well.
  return frames.count() == size && BootCrc16(frames.rx.data(), size) == 0;
}

template <>
bool TcpTransport::answerDue() {
  return true;
}

template <>
bool TcpTransport::sendAnswer() {
  FrameBuffers& frames = link_.frames;
  std::memcpy(frames.tx.data(), frames.answer.data(), frames.answer.size());
  frames.txLength = 11;
  frames.resetReceive();
  if (link_.client.send(frames.answer.data(), frames.answer.size())) return true;
  failSession(link_, "error: fail to send TCP data");
  return false;
}

template <>
void TcpTransport::giveUp(const std::string& text) { failSession(link_, text); }

bool receiveTcpFrame(TcpContext& ctx) { return TcpTransport(ctx).receive(); }

bool tcpExchange(TcpContext& ctx) {
  ctx.frames.resetReceive();
  return TcpTransport(ctx).exchange();
}

namespace {

bool loginFailed(TcpContext& ctx) {
  failSession(ctx, "Неудачная попытка авторизации");
  return false;
}

// The application firmware's login: the greeting, the login name and the password, bounded as
// a whole by kLoginLimit. True when the exchange is over (or there was none); `greeted` tells
// whether the device said anything at all.
bool tcpLogin(TcpContext& ctx, bool& greeted) {
  FrameBuffers& frames = ctx.frames;
  auto deadline = Clock::now() + kLoginLimit;
  // The time the user takes in the login window does not count against the device.
  const auto askUser = [&] {
    const auto asked = Clock::now();
    std::optional<Credentials> answer = ctx.hooks.awaitLogin();
    deadline += Clock::now() - asked;
    return answer;
  };
  greeted = awaitBytes(ctx, 1, kTextWait);
  if (!greeted) return !sessionEnded(ctx);
  settleText(ctx, kGreetingEnough, deadline);
  std::optional<Credentials> login;
  if (holdsAt(frames, 2, "login")) {
    login = askUser();
    if (!login) {
      endSession(ctx);
      return false;
    }
    frames.resetReceive();
    if (!sendText(ctx, tcpTextBytes(login->user))) return false;
    if (!awaitBytes(ctx, 1, std::min(kTextWait, leftUntil(deadline)))) return loginFailed(ctx);
  }
  settleText(ctx, kPromptEnough, deadline);
  if (holdsAt(frames, 0, "passw")) {
    frames.resetReceive();
    if (!login) login = askUser();
    if (!login) {
      endSession(ctx);
      return false;
    }
    if (!sendText(ctx, tcpTextBytes(login->password))) return false;
  }
  if (waitForText(ctx, deadline) != TextEnd::Done) return loginFailed(ctx);
  frames.resetReceive();
  return !sessionEnded(ctx);
}

// Connects again to the device restarted into its TCP bootloader, which listens silently, and
// opens it with "startup". `greetingText` is the failure when the line is not silent.
bool openBootloader(TcpContext& ctx, Ipv4 ip, const char* greetingText) {
  FrameBuffers& frames = ctx.frames;
  const std::uint16_t port = ctx.settings.tcpPort;
  ctx.client.close();
  pause(ctx, kRestartPause);
  if (sessionEnded(ctx)) return false;
  frames.resetReceive();
  ctx.client.startConnect(ip, port);
  if (!ctx.client.waitConnected(kReconnect)) {
    if (!sessionEnded(ctx)) failSession(ctx, "Не удалось установить соединение");
    return false;
  }
  ctx.client.startReceive();
  if (awaitBytes(ctx, 1, kTextWait)) {
    failSession(ctx, greetingText);
    return false;
  }
  if (sessionEnded(ctx)) return false;
  if (!sendText(ctx, "startup")) return false;
  if (!receiveTcpFrame(ctx)) return connectionLost(ctx);
  return true;
}

}  // namespace

bool tcpConnect(TcpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  const std::optional<Ipv4> ip = deviceIpv4(ctx.link.ipAddress);
  if (!ip) {
    failSession(ctx, "Некорректный IP адрес");
    return false;
  }
  FrameBuffers& frames = ctx.frames;
  const std::uint16_t port = ctx.settings.tcpPort;
  ctx.state.setStatusText("Попытка соединения...");
  frames.resetReceive();
  ctx.client.startConnect(*ip, port);
  ctx.hooks.postUiState(ctx.state.startMode.load());
  ctx.state.appliedUiState.store(0xFFFF);
  if (!ctx.client.waitConnected(kFirstConnect)) {
    if (!sessionEnded(ctx)) failSession(ctx, "Не удалось установить соединение");
    return false;
  }

  // The application firmware: its greeting, the login, the switch into the TCP bootloader.
  ctx.client.startReceive();
  bool greeted = false;
  if (!tcpLogin(ctx, greeted)) return false;

  if (!sendText(ctx, "boottcp")) return false;
  if (!awaitBytes(ctx, 1, kTextWait)) {
    if (sessionEnded(ctx)) return false;
    // Silent on connect and deaf to "boottcp": the device may still be in its TCP bootloader,
    // where an earlier run that was cancelled or killed left it.
    if (greeted) return connectionLost(ctx);
    if (!openBootloader(ctx, *ip, "Соединение прервано")) return false;
  } else {
    awaitBytes(ctx, 2, kTextWait);
    if (!holdsAt(frames, 0, "ok")) {
      failSession(ctx, "Данная версия микрокода не поддерживает обновление по TCP/IP");
      return false;
    }
    // The device restarts into its TCP bootloader.
    if (!openBootloader(ctx, *ip, "Не удалось перевести устройство в режим TCP BootLoader")) return false;
  }
  ctx.state.connected.store(true);
  tcpReadSerialNumber(ctx);
  if (ctx.state.postedUiState.load() != ui::kAuto) ctx.hooks.postUiState(ui::kReady);
  ctx.state.setStatusText("");
  return true;
}

bool tcpReadSerialNumber(TcpContext& ctx) {
  beginBootFrame(ctx.frames, cmd::kReadSerial, 5);
  if (!tcpExchange(ctx)) return false;
  ctx.state.deviceSerial.store(getU32(ctx.frames.rx.data() + 5));
  return true;
}

bool tcpWriteSerialNumber(TcpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  beginBootFrame(ctx.frames, cmd::kWriteSerial, 9);
  putU32(ctx.frames.tx.data() + 5, ctx.state.deviceSerial.load());
  if (!tcpExchange(ctx)) return connectionLost(ctx);
  return serialNumberAnswer(ctx, ctx.frames.rx[5], "не удалось записать серийник");
}

namespace {

bool eraseSectors(TcpContext& ctx, int m) {
  std::vector<int> sectors;
  for (int i = 0; i < m; ++i) sectors.push_back(i);
  return walkUnits(ctx, sectors, {UnitStop::OnStop, false}, [&](int i) {
    beginBootFrame(ctx.frames, cmd::kErase, 6);
    ctx.frames.tx[5] = static_cast<std::uint8_t>(i);
    if (!tcpExchange(ctx)) {
      connectionLost(ctx);
      return BlockOutcome::Failed;
    }
    // Any frame counts as done except a refusal: the sector keeps its old contents then.
    if (ctx.frames.rx[4] != cmd::kRefused) return BlockOutcome::Next;
    failSession(ctx, "Команда не принята");
    return BlockOutcome::Failed;
  });
}

// The sectors first..end-1 that an image of `image` bytes holds.
int sectorEnd(const FirmwareImage& image, int end) {
  return std::min<int>(end, static_cast<int>(std::min(image.size() / kSector, kSectorMapSize)));
}

}  // namespace

bool tcpEraseAutomatic(TcpContext& ctx, int n) {
  if (sessionEnded(ctx)) return false;
  int m = 0;
  for (int k = std::min<int>(n, static_cast<int>(kSectorMapSize)); k-- > 0;) {
    if (ctx.sectors.flag(static_cast<std::size_t>(k)) != 0) {
      m = k + 1;
      break;
    }
  }
  if (m <= 1) m = n;
  return eraseSectors(ctx, m);
}

bool tcpErasePlain(TcpContext& ctx, int n) {
  if (sessionEnded(ctx)) return false;
  return eraseSectors(ctx, n);
}

namespace {

constexpr WalkRules kProgramWalk{
    .caption = "Programming...", .countPrefix = "Programming...", .ownBit = mask::kProgram};
constexpr WalkRules kVerifyWalk{.caption = "Verify...", .countPrefix = "Verify...", .ownBit = mask::kVerify};

std::size_t walkFrom(int first) { return static_cast<std::size_t>(std::max(first, 0)); }

}  // namespace

bool tcpProgram(TcpContext& ctx, int size, int first, int end) {
  if (sessionEnded(ctx)) return false;
  const std::unique_ptr<FirmwareImage> image = stepImage(ctx, {ReaderKind::General, size}, mask::kProgram);
  if (!image || protectedSectorsRefused(ctx, walkFrom(first))) return false;
  const auto to = static_cast<std::size_t>(std::max(sectorEnd(*image, end), 0));
  return walkBlocks(ctx, kProgramWalk, walkFrom(first), to, [&](std::size_t k) {
    putProgramFrame(ctx.frames, static_cast<std::uint32_t>(k - first) * kSector, image->data() + k * kSector);
    if (!tcpExchange(ctx)) {
      connectionLost(ctx);
      return BlockOutcome::Failed;
    }
    if (ctx.frames.rx[4] != cmd::kRefused) return BlockOutcome::Next;
    failSession(ctx, "ошибка записи в память");
    return BlockOutcome::Failed;
  });
}

bool tcpVerify(TcpContext& ctx, int size, int first, int end) {
  const std::unique_ptr<FirmwareImage> image = stepImage(ctx, {ReaderKind::General, size}, mask::kVerify);
  if (!image) return false;
  if (sessionEnded(ctx)) return false;
  const auto to = static_cast<std::size_t>(std::max(sectorEnd(*image, end), 0));
  return walkBlocks(ctx, kVerifyWalk, walkFrom(first), to, [&](std::size_t k) {
    putVerifyFrame(ctx.frames, static_cast<std::uint32_t>(k - first) * kSector);
    if (!tcpExchange(ctx)) {
      connectionLost(ctx);
      return BlockOutcome::Failed;
    }
    const std::size_t i = firstDifference(ctx.frames.rx.data() + 8, verifyBytesIn(ctx.frames),
                                          image->data() + k * kSector);
    if (i == kSector) return BlockOutcome::Next;
    verifyDifference(ctx, static_cast<std::uint32_t>(k * kSector + i), 6);
    return BlockOutcome::Failed;
  });
}

bool tcpRun(TcpContext& ctx) {
  if (sessionEnded(ctx)) return false;
  beginBootFrame(ctx.frames, cmd::kRun, 5);
  if (!tcpExchange(ctx)) return connectionLost(ctx);
  ctx.client.close();
  return true;
}

}  // namespace zq
