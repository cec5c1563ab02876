// JSON Lines on standard output for programs that drive the console: one object per line, each
// with "v": 1 and its "event". The texts of the run go out unchanged as "message" events; the
// password never goes into an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zq {

using JsonEvent = nlohmann::ordered_json;

// The stable classes of a run's failure.
namespace error_class {
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kPortMissing = "port-missing";
inline constexpr std::string_view kPortBusy = "port-busy";
inline constexpr std::string_view kDeviceSilent = "device-silent";
inline constexpr std::string_view kDeviceRefused = "device-refused";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kTransfer = "transfer";
inline constexpr std::string_view kVerifyMismatch = "verify-mismatch";
inline constexpr std::string_view kNotFound = "not-found";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace error_class

// The class of an error text of the run (the texts the steps, readers and links report).
std::string_view errorClassOf(std::string_view text);
// True for the classes whose failure comes before anything reached a device.
bool refusedBeforeContact(std::string_view errorClass);

// Exit code of a --compare that found a difference.
inline constexpr int kExitDiffers = 11;

class JsonLines {
 public:
  // A new object of the event with "v" and "event" first.
  static JsonEvent event(std::string_view name);
  // Writes one line; any thread.
  void emit(const JsonEvent& event);

  void message(std::string_view text, std::string_view level);
  void warning(std::string_view code, std::string_view text);
  // A step begins or ends; the progress events name the step that runs.
  void step(std::string_view name, bool begin, bool ok);
  // Counts the steps begun; progress read after generation() belongs to that step.
  std::uint64_t generation() const;
  // done/total sectors of the running step, read after generation() returned `seen`; written
  // when they changed and the step still runs.
  void progress(std::uint64_t seen, std::uint32_t done, std::uint32_t total);
  // The text that ended the run: the last error, else the last message.
  std::string lastText() const;
  std::string lastError() const;

 private:
  void writeLocked(const JsonEvent& event);

  mutable std::mutex mutex_;
  std::string step_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point stepStart_{};
  std::uint32_t done_ = 0, total_ = 0;
  std::string lastText_;
  std::string lastError_;
};

}  // namespace zq
