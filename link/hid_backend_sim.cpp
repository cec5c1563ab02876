// The HID backend of the simulated bus: every call is a message exchange with `zqsim usb` over
// loopback TCP (link/hid_sim_wire.h). An open device is one connection with a receive thread
// of its own that queues the input reports and counts the reports the device took.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "link/hid_backend.h"
#include "link/hid_sim_wire.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerLimit = std::chrono::seconds(2);

int connectTo(const std::string& host, std::uint16_t port, int& code) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    code = EHOSTUNREACH;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    code = errno;
    ::freeaddrinfo(found);
    return -1;
  }
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0) {
    code = errno;
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sendMessage(int fd, std::uint8_t type, std::span<const std::uint8_t> payload = {}) {
  return sendAll(fd, hidsim::encode(type, payload));
}

// Waits for the next whole message until the deadline; nothing on time-out, end or error.
std::optional<hidsim::Message> receiveMessage(int fd, hidsim::MessageReader& reader,
                                              Clock::time_point deadline) {
  for (;;) {
    if (auto m = reader.next()) return m;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reader.feed(buffer, static_cast<std::size_t>(n));
  }
}

class SimHandle final : public HidHandle {
 public:
  SimHandle(int fd, hidsim::MessageReader reader, HidAttributes attributes, HidCaps caps,
            std::string product)
      : fd_(fd), attributes_(attributes), caps_(caps), product_(std::move(product)) {
    receiver_ = std::thread([this, r = std::move(reader)]() mutable { receive(std::move(r)); });
  }

  ~SimHandle() override {
    cancel();
    receiver_.join();
    ::close(fd_);
  }

  std::optional<HidAttributes> attributes() override { return attributes_; }
  std::optional<HidCaps> caps(HidCapsError&) override { return caps_; }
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
    if (!sendMessage(fd_, hidsim::kReport, report)) return false;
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
    ::shutdown(fd_, SHUT_RDWR);
    changed_.notify_all();
  }

 private:
  void receive(hidsim::MessageReader reader) {
    for (;;) {
      auto m = receiveMessage(fd_, reader, Clock::now() + std::chrono::hours(24 * 365));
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
        input_.push_back(r);
      }
      changed_.notify_all();
    }
  }

  const int fd_;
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
    const int fd = connectTo(host_, port_, code);
    if (fd < 0) return false;
    hidsim::MessageReader reader;
    std::optional<hidsim::Message> reply;
    if (sendMessage(fd, hidsim::kList)) reply = receiveMessage(fd, reader, Clock::now() + kAnswerLimit);
    ::close(fd);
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
    const int fd = connectTo(host_, port_, code);
    if (fd < 0) {
      result = {HidOpenError::NotFound, code};
      return nullptr;
    }
    hidsim::MessageReader reader;
    std::optional<hidsim::Message> reply;
    if (sendMessage(fd, hidsim::kOpen, {reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}))
      reply = receiveMessage(fd, reader, Clock::now() + kAnswerLimit);
    if (!reply || reply->type != hidsim::kOpenReply) {
      ::close(fd);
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
      ::close(fd);
      result = {f.ok() ? error : HidOpenError::Other, errorCode};
      return nullptr;
    }
    return std::make_unique<SimHandle>(fd, std::move(reader), attributes, caps, std::move(product));
  }

  bool watch(std::function<void(HidChange)> onChange) override {
    std::lock_guard guard(watchMutex_);
    {
      std::lock_guard lock(callbackMutex_);
      callback_ = std::move(onChange);
    }
    if (watcher_.joinable()) return true;
    int code = 0;
    watchFd_ = connectTo(host_, port_, code);
    if (watchFd_ < 0) return false;
    if (!sendMessage(watchFd_, hidsim::kWatch)) {
      ::close(watchFd_);
      watchFd_ = -1;
      return false;
    }
    watcher_ = std::thread([this] { watchLoop(); });
    return true;
  }

  void unwatch() override {
    std::lock_guard guard(watchMutex_);
    if (watcher_.joinable()) {
      ::shutdown(watchFd_, SHUT_RDWR);
      watcher_.join();
    }
    if (watchFd_ >= 0) ::close(watchFd_);
    watchFd_ = -1;
    std::lock_guard lock(callbackMutex_);
    callback_ = nullptr;
  }

 private:
  void watchLoop() {
    hidsim::MessageReader reader;
    for (;;) {
      auto m = receiveMessage(watchFd_, reader, Clock::now() + std::chrono::hours(24 * 365));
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
  int watchFd_ = -1;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<HidBackend> makeSimulatedHidBackend(const std::string& host, std::uint16_t port) {
  return std::make_unique<SimBackend>(host, port);
}

namespace hidsim {

bool plugSimulatedDevice(const std::string& host, std::uint16_t port, int index, bool plugged) {
  int code = 0;
  const int fd = connectTo(host, port, code);
  if (fd < 0) return false;
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(index), plugged ? std::uint8_t{1} : std::uint8_t{0}};
  hidsim::MessageReader reader;
  std::optional<Message> reply;
  if (sendMessage(fd, kPlug, payload)) reply = receiveMessage(fd, reader, Clock::now() + kAnswerLimit);
  ::close(fd);
  return reply && reply->type == kPlugReply;
}

}  // namespace hidsim

}  // namespace zq
