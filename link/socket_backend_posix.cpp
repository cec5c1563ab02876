// The sockets of a POSIX system. Every wait is a poll() on the socket and on an eventfd, so
// that close() from another thread ends a blocked connect or receive at once; the descriptors
// are released only when the object goes, after its users have stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "link/socket_backend.h"

namespace zq {

namespace {

sockaddr_in socketAddress(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// Errors by which the network reports on an earlier datagram, not on this call.
bool asynchronousDatagramError(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN;
}

class PosixSocket final : public NetSocket {
 public:
  explicit PosixSocket(SocketKind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, (kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM) |
                                SOCK_CLOEXEC | SOCK_NONBLOCK,
                   0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0 || wake_ < 0) error_ = errno;
  }
  ~PosixSocket() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  bool valid() const { return fd_ >= 0 && wake_ >= 0; }

  bool bind(Ipv4 local, std::uint16_t port) override {
    const sockaddr_in sa = socketAddress(local, port);
    return check(::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0);
  }

  bool allowBroadcast() override {
    const int on = 1;
    return check(::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0);
  }

  bool connect(Ipv4 remote, std::uint16_t port) override {
    if (closed_.load()) return false;
    const sockaddr_in sa = socketAddress(remote, port);
    if (kind_ == SocketKind::Datagram)
      return check(::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (errno != EINPROGRESS) return check(false);
    if (!waitFor(POLLOUT)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    error_ = error;
    return error == 0;
  }

  bool send(const std::uint8_t* bytes, std::size_t count) override {
    return sendImpl(bytes, count, nullptr);
  }

  bool sendTo(Ipv4 remote, std::uint16_t port, const std::uint8_t* bytes,
              std::size_t count) override {
    const sockaddr_in sa = socketAddress(remote, port);
    return sendImpl(bytes, count, &sa);
  }

  long receive(std::uint8_t* buffer, std::size_t capacity) override {
    return receiveUntil(buffer, capacity, nullptr);
  }

  bool receivesWithin() const override { return true; }

  long receiveWithin(std::uint8_t* buffer, std::size_t capacity,
                     std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    return receiveUntil(buffer, capacity, &until);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  std::string errorText() const override { return std::strerror(error_.load()); }

 private:
  bool check(bool ok) {
    if (!ok) error_ = errno;
    return ok;
  }

  using Deadline = std::chrono::steady_clock::time_point;

  // Without a deadline, blocks until bytes come; with one, returns kReceiveTimedOut once it
  // has passed.
  long receiveUntil(std::uint8_t* buffer, std::size_t capacity, const Deadline* until) {
    // A wait with a limit is mostly for a reply not yet sent: the poll comes first, which saves
    // the receive that would find nothing.
    bool waitFirst = until != nullptr && *until > std::chrono::steady_clock::now();
    for (;;) {
      if (closed_.load()) return 0;
      if (waitFirst) {
        waitFirst = false;
        const Wait w = waitFor(POLLIN, until);
        if (w == Wait::TimedOut) return kReceiveTimedOut;
        if (w == Wait::Closed) return closed_.load() ? 0 : -1;
      }
      const ssize_t n = ::recv(fd_, buffer, capacity, 0);
      if (n > 0) return static_cast<long>(n);
      if (n == 0) {
        if (kind_ == SocketKind::Stream) return 0;  // the peer closed the connection
        continue;                                    // an empty datagram
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        switch (waitFor(POLLIN, until)) {
          case Wait::Ready: continue;
          case Wait::TimedOut: return kReceiveTimedOut;
          case Wait::Closed: return closed_.load() ? 0 : -1;
        }
      }
      if (kind_ == SocketKind::Datagram && asynchronousDatagramError(errno)) continue;
      if (closed_.load()) return 0;
      error_ = errno;
      return -1;
    }
  }

  enum class Wait { Ready, TimedOut, Closed };

  // Waits until the socket is ready for `events`, close() was called (or the poll failed), or
  // the deadline, if any, passed.
  Wait waitFor(short events, const Deadline* until) {
    for (;;) {
      int timeout = -1;
      if (until != nullptr) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        check(false);
        return Wait::Closed;
      }
      if (fds[1].revents != 0 || closed_.load()) return Wait::Closed;
      if (fds[0].revents != 0) return Wait::Ready;
      if (r == 0 && until != nullptr) return Wait::TimedOut;
    }
  }

  bool waitFor(short events) { return waitFor(events, nullptr) == Wait::Ready; }

  bool sendImpl(const std::uint8_t* bytes, std::size_t count, const sockaddr_in* to) {
    std::size_t done = 0;
    bool retried = false;
    for (;;) {
      if (closed_.load()) return false;
      const ssize_t n =
          to != nullptr
              ? ::sendto(fd_, bytes + done, count - done, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(to), sizeof *to)
              : ::send(fd_, bytes + done, count - done, MSG_NOSIGNAL);
      if (n >= 0) {
        if (kind_ == SocketKind::Datagram) return true;
        done += static_cast<std::size_t>(n);
        if (done >= count) return true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFor(POLLOUT)) return false;
        continue;
      }
      // A report about an earlier datagram is handed to the next call; this one goes again.
      if (kind_ == SocketKind::Datagram && asynchronousDatagramError(errno) && !retried) {
        retried = true;
        continue;
      }
      return check(false);
    }
  }

  const SocketKind kind_;
  int fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<int> error_{0};
};

}  // namespace

std::unique_ptr<NetSocket> makeSystemSocket(SocketKind kind) {
  auto socket = std::make_unique<PosixSocket>(kind);
  if (!socket->valid()) return nullptr;
  return socket;
}

std::vector<AdapterAddress> systemAdapterAddresses() {
  std::vector<AdapterAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    AdapterAddress entry;
    entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask != nullptr)
      entry.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zq
