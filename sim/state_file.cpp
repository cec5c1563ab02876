/*
 * Writes a device state as one flat binary file, reads it back, and runs the background thread
 * that does the writing for a live simulator. saveState() and loadState() must agree on field
 * order and widths. StateWriter keeps at most one waiting state per path under its mutex; its
 * thread takes one out, writes it unlocked, and wakes whoever waits in flush().
 */
#include "sim/state_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace sim {

namespace {

// Layout: magic, u32 model, u32 serial, i64 clock offset, i32 weekday offset, then sections of
// u32 tag, u32 length and the bytes. All numbers little-endian.
constexpr char kMagic[8] = {'Z', 'Q', 'S', 'I', 'M', 'S', 'T', '1'};
constexpr std::uint32_t kFlash = 0x48534C46;      // "FLSH"
constexpr std::uint32_t kNand = 0x444E414E;       // "NAND"
constexpr std::uint32_t kMetrology = 0x5254454D;  // "METR"
constexpr std::uint32_t kFram = 0x4D415246;       // "FRAM"

// Lowest byte first: put(out, 0x0102, 4) appends 02 01 00 00.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

struct Reader {
  const std::string& data;
  std::size_t at = 0;
  std::uint64_t get(int bytes) {
    // Checked before any byte is read, so a short file throws instead of indexing past the end.
    if (at + static_cast<std::size_t>(bytes) > data.size()) throw StateFileError("state file cut short");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    at += static_cast<std::size_t>(bytes);
    return v;
  }
};

}  // namespace

void saveState(const std::filesystem::path& path, const DeviceState& state) {
  std::string out(kMagic, sizeof kMagic);
  put(out, static_cast<std::uint32_t>(state.model), 4);
  put(out, state.serial, 4);
  put(out, static_cast<std::uint64_t>(state.clockOffset), 8);
  // A negative offset goes out as two's complement: -1 becomes FF FF FF FF, and loadState() casts
  // it back through int32_t to -1.
  put(out, static_cast<std::uint32_t>(state.weekdayOffset), 4);
  auto section = [&out](std::uint32_t tag, const std::vector<std::uint8_t>& bytes) {
    put(out, tag, 4);
    put(out, bytes.size(), 4);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  section(kFlash, state.flash);
  section(kNand, state.nand);
  section(kMetrology, state.metrology);
  section(kFram, state.fram);

  auto tmp = path;
  // The temporary file sits beside the target, so the rename stays on one file system; the process
  // id keeps two simulators from writing the same one.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Forces buffered bytes out before the check, so a full disk shows up here and not after the
    // rename.
    f.flush();
    if (!f) throw StateFileError("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw StateFileError("cannot write " + path.string());
  }
}

StateWriter::StateWriter(ErrorSink onError) : onError_(std::move(onError)) {
  // Signals are for the thread that serves: the writer starts with all of them blocked, or a
  // SIGTERM meant for the serve loop's signalfd would end the process here.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  thread_ = std::thread([this] { loop(); });
  // The new thread has its own copy of the mask by now, so only the creating thread is unblocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StateWriter::save(const std::filesystem::path& path, const DeviceState& state) {
  {
    std::lock_guard lock(mutex_);
    // Replaces a state still waiting for this path. One already being written has left the map and
    // is not disturbed.
    waiting_.insert_or_assign(path, state);
  }
  changed_.notify_all();
}

void StateWriter::flush() {
  std::unique_lock lock(mutex_);
  // An empty map is not enough: the last state may have been taken out and still be on its way to
  // disk.
  changed_.wait(lock, [&] { return waiting_.empty() && !writing_; });
}

void StateWriter::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // What is handed over before the stop is still written.
    changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    // An empty map here means stop_ is set and nothing is left; with states waiting, the loop goes
    // on even after the stop.
    if (waiting_.empty()) return;
    // Takes the entry out without copying the state, and frees the path for a newer one during the
    // write.
    auto node = waiting_.extract(waiting_.begin());
    writing_ = true;
    // Unlocked for the disk work, so save() does not block behind it.
    lock.unlock();
    std::string error;
    // An exception leaving the thread function would terminate the process.
    try {
      saveState(node.key(), node.mapped());
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Called on the writer's thread without the lock, and before writing_ drops, so flush()
    // returns only after the sink has heard of the failure.
    if (!error.empty() && onError_) onError_(error);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

// Sections may come in any order. One that is absent leaves its memory at the DeviceState default,
// and of two with the same tag the later wins.
DeviceState loadState(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw StateFileError("cannot read " + path.string());
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() < sizeof kMagic || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    throw StateFileError(path.string() + " is not a zqsim state file");
  Reader r{data, sizeof kMagic};
  DeviceState s;
  s.model = static_cast<int>(r.get(4));
  s.serial = static_cast<std::uint32_t>(r.get(4));
  s.clockOffset = static_cast<std::int64_t>(r.get(8));
  s.weekdayOffset = static_cast<int>(static_cast<std::int32_t>(r.get(4)));
  while (r.at < data.size()) {
    const auto tag = static_cast<std::uint32_t>(r.get(4));
    const auto length = static_cast<std::size_t>(r.get(4));
    // The length comes from the file, so it is held against the remaining bytes before the
    // iterators are formed.
    if (r.at + length > data.size()) throw StateFileError("state file cut short");
    std::vector<std::uint8_t> bytes(data.begin() + static_cast<std::ptrdiff_t>(r.at),
                                    data.begin() + static_cast<std::ptrdiff_t>(r.at + length));
    r.at += length;
    switch (tag) {
      case kFlash: s.flash = std::move(bytes); break;
      case kNand: s.nand = std::move(bytes); break;
      case kMetrology: s.metrology = std::move(bytes); break;
      case kFram: s.fram = std::move(bytes); break;
      default: break;  // a later section kind: skipped
    }
  }
  return s;
}

}  // namespace sim
