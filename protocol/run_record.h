// What a run records for the programs that read its outcome: the read-back mode of the pass,
// the first differing address a verify found, the last progress of a step and the sectors each
// step kind got through. Written by the worker, read by the front-end; every field is one word.
#pragma once

#include <atomic>
#include <cstdint>

#include "image/report.h"

namespace zq {

// What the pass does before it writes anything.
enum class ReadBackMode : std::uint8_t {
  None,       // the update as it always was
  IfChanged,  // compare first; write only when the device differs from the file
  Compare,    // compare only; never write
  Backup,     // read the device's image into a file; no file to write
  BackupThenUpdate,  // read the device's image into a file, then the update
};

struct RunRecord {
  std::atomic<ReadBackMode> mode{ReadBackMode::None};
  // While set, a verify difference is recorded and ends the step without an error report.
  std::atomic<bool> quietVerify{false};
  // The address of the first difference the verify found (as its message writes it), or -1.
  std::atomic<std::int64_t> firstMismatch{-1};
  // The comparison before the write: 0 not made, 1 the device holds the file, 2 it differs.
  std::atomic<int> comparison{0};
  // The last done/total of the running step's progress.
  std::atomic<std::uint32_t> progressDone{0};
  std::atomic<std::uint32_t> progressTotal{0};
  // Sectors that the erase, program and verify steps got through.
  std::atomic<std::uint32_t> sectorsErased{0};
  std::atomic<std::uint32_t> sectorsWritten{0};
  std::atomic<std::uint32_t> sectorsVerified{0};
  // Sectors read back into a backup.
  std::atomic<std::uint32_t> sectorsRead{0};
  // Where the backup goes (set before the session starts), and the sectors the row's verify
  // request cannot read back (the reason a backup was not written), empty when it could.
  SharedText backupPath;
  // The difference the comparison before the write found, or -1 (firstMismatch is then the
  // final verify's).
  std::atomic<std::int64_t> compareMismatch{-1};
  std::atomic<int> mismatchDigits{8};

  // What a procedure found is its own: cleared when the next one starts (the mode and the
  // backup path stay, they are the run's).
  void clearFindings() {
    quietVerify = false;
    firstMismatch = -1;
    compareMismatch = -1;
    comparison = 0;
    progressDone = 0;
    progressTotal = 0;
    sectorsErased = 0;
    sectorsWritten = 0;
    sectorsVerified = 0;
    sectorsRead = 0;
  }
};

}  // namespace zq
