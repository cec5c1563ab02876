// Block erase, sector erase E, and the program and verify variants A to D, each driven by one
// rule record per variant.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"

namespace zq {

namespace {

constexpr std::uint32_t kUpperWindow = 0xFE0000;  // (offset - 0x20000) modulo 2^24

struct ProgramRule {
  std::uint32_t offsetBase;   // added to k * 1024, modulo 2^24
  bool echoRequired;          // the reply must carry 0x03; otherwise only 0x1F is refused
  bool stopBeforeEach;        // the mask is tested before each sector, not after it
  bool stopOnReset;           // leave also when the mask is 0x10
  bool statusBeforeSend;      // the status shows the sectors done before the send
  const char* statusPrefix;
  bool postReady;             // UiState 2 at the end when the mask is 0 or 4
};

constexpr ProgramRule kProgramA{0, true, false, false, true, "Programming... ", true};
constexpr ProgramRule kProgramD{kUpperWindow, false, true, true, false, "Programming...", true};
constexpr ProgramRule kProgramF{0, true, false, true, true, "Programming... ", false};

struct VerifyRule {
  int sends;                  // sends per sector
  int receives;               // receive calls per send
  int replyOffset;            // where the 1024 device bytes start in the reply
  std::uint32_t addressBase;  // of the mismatch address
  int addressDigits;
  bool threeBytesPerWord;     // a 0 at every fourth byte is accepted
  bool stopOnReset;           // leave also when the mask is 0x10
};

constexpr VerifyRule kVerifyA{3, 3, 8, 0x08000000, 8, false, false};
constexpr VerifyRule kVerifyB{1, 10, 8, 0x08000000, 8, false, false};
constexpr VerifyRule kVerifyC{1, 10, 8, 0, 6, true, false};
constexpr VerifyRule kVerifyD{1, 10, 8, kUpperWindow, 6, false, true};
constexpr VerifyRule kVerifyF{1, 10, 9, 0, 6, false, true};

// The image of a program or verify step: the session image, loaded if missing. On failure the
// reader's text is shown and UiState 2 posted when the mask is 0 or the step's bit.
bool imageForStep(SerialContext& ctx, std::uint16_t ownBit) {
  if (loadSessionImage(ctx)) return true;
  ctx.hooks.reportError(ctx.state.lastError());
  postReadyIf(ctx, ownBit);
  return false;
}

int sectorLimit(const FirmwareImage& image, int sectors) {
  return std::min(sectors, static_cast<int>(image.sizeKiB()));
}

int usedSectors(const SectorMap& map, int limit) {
  int s = 0;
  for (int k = 0; k < limit; ++k)
    if (map.used(static_cast<std::size_t>(k))) ++s;
  return s;
}

// Program A, D and stage 1 of F over the sectors 0 .. sectors - 1 of `image`.
bool programSectors(SerialContext& ctx, const FirmwareImage& image, int sectors,
                    const ProgramRule& rule) {
  auto& st = ctx.state;
  FrameBuffers& frames = ctx.frames;
  const int limit = sectorLimit(image, sectors);
  const int total = usedSectors(ctx.sectors, limit);
  st.setStatusText("Programming...");
  st.progressPercent = 0;
  st.progressVisible = true;
  int done = 0;
  bool stopped = false;
  for (int k = 0; k < limit; ++k) {
    if (rule.stopBeforeEach && stopRequested(ctx, rule.stopOnReset)) {
      stopped = true;
      break;
    }
    if (!ctx.sectors.used(static_cast<std::size_t>(k))) continue;
    if (rule.statusBeforeSend)
      st.setStatusText(rule.statusPrefix + std::to_string(done) + "/" + std::to_string(total));
    beginBootFrame(frames, cmd::kProgram, 1032);
    putU24(&frames.tx[5], (rule.offsetBase + static_cast<std::uint32_t>(k) * 1024u) & 0xFFFFFFu);
    std::memcpy(&frames.tx[8], image.data() + static_cast<std::size_t>(k) * kSectorSize,
                kSectorSize);
    sendSerialFrame(ctx);
    if (!receiveReplyAt(ctx, 10, cmd::kProgram, getU24(&frames.tx[5]),
                        ReplyMatch::OffsetOfSameCommand)) {
      transferFailure(ctx);
      return false;
    }
    const std::uint8_t code = frames.rx[4];
    if (rule.echoRequired ? code != cmd::kProgram : code == cmd::kRefused) {
      failSession(ctx, "ошибка записи в память");
      return false;
    }
    ++done;
    st.progressPercent = static_cast<std::uint16_t>(done * 100 / total);
    if (!rule.statusBeforeSend)
      st.setStatusText(rule.statusPrefix + std::to_string(done) + "/" + std::to_string(total));
    if (!rule.stopBeforeEach && stopRequested(ctx, rule.stopOnReset)) {
      stopped = true;
      break;
    }
  }
  if (rule.postReady) postReadyIf(ctx, mask::kProgram);
  endProgress(ctx);
  return !stopped;
}

// Verify A to D and F over the sectors 0 .. sectors - 1 of `image`.
bool verifySectors(SerialContext& ctx, const FirmwareImage& image, int sectors,
                   const VerifyRule& rule) {
  auto& st = ctx.state;
  FrameBuffers& frames = ctx.frames;
  const int limit = sectorLimit(image, sectors);
  const int total = usedSectors(ctx.sectors, limit);
  st.setStatusText("Verify...");
  st.progressPercent = 0;
  st.progressVisible = true;
  int done = 0;
  bool stopped = false;
  for (int k = 0; k < limit; ++k) {
    if (!ctx.sectors.used(static_cast<std::size_t>(k))) continue;
    const auto offset = static_cast<std::uint32_t>(k) * 1024u;
    bool received = false;
    for (int attempt = 0; attempt < rule.sends && !received; ++attempt) {
      beginBootFrame(frames, cmd::kVerify, 8);
      putU24(&frames.tx[5], offset);
      sendSerialFrame(ctx);
      received = receiveReplyAt(ctx, rule.receives, cmd::kVerify, offset,
                                ReplyMatch::CommandAndOffset);
      if (!st.workerRun.load()) break;
    }
    if (!received) {
      transferFailure(ctx);
      return false;
    }
    const std::uint8_t* device = &frames.rx[static_cast<std::size_t>(rule.replyOffset)];
    const std::uint8_t* source = image.data() + offset;
    for (std::size_t i = 0; i < kSectorSize; ++i) {
      if (device[i] == source[i]) continue;
      if (rule.threeBytesPerWord && i % 4 == 3 && device[i] == 0) continue;
      const std::uint32_t address = rule.addressBase + offset + static_cast<std::uint32_t>(i);
      return verifyDifference(ctx, address, rule.addressDigits);
    }
    ++done;
    st.progressPercent = static_cast<std::uint16_t>(done * 100 / total);
    st.setStatusText("Verify... " + std::to_string(done) + "/" + std::to_string(total));
    if (stopRequested(ctx, rule.stopOnReset)) {
      stopped = true;
      break;
    }
  }
  postReadyIf(ctx, mask::kVerify);
  endProgress(ctx);
  return !stopped;
}

const ProgramRule& programRule(VariantKind kind) {
  return kind == VariantKind::D ? kProgramD : kProgramA;
}

const VerifyRule& verifyRule(VariantKind kind) {
  switch (kind) {
    case VariantKind::A: return kVerifyA;
    case VariantKind::B: return kVerifyB;
    case VariantKind::C: return kVerifyC;
    case VariantKind::D: return kVerifyD;
    default: return kVerifyF;
  }
}

constexpr std::size_t kQorFirstRemoved = 96;
constexpr std::size_t kQorRemovedCount = 16;  // sectors 96 .. 111

}  // namespace

// ---------------------------------------------------------------------------------------------

bool blockErase(SerialContext& ctx) {
  auto& st = ctx.state;
  FrameBuffers& frames = ctx.frames;
  st.setStatusText("Erase...");
  st.progressVisible = true;
  for (int b = 0; b < 256; ++b) {
    beginBootFrame(frames, cmd::kErase, 6);
    frames.tx[5] = static_cast<std::uint8_t>(b);
    sendSerialFrame(ctx);
    if (!receiveReply(ctx, 25)) {
      transferFailure(ctx);
      return false;
    }
    const int erased = frames.rx[5];
    const int blocks = frames.rx[6];
    if (blocks != 0) st.progressPercent = static_cast<std::uint16_t>((erased + 1) * 100 / blocks);
    if (erased + 1 >= blocks) {
      postReadyIf(ctx, mask::kErase);
      endProgress(ctx);
      return true;
    }
  }
  failSession(ctx, "Превышен счетчик стираемых блоков");
  return false;
}

bool sectorEraseE(SerialContext& ctx, const SerialVariant& variant) {
  auto& st = ctx.state;
  FrameBuffers& frames = ctx.frames;
  st.setStatusText("Erase...");
  st.progressVisible = true;
  const bool automatic = ctx.maskValue() == mask::kAuto;
  std::vector<int> toErase;
  for (int s = variant.eraseFirst; s <= variant.eraseLast; ++s)
    if (!automatic || ctx.sectors.used(static_cast<std::size_t>(s))) toErase.push_back(s);
  const int total = static_cast<int>(toErase.size());
  int erased = 0;
  for (int sector : toErase) {
    beginBootFrame(frames, cmd::kErase, 7);
    frames.tx[5] = static_cast<std::uint8_t>(sector);
    frames.tx[6] = 0;  // the bootloader ignores this byte; sent as 0 rather than stale buffer
    sendSerialFrame(ctx);
    if (!receiveReply(ctx, 15)) {
      transferFailure(ctx);
      return false;
    }
    ++erased;
    st.progressPercent = static_cast<std::uint16_t>(erased * 100 / total);
  }
  postReadyIf(ctx, mask::kErase);
  endProgress(ctx);
  return true;
}

bool variantProgram(SerialContext& ctx, const SerialVariant& variant) {
  if (!imageForStep(ctx, mask::kProgram)) return false;
  auto& image = *ctx.state.image;
  if (variant.qor) {
    if (image.size() > 12 && image[11] == 0x07 && image[12] == 0x11) {
      const LocalDateTime now = localNow();
      image[2] = static_cast<std::uint8_t>(now.day);
      image[3] = static_cast<std::uint8_t>(now.month);
      image[4] = static_cast<std::uint8_t>(now.year % 100);
      image[5] = static_cast<std::uint8_t>(now.hour);
      image[6] = static_cast<std::uint8_t>(now.minute);
    }
    ctx.sectors.clear(kQorFirstRemoved, kQorRemovedCount);
  }
  return programSectors(ctx, image, variant.sectors, programRule(variant.kind));
}

bool variantVerify(SerialContext& ctx, const SerialVariant& variant) {
  if (!imageForStep(ctx, mask::kVerify)) return false;
  auto& image = *ctx.state.image;
  if (variant.qor) {
    for (std::size_t i = 2; i <= 6 && i < image.size(); ++i) image[i] = 0;
    ctx.sectors.clear(kQorFirstRemoved, kQorRemovedCount);
  }
  return verifySectors(ctx, image, variant.sectors, verifyRule(variant.kind));
}

// ---------------------------------------------------------------------------------------------
// HALDA-5: the controller-flash parts. Each step reads the file anew into an image of its own.

bool halda5ProgramFlash(SerialContext& ctx, const SerialVariant& variant) {
  auto image = readImage(ctx, ctx.image);
  if (!image) {
    ctx.hooks.reportError(ctx.state.lastError());
    postReadyIf(ctx, mask::kProgram);
    return false;
  }
  return programSectors(ctx, *image, variant.sectors, kProgramF);
}

bool halda5Verify(SerialContext& ctx, const SerialVariant& variant) {
  auto image = readImage(ctx, ctx.image);
  if (!image) {
    ctx.hooks.reportError(ctx.state.lastError());
    postReadyIf(ctx, mask::kVerify);
    return false;
  }
  return verifySectors(ctx, *image, variant.sectors, kVerifyF);
}

}  // namespace zq
