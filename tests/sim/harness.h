// Drives a zqsim process through its pseudo-terminal the way the tool does: raw mode, line speed
// set with termios, bootloader frames built and checked with the protocol library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// A scratch directory removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One zqsim process.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Runs zqsim with the arguments and waits for its ready line; false (with the reason in
  // error()) when it exits or prints nothing within 20 s.
  bool start(const std::vector<std::string>& args, const std::filesystem::path& stderrFile);
  const std::string& readyLine() const { return ready_; }
  const std::string& error() const { return error_; }
  // Sends the signal and waits; returns the exit status (-signal when killed).
  int stop(int signal = 15);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string ready_;
  std::string error_;
};

// Runs zqsim to its end (dump, make-firmware, usage errors): the exit status and its output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runZqsim(const std::vector<std::string>& args);

// The trace file of a run.
class TraceFile {
 public:
  explicit TraceFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<std::string> lines() const;
  // Waits up to 10 s for a line containing the text (after `from` lines); its index, or -1.
  int waitFor(const std::string& text, std::size_t from = 0) const;
  int count(const std::string& text, std::size_t from = 0) const;

 private:
  std::filesystem::path path_;
};

// The tool's side of the line.
class Line {
 public:
  explicit Line(const std::filesystem::path& path);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  bool ok() const { return fd_ >= 0; }

  void setSpeed(std::uint32_t baud);
  void write(const Bytes& bytes);
  // Bytes that arrive within the time; stops early once `count` bytes are in.
  Bytes read(std::size_t count, std::chrono::milliseconds within);
  // True when nothing arrives within the time.
  bool quiet(std::chrono::milliseconds within = std::chrono::milliseconds(150));
  // One device frame (48 65 ...): hunts the header, reads length and body; the whole frame
  // (CRC unchecked) or nothing when it does not come within the time.
  std::optional<Bytes> frame(std::chrono::milliseconds within = std::chrono::milliseconds(2000));
  void discardInput();

 private:
  int fd_ = -1;
  Bytes pending_;
};

// Frames of the tool.
Bytes toolFrame(std::uint8_t command, const Bytes& payload = {});
Bytes burst();
// Payload (after the command byte) of a device frame, and its command.
inline std::uint8_t commandOf(const Bytes& frame) { return frame.size() > 4 ? frame[4] : 0; }
Bytes payloadOf(const Bytes& frame);
bool crcOk(const Bytes& frame);

// The bootloader conversation: sends a frame, answers identity challenges with the model's
// key, and gives the first reply that is not a challenge.
class Bootloader {
 public:
  Bootloader(Line& line, std::optional<std::uint32_t> key) : line_(line), key_(key) {}
  std::optional<Bytes> exchange(const Bytes& frame,
                                std::chrono::milliseconds within = std::chrono::milliseconds(2000));
  // Reads the next reply, answering challenges.
  std::optional<Bytes> next(std::chrono::milliseconds within = std::chrono::milliseconds(2000));
  int challengesAnswered() const { return challenges_; }

 private:
  Line& line_;
  std::optional<std::uint32_t> key_;
  int challenges_ = 0;
};

std::string hex(const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);

}  // namespace simtest
