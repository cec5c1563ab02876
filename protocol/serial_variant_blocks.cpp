// Block erase, sector erase E, and the program and verify variants A to D, each driven by one
// rule record per variant.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/block_walk.h"
#include "protocol/frames.h"
#include "protocol/serial_steps.h"
#include "protocol/serial_variants.h"

namespace zq {

namespace {

constexpr std::uint32_t kUpperWindow = 0xFE0000;  // (offset - 0x20000) modulo 2^24

struct ProgramRule {
  WalkRules walk;
  std::uint32_t offsetBase;  // added to k * 1024, modulo 2^24
  bool echoRequired;         // the reply must carry 0x03; otherwise only 0x1F is refused
};

constexpr ProgramRule kProgramA{{.caption = "Programming...", .countPrefix = "Programming... ",
                                  .ownBit = mask::kProgram, .resetProgress = true,
                                  .countBeforeBlock = true, .stopOnReset = false},
                                 0, true};
constexpr ProgramRule kProgramD{{.caption = "Programming...", .countPrefix = "Programming...",
                                  .ownBit = mask::kProgram, .resetProgress = true, .stopBeforeEach = true},
                                 kUpperWindow, false};
constexpr ProgramRule kProgramF{{.caption = "Programming...", .countPrefix = "Programming... ",
                                  .ownBit = mask::kProgram, .resetProgress = true,
                                  .countBeforeBlock = true, .readyAtEnd = false},
                                 0, true};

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

std::size_t sectorLimit(const FirmwareImage& image, int sectors) {
  return static_cast<std::size_t>(std::clamp(sectors, 0, static_cast<int>(image.sizeKiB())));
}

// Program A, D and stage 1 of F over the sectors 0 .. sectors - 1 of `image`.
bool programSectors(SerialContext& ctx, const FirmwareImage& image, int sectors,
                    const ProgramRule& rule) {
  return walkBlocks(ctx, rule.walk, 0, sectorLimit(image, sectors), [&](std::size_t k) {
    const std::uint32_t offset = (rule.offsetBase + static_cast<std::uint32_t>(k) * 1024u) & 0xFFFFFFu;
    if (!serialProgramBlock(ctx, image.data() + k * kSectorSize, offset)) return BlockOutcome::Failed;
    const std::uint8_t code = ctx.frames.rx[4];
    if (rule.echoRequired ? code == cmd::kProgram : code != cmd::kRefused) return BlockOutcome::Next;
    failSession(ctx, "ошибка записи в память");
    return BlockOutcome::Failed;
  });
}

// Verify A to D and F over the sectors 0 .. sectors - 1 of `image`.
bool verifySectors(SerialContext& ctx, const FirmwareImage& image, int sectors,
                   const VerifyRule& rule) {
  const WalkRules walk{.caption = "Verify...", .countPrefix = "Verify... ", .ownBit = mask::kVerify,
                       .resetProgress = true, .stopOnReset = rule.stopOnReset};
  return walkBlocks(ctx, walk, 0, sectorLimit(image, sectors), [&](std::size_t k) {
    const auto offset = static_cast<std::uint32_t>(k) * 1024u;
    if (!serialVerifyBlock(ctx, offset, rule.sends, rule.receives, ")")) return BlockOutcome::Failed;
    const std::uint8_t* device = &ctx.frames.rx[static_cast<std::size_t>(rule.replyOffset)];
    const std::size_t i = firstDifference(device, kSectorSize, image.data() + offset, rule.threeBytesPerWord);
    if (i == kSectorSize) return BlockOutcome::Next;
    verifyDifference(ctx, rule.addressBase + offset + static_cast<std::uint32_t>(i), rule.addressDigits);
    return BlockOutcome::Failed;
  });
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
  return eraseByBlocks(ctx, [&ctx] {
    sendSerialFrame(ctx);
    return receiveReply(ctx, 25) || transferFailure(ctx);
  });
}

bool sectorEraseE(SerialContext& ctx, const SerialVariant& variant) {
  const bool automatic = ctx.maskValue() == mask::kAuto;
  std::vector<int> toErase;
  for (int s = variant.eraseFirst; s <= variant.eraseLast; ++s)
    if (!automatic || ctx.sectors.used(static_cast<std::size_t>(s))) toErase.push_back(s);
  return walkUnits(ctx, toErase, {UnitStop::Never, true}, [&](int sector) {
    beginBootFrame(ctx.frames, cmd::kErase, 7);
    ctx.frames.tx[5] = static_cast<std::uint8_t>(sector);
    ctx.frames.tx[6] = 0;  // the bootloader ignores this byte; sent as 0 rather than stale buffer
    sendSerialFrame(ctx);
    if (receiveReply(ctx, 15)) return BlockOutcome::Next;
    transferFailure(ctx);
    return BlockOutcome::Failed;
  });
}

bool variantProgram(SerialContext& ctx, const SerialVariant& variant) {
  if (!sessionImageForStep(ctx, mask::kProgram)) return false;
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
  if (!sessionImageForStep(ctx, mask::kVerify)) return false;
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
  const auto image = stepImage(ctx, ctx.image, mask::kProgram);
  return image && programSectors(ctx, *image, variant.sectors, kProgramF);
}

bool halda5Verify(SerialContext& ctx, const SerialVariant& variant) {
  const auto image = stepImage(ctx, ctx.image, mask::kVerify);
  return image && verifySectors(ctx, *image, variant.sectors, kVerifyF);
}

}  // namespace zq
