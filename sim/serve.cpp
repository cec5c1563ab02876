/*
 * Turns zqsim's command-line words into options, picks the starting state of a device, and runs
 * one link front-end from open to close. Unusable words end as Usage, which main code can tell
 * from other runtime errors. While the front-end serves, states flow through the persist callback
 * into a StateWriter; after the loop the final state is handed over and flushed before the link
 * closes, so the exit code covers that last save too.
 */
#include "sim/serve.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "sim/state_file.h"
#include "sim/memory_log.h"

namespace sim {

// "0x1F" loses its prefix and parses in base 16 to 31. A bare "0x" is too short to count as
// hexadecimal, stays decimal and fails at the x.
std::uint64_t parseNumber(std::string_view text, std::string_view what) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // from_chars stops at the first character it cannot use, so the pointer check is what rejects
  // "12abc"; ec reports a value beyond 64 bits.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw Usage("bad " + std::string(what) + " \"" + std::string(text) + "\"");
  return v;
}

Args::Args(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i) items_.emplace_back(argv[i]);
}

std::string Args::value(const std::string& option) {
  if (done()) throw Usage(option + " needs a value");
  return next();
}

// A false return leaves args untouched, so the caller can still try the word as an option of its
// own.
bool takeServeOption(const std::string& a, Args& args, ServeOptions& o) {
  if (a == "--model") o.key = args.value(a);
  else if (a == "--index") o.index = args.value(a);
  else if (a == "--serial") {
    const auto v = parseNumber(args.value(a), "serial number");
    // Checked before the cast, which would otherwise turn 0x100000000 into serial number 0.
    if (v > 0xFFFFFFFFu) throw Usage("serial number above 0xFFFFFFFF");
    o.serial = static_cast<std::uint32_t>(v);
  } else if (a == "--state") o.statePath = args.value(a);
  else if (a == "--trace") o.tracePath = args.value(a);
  else if (a == "--pace") o.pace = true;
  else if (a == "--seed") o.seed = static_cast<std::uint32_t>(parseNumber(args.value(a), "seed"));
  else if (a == "--fault") {
    try {
      o.faults.add(args.value(a));
    } catch (const std::invalid_argument& e) {
      // Retyped so that a bad fault ends as Usage like the other bad option values.
      throw Usage(e.what());
    }
  } else return false;
  return true;
}

DeviceState loadDeviceState(const ServeOptions& o, std::string_view list, int stateModel,
                            std::size_t flashBytes, const std::function<DeviceState()>& fresh) {
  if (o.statePath.empty() || !std::filesystem::exists(o.statePath)) return fresh();
  DeviceState state = loadState(o.statePath);
  // A state of another model is refused before its flash size is looked at.
  if (state.model != stateModel)
    throw std::runtime_error(o.statePath + " holds " + std::string(list) + " model " + std::to_string(state.model) +
                             ", not " + std::to_string(stateModel));
  if (state.flash.size() != flashBytes)
    throw std::runtime_error(o.statePath + " has a flash of another size");
  return state;
}

DeviceState loadDeviceState(const DeviceModel& model, const ServeOptions& o) {
  return loadDeviceState(o, "serial", model.index, model.flashBytes(),
                         [&] { return freshState(model, o.serial); });
}

int serve(LinkFrontEnd& front, const Device& device, const ServeOptions& o) {
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // passed on would dangle.
  return serve(front, [&device]() -> const DeviceState& { return device.state(); }, o);
}

int serve(LinkFrontEnd& front, const std::function<const DeviceState&()>& state,
          const ServeOptions& o) {
  // SIGINT and SIGTERM end the loop through a descriptor, so the loop never misses them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // A signalfd reports only blocked signals, and threads inherit the mask, so this comes before
  // open() and before the writer starts.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (stopFd < 0) throw std::runtime_error("signalfd failed");

  try {
    front.open();
  } catch (...) {
    ::close(stopFd);
    // Nothing else owns stopFd yet, so a failed open() has to close it here.
    throw;
  }
  std::printf("zqsim: ready %s\n", front.readyText().c_str());
  // Stdout into a pipe is buffered in full; without the flush a parent waiting for the ready line
  // would hang.
  std::fflush(stdout);

  // States go to disk on a thread of their own: a device answers its link while a slow disk
  // takes the last state, as a real one does. The first failure is shown; any fails the run.
  std::atomic<bool> saveFailed{false};
  StateWriter writer{[&saveFailed](const std::string& error) {
    if (!saveFailed.exchange(true)) std::fprintf(stderr, "zqsim: %s\n", error.c_str());
  }};
  LinkFrontEnd::Persist persist = [&](const DeviceState& s) {
    if (!o.statePath.empty()) writer.save(o.statePath, s);
  };
  front.run(stopFd, persist);
  persist(state());
  // The writer reports a failure before flush() returns, so saveFailed is settled when it is read
  // below.
  writer.flush();
  front.close();
  ::close(stopFd);
  const std::string summary = front.summary();
  if (!summary.empty()) std::fprintf(stderr, "%s\n", summary.c_str());
  std::fprintf(stderr, "%s\n", memoryLogText().c_str());
  return saveFailed.load() ? 1 : 0;
}

}  // namespace sim
