// The HID backend of the simulated bus: every call is a message exchange with `zqsim usb` over
// loopback TCP (link/hid_sim_wire.h), on the system's sockets (link/socket_backend.h). An open
// device is one connection with a receive thread of its own that queues the input reports (at
// most 64, as hidraw) and counts the reports the device took.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "link/hid_backend.h"
#include "link/hid_sim_wire.h"
#include "link/socket_backend.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerLimit = std::chrono::seconds(2);
// Like hidraw, an open handle keeps at most 64 input reports that nobody has read; reports
// that come while the queue is full are lost.
constexpr std::size_t kInputQueueLimit = 64;

using Connection = std::unique_ptr<NetSocket>;

// A connection to the bus at host (an IPv4 address, or localhost) and port; nothing, with a
// code, when there is none.
Connection connectTo(const std::string& host, std::uint16_t port, int& code) {
  const std::optional<Ipv4> address = host == "localhost" ? Ipv4{0x7F000001} : parseIpv4(host);
  if (!address) {
    code = EHOSTUNREACH;
    return nullptr;
  }
  Connection c = makeSystemSocket(SocketKind::Stream);
  if (!c || !c->connect(*address, port)) {
    code = ECONNREFUSED;
    return nullptr;
  }
  return c;
}

bool sendMessage(NetSocket& c, std::uint8_t type, std::span<const std::uint8_t> payload = {}) {
  const std::vector<std::uint8_t> bytes = hidsim::encode(type, payload);
  return c.send(bytes.data(), bytes.size());
}

// Closes the connection should the deadline pass before the exchange ends, which ends a
// receive that waits.
class Deadline {
 public:
  Deadline(NetSocket& c, Clock::time_point until)
      : thread_([this, &c, until] {
          std::unique_lock lock(mutex_);
          if (!over_.wait_until(lock, until, [&] { return done_; })) c.close();
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    over_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable over_;
  bool done_ = false;
  std::thread thread_;
};

// The next whole message; nothing at the end of the connection or on an error.
std::optional<hidsim::Message> receiveMessage(NetSocket& c, hidsim::MessageReader& reader) {
  for (;;) {
    if (auto m = reader.next()) return m;
    std::uint8_t buffer[4096];
    const long n = c.receive(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    reader.feed(buffer, static_cast<std::size_t>(n));
  }
}

// One request and its answer, within the answer limit.
std::optional<hidsim::Message> exchange(NetSocket& c, hidsim::MessageReader& reader,
                                        std::uint8_t type,
                                        std::span<const std::uint8_t> payload = {}) {
  if (!sendMessage(c, type, payload)) return std::nullopt;
  Deadline deadline(c, Clock::now() + kAnswerLimit);
  return receiveMessage(c, reader);
}

class SimHandle final : public HidHandle {
 public:
  SimHandle(Connection c, hidsim::MessageReader reader, HidAttributes attributes, HidCaps caps,
            std::string product)
      : c_(std::move(c)), attributes_(attributes), caps_(caps), product_(std::move(product)) {
    receiver_ = std::thread([this, r = std::move(reader)]() mutable { receive(std::move(r)); });
  }

  ~SimHandle() override {
    cancel();
    receiver_.join();
  }

  std::optional<HidAttributes> attributes() override { return attributes_; }
  std::optional<HidCaps> caps(HidCapsError& error) override {
    if (caps_.inputReportLength == hidsim::kNoDescriptor) {
      error = {true, EIO};
      return std::nullopt;
    }
    return caps_;
  }
  std::optional<std::string> productString() override {
    if (product_.empty()) return std::nullopt;
    return product_;
  }

  bool write(const HidReport& report, std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    std::uint64_t mine;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      mine = ++sent_;
    }
    if (!sendMessage(*c_, hidsim::kReport, report)) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_ || taken_ >= mine; });
    return taken_ >= mine;
  }

  HidRead read(HidReport& report, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, Clock::now() + limit,
                             [&] { return closed_ || !input_.empty(); }))
      return HidRead::TimedOut;
    if (input_.empty()) return HidRead::Failed;
    report = input_.front();
    input_.pop_front();
    return HidRead::Report;
  }

  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    c_->close();
    changed_.notify_all();
  }

 private:
  void receive(hidsim::MessageReader reader) {
    for (;;) {
      auto m = receiveMessage(*c_, reader);
      std::lock_guard lock(mutex_);
      if (!m) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      if (m->type == hidsim::kWritten) {
        ++taken_;
      } else if (m->type == hidsim::kReport && m->payload.size() == kHidReportSize) {
        HidReport r;
        std::copy(m->payload.begin(), m->payload.end(), r.begin());
        if (input_.size() < kInputQueueLimit) input_.push_back(r);
      }
      changed_.notify_all();
    }
  }

  const Connection c_;
  const HidAttributes attributes_;
  const HidCaps caps_;
  const std::string product_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HidReport> input_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  std::thread receiver_;
};

class SimBackend final : public HidBackend {
 public:
  SimBackend(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  ~SimBackend() override { unwatch(); }

  bool listInterfaces(std::vector<HidInterfaceInfo>& out, int& code) override {
    out.clear();
    const Connection c = connectTo(host_, port_, code);
    if (!c) return false;
    hidsim::MessageReader reader;
    const std::optional<hidsim::Message> reply = exchange(*c, reader, hidsim::kList);
    if (!reply || reply->type != hidsim::kListReply) {
      code = ETIMEDOUT;
      return false;
    }
    hidsim::Fields f(reply->payload);
    const int count = f.u8();
    for (int i = 0; i < count && f.ok(); ++i) {
      HidInterfaceInfo info;
      info.vendorId = f.u16();
      info.productId = f.u16();
      info.path = f.text(f.u8());
      if (f.ok()) out.push_back(std::move(info));
    }
    return true;
  }

  std::unique_ptr<HidHandle> open(const std::string& path, HidOpenResult& result) override {
    result = {};
    int code = 0;
    Connection c = connectTo(host_, port_, code);
    if (!c) {
      result = {HidOpenError::NotFound, code};
      return nullptr;
    }
    hidsim::MessageReader reader;
    const std::optional<hidsim::Message> reply = exchange(
        *c, reader, hidsim::kOpen, {reinterpret_cast<const std::uint8_t*>(path.data()), path.size()});
    if (!reply || reply->type != hidsim::kOpenReply) {
      result = {HidOpenError::NotFound, ENOENT};
      return nullptr;
    }
    hidsim::Fields f(reply->payload);
    const auto error = static_cast<HidOpenError>(f.u8());
    const auto errorCode = static_cast<int>(f.u32());
    HidAttributes attributes;
    attributes.vendorId = f.u16();
    attributes.productId = f.u16();
    HidCaps caps;
    caps.inputReportLength = f.u16();
    caps.outputReportLength = f.u16();
    std::string product = f.text(f.u8());
    if (!f.ok() || error != HidOpenError::None) {
      result = {f.ok() ? error : HidOpenError::Other, errorCode};
      return nullptr;
    }
    return std::make_unique<SimHandle>(std::move(c), std::move(reader), attributes, caps, std::move(product));
  }

  bool watch(std::function<void(HidChange)> onChange) override {
    std::lock_guard guard(watchMutex_);
    {
      std::lock_guard lock(callbackMutex_);
      callback_ = std::move(onChange);
    }
    if (watcher_.joinable()) return true;
    int code = 0;
    watch_ = connectTo(host_, port_, code);
    if (!watch_) return false;
    if (!sendMessage(*watch_, hidsim::kWatch)) {
      watch_.reset();
      return false;
    }
    watcher_ = std::thread([this] { watchLoop(); });
    return true;
  }

  void unwatch() override {
    std::lock_guard guard(watchMutex_);
    if (watcher_.joinable()) {
      watch_->close();
      watcher_.join();
    }
    watch_.reset();
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
  }

 private:
  void watchLoop() {
    hidsim::MessageReader reader;
    for (;;) {
      auto m = receiveMessage(*watch_, reader);
      if (!m) return;
      if (m->type != hidsim::kChange || m->payload.size() != 1) continue;
      const HidChange change = m->payload[0] == 'A' ? HidChange::Arrival : HidChange::Removal;
      std::lock_guard lock(callbackMutex_);
      if (callback_) callback_(change);
    }
  }

  const std::string host_;
  const std::uint16_t port_;
  std::mutex watchMutex_;
  std::mutex callbackMutex_;
  std::function<void(HidChange)> callback_;
  Connection watch_;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<HidBackend> makeSimulatedHidBackend(const std::string& host, std::uint16_t port) {
  return std::make_unique<SimBackend>(host, port);
}

namespace hidsim {

bool plugSimulatedDevice(const std::string& host, std::uint16_t port, int index, bool plugged) {
  int code = 0;
  const Connection c = connectTo(host, port, code);
  if (!c) return false;
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(index), plugged ? std::uint8_t{1} : std::uint8_t{0}};
  hidsim::MessageReader reader;
  const std::optional<Message> reply = exchange(*c, reader, kPlug, payload);
  return reply && reply->type == kPlugReply;
}

}  // namespace hidsim

}  // namespace zq
