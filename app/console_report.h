// What a console run shows: today's console lines, or with --json the JSON Lines events (start,
// step, progress, message, warning, result) and nothing else. The run options that look before
// touching (--strict, --if-changed, --compare, --backup) report through it as well.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/json_events.h"
#include "app/run_options.h"
#include "engine/front_end.h"
#include "protocol/session_state.h"

namespace zq {

enum class ConsoleCommand { Update, Backup };

class ConsoleReport {
 public:
  ConsoleReport(const CommandLineOptions& options, const RunOptions& run, ConsoleCommand command);

  // The JSON writer of a --json run, nullptr otherwise.
  JsonLines* json() { return json_.get(); }
  // Today's console output; nothing in a --json run.
  void print(std::string_view text);
  // A failure before the session exists: a console line, or an error message.
  void error(const std::string& text);

  // Before the session starts: the start event, the identification and the end-record check
  // of the file. The refusal of --strict (its text), or empty.
  std::string prepare(const SessionInputs& inputs);
  // Puts the read-back mode and the backup path into the run's record.
  void configure(RunRecord& record) const;

  // Every tick: status messages and progress events.
  void tick(const SessionState& state);
  // The run completed: its closing text.
  void completed(const SessionState& state);
  // The exit code of the run (11 for a difference that --compare found) and, in a --json run,
  // the result event.
  int finish(int sessionExitCode, const SessionState* state);

  const std::string& backupPath() const { return backupPath_; }

 private:
  std::string closingText(const SessionState& state) const;

  const CommandLineOptions& options_;
  RunOptions run_;
  ConsoleCommand command_;
  std::unique_ptr<JsonLines> json_;
  std::chrono::steady_clock::time_point start_;
  std::string backupPath_;
  std::string lastPrefix_;
  std::string lastStatus_;
};

// The last record of a firmware file is its end record (S7, S8 or S9; Intel HEX type 01).
bool endsWithEndRecord(const std::string& text);

}  // namespace zq
