#include "engine/read_back.h"

#include <algorithm>
#include <string>

#include "engine/plan.h"
#include "engine/session.h"
#include "image/backup_writer.h"
#include "image/identify.h"
#include "image/utf8_path.h"
#include "protocol/step_contract.h"

namespace zq {
namespace {

// The validity markers the general reader writes into four models' images (by list index):
// a backup leaves them out again, so that the reader takes the file back and writes them itself.
struct Markers {
  int device;
  std::uint32_t application;
  std::uint32_t bootloader;
};
constexpr Markers kMarkers[] = {
    {0, 0x3BFFC, 0x3EFFC}, {3, 0x1BFFC, 0x1EFFC}, {4, 0x3BFFC, 0x3EFFC}, {23, 0x3BFFC, 0x3F4FC}};
constexpr std::uint32_t kApplicationMarker = 0x12345678;
constexpr std::uint32_t kBootloaderMarker = 0x87654321;

void clearWord(FirmwareImage& image, std::uint32_t at, std::uint32_t value) {
  if (at + 4 > image.size()) return;
  const std::uint32_t word = image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
                             (static_cast<std::uint32_t>(image[at + 3]) << 24);
  if (word != value) return;
  for (std::uint32_t i = 0; i < 4; ++i) image[at + i] = 0xFF;
}

void removeReaderMarkers(const Procedure& row, const StepContext& ctx, FirmwareImage& image) {
  if (row.image.reader != ReaderKind::General || ctx.connection() == ConnectionType::Usb) return;
  for (const Markers& m : kMarkers) {
    if (m.device != ctx.device()) continue;
    clearWord(image, m.application, kApplicationMarker);
    clearWord(image, m.bootloader, kBootloaderMarker);
  }
}

// The first line by which the identification table names the model, for the models it names.
std::string headerFor(const StepContext& ctx) {
  const ConnectionType type = ctx.connection();
  for (const SignatureEntry& e : signatureTable()) {
    const int index = type == ConnectionType::Serial     ? e.serial
                      : type == ConnectionType::Ethernet ? e.ethernet
                                                         : e.usbKind;
    if (index == selectedModel(ctx) && index >= 0) return identificationHeader(e.identifier, e.lineLength, e.position);
  }
  return {};
}

bool backupDevice(const Procedure& row, LinkSession& link, StepContext& ctx) {
  RunRecord& record = ctx.state.record;
  const std::optional<ReadBackSpan> span = readBackSpan(row, ctx.device());
  if (!span) {
    failSession(ctx, "Backup not possible: procedure " + std::string(row.id) +
                         " cannot read its flash back whole (the model's memory or file holds what a "
                         "read-back does not give); no file was written");
    return false;
  }
  FirmwareImage image(static_cast<std::size_t>(row.image.sizeKiB));
  SectorMap read;
  std::uint32_t total = 0;
  for (int k = span->first; k < span->end; ++k)
    if (!isProtected(row, k)) ++total;
  ctx.state.setStatusText("Backup...");
  ctx.state.progressVisible.store(true);
  std::uint32_t done = 0;
  for (int k = span->first; k < span->end; ++k) {
    if (isProtected(row, k)) continue;
    if (!link.readBack(ctx, *span->verify, k, image.data() + static_cast<std::size_t>(k) * kSectorSize)) {
      if (sessionEnded(ctx)) return false;
      // A device whose flash ends before the image does refuses the sectors behind its end.
      if (done > 0) break;
      failSession(ctx, "Backup failed: sector " + std::to_string(k) + " could not be read back (" +
                           ctx.state.lastError() + ")");
      return false;
    }
    read.mark(static_cast<std::size_t>(k));
    ++done;
    record.sectorsRead.store(done);
    setProgress(ctx, done, total);
    ctx.state.setStatusText("Backup... " + std::to_string(done) + "/" + std::to_string(total));
    if (stopRequested(ctx)) return false;
  }
  endProgress(ctx);
  removeReaderMarkers(row, ctx, image);
  const std::string path = record.backupPath.get();
  if (!writeBackupFile(pathFromUtf8(path), backupSrecordText(image, read, headerFor(ctx)))) {
    failSession(ctx, "Cannot write the backup file " + path);
    return false;
  }
  return true;
}

// Runs body() (a step, or the backup) with its fatal failure kept, then reports and finishes for
// the result it returns (concludeStep). True when the step did its work.
template <class Body>
bool runConcluded(StepContext& ctx, Body&& body) {
  StepResult ending;
  ctx.ending = &ending;
  const StepResult result = body();
  ctx.ending = nullptr;
  concludeStep(ctx, result);
  return result.done();
}

// The pass goes on only as the automatic pass it began as. A step that stopped it without ending
// the session (a USB read-back failure clears the mask) ends it here, so the run does not wait.
bool stillAutomatic(StepContext& ctx) {
  if (sessionEnded(ctx)) return false;
  if (ctx.state.commandMask.load() == mask::kAuto) return true;
  failSession(ctx, ctx.state.lastError().empty() ? std::string("Update not completed") : ctx.state.lastError());
  return false;
}

}  // namespace

bool runTrackedStep(Session& session, const Procedure& row, LinkSession& link, StepContext& ctx,
                    const Step& step, std::string_view name) {
  RunRecord& record = ctx.state.record;
  record.progressDone.store(0);
  record.progressTotal.store(0);
  FrontEnd& front = session.frontEnd();
  front.stepEvent(name, true, true);
  const bool ok = runConcluded(ctx, [&] { return link.runStep(ctx, step); });
  const std::uint32_t done = record.progressDone.load();
  if (step.bit == mask::kErase) {
    const std::int64_t planned = stepSectors(row, step, ctx.sectors);
    record.sectorsErased.fetch_add(ok && planned >= 0 ? static_cast<std::uint32_t>(planned) : done);
  } else if (step.bit == mask::kProgram) {
    record.sectorsWritten.fetch_add(done);
  } else if (step.bit == mask::kVerify) {
    record.sectorsVerified.fetch_add(done);
  }
  front.stepEvent(name, false, ok && !sessionEnded(ctx));
  return ok;
}

PassFilter readBackBeforeWrite(Session& session, const Procedure& row, LinkSession& link, StepContext& ctx) {
  SessionState& state = ctx.state;
  RunRecord& record = state.record;
  const ReadBackMode mode = record.mode.load();
  if (mode == ReadBackMode::None || state.commandMask.load() != mask::kAuto) return {};

  PassFilter filter;
  filter.connectDone = true;
  for (const Step& step : row.steps)
    if (step.bit == mask::kConnect) runTrackedStep(session, row, link, ctx, step, stepName(step));
  if (!stillAutomatic(ctx)) return {.stop = true};

  if (mode == ReadBackMode::Backup || mode == ReadBackMode::BackupThenUpdate) {
    session.frontEnd().stepEvent("backup", true, true);
    const bool ok = runConcluded(ctx, [&] { return stepResult(ctx, backupDevice(row, link, ctx)); });
    session.frontEnd().stepEvent("backup", false, ok);
    if (!ok) {
      // Nothing is erased after a backup that failed; a cancel has finished the session already.
      if (!sessionEnded(ctx)) session.finishSession();
      return {.stop = true};
    }
    filter.writesSkipped = mode == ReadBackMode::Backup;
    return filter;
  }

  // The comparison: the row's verify steps with their differences noted, not reported.
  record.quietVerify.store(true);
  bool comparedAll = true;
  for (const Step& step : row.steps)
    if (step.bit == mask::kVerify) comparedAll = runTrackedStep(session, row, link, ctx, step, "compare") && comparedAll;
  record.quietVerify.store(false);
  const std::int64_t mismatch = record.firstMismatch.exchange(-1);
  // What the comparison read counts as verified only when nothing is written after it.
  const std::uint32_t compared = record.sectorsVerified.exchange(0);
  if (!stillAutomatic(ctx)) return {.stop = true};
  if (mismatch >= 0) {
    record.compareMismatch.store(mismatch);
    record.comparison.store(2);
    filter.writesSkipped = mode == ReadBackMode::Compare;
    if (filter.writesSkipped) record.sectorsVerified.store(compared);
    return filter;
  }
  if (!comparedAll) {
    failSession(ctx, state.lastError().empty() ? std::string("Update not completed") : state.lastError());
    return {.stop = true};
  }
  record.comparison.store(1);
  record.sectorsVerified.store(compared);
  filter.writesSkipped = true;
  return filter;
}

}  // namespace zq
