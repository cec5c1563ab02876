// The one walk over the 1-KiB blocks of an image that the program and verify steps of every link
// take: status text and progress, the mask check between blocks, UiState 2 and the end of the
// progress. What a link sends and checks for one block is the caller's; how the walk shows its
// count and when it stops is a row of WalkRules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/firmware_image.h"
#include "protocol/step_context.h"

namespace zq {

enum class BlockOutcome : std::uint8_t {
  Next,    // the block is done
  Failed,  // the step ends at once (the failure is kept for the runner, or the session has ended)
};

struct WalkRules {
  const char* caption;          // the status text as the walk starts
  const char* countPrefix;      // the status text before "done/total"
  std::uint16_t ownBit;         // the step's mask bit (UiState 2 when the mask is 0 or this)
  bool resetProgress = false;   // progress 0 as the walk starts
  bool countBeforeBlock = false;  // the count shows the blocks done before each block goes out
  bool stopBeforeEach = false;  // the mask is tested before each block, not after it
  bool stopOnReset = true;      // the restart request 16 stops the walk as well as 0
  bool readyAtStart = false;    // UiState 2 is posted before the first block as well
  bool readyAtEnd = true;
  bool consoleLines = false;    // in console mode each count is also printed as a line
  bool stoppedIsDone = false;   // a walk stopped by the mask returns true (the runner sees Stopped)
};

// Blocks from..to-1 that the sector map marks.
std::uint32_t usedBetween(const SectorMap& sectors, std::size_t from, std::size_t to);

// Calls block(k) for each marked block k from `from` up to `to`, in rising order. False when a
// block failed or the mask stopped the walk (unless stoppedIsDone).
bool walkBlocks(StepContext& ctx, const WalkRules& rules, std::size_t from, std::size_t to,
                const std::function<BlockOutcome(std::size_t)>& block);

// When an erase by units (sectors, pages) leaves its walk early.
enum class UnitStop : std::uint8_t {
  Never,
  OnRestart,  // the restart request 16
  OnStop,     // 0 or 16
};

struct UnitWalkRules {
  UnitStop stop;
  bool stoppedIsDone;  // a walk left on the mask returns true (the runner sees Stopped)
};

// The erase by units: "Erase..." and the progress bar, unit(u) for each of `units` in order,
// progress by units done, UiState 2 and the end of the progress. False when a unit failed or the
// mask stopped the walk (unless stoppedIsDone).
bool walkUnits(StepContext& ctx, const std::vector<int>& units, UnitWalkRules rules,
               const std::function<BlockOutcome(int)>& unit);

// The erase by blocks: the erase frame for block b = 0, 1, ... goes out through exchange() until
// the reply says the last block is erased (byte 5 the block erased, byte 6 the number of blocks),
// at most 256 blocks ("Превышен счетчик стираемых блоков" ends the session). exchange() reports
// its own failures; false then.
bool eraseByBlocks(StepContext& ctx, const std::function<bool()>& exchange);

// Where `device` (have bytes of it) first differs from the 1024 bytes of `source`; kSectorSize
// when they agree. Bytes beyond `have` count as different: a short reply is no proof. With
// `zeroPadWords` a 0 at every fourth byte is accepted (three bytes per word).
std::size_t firstDifference(const std::uint8_t* device, std::size_t have, const std::uint8_t* source,
                            bool zeroPadWords = false);

// The bytes of a verify reply's block: behind command and 3-byte offset, as far as the frame's
// length N says (serial/TCP form).
std::size_t verifyBytesIn(const FrameBuffers& frames);

// The program frame of the serial/TCP form for `data` (1024 bytes) at `offset`.
void putProgramFrame(FrameBuffers& frames, std::uint32_t offset, const std::uint8_t* data);
// The verify request of the serial/TCP form for the block at `offset`.
void putVerifyFrame(FrameBuffers& frames, std::uint32_t offset);

}  // namespace zq
