// The sockets of a POSIX system. A wait is a poll() on the socket and on an eventfd, so that
// close() from another thread ends a blocked connect or receive at once; the descriptors are
// released only when the object goes, after its users have stopped. A receive with a limit on a
// connected socket, which is mostly a wait for a reply that is about to come, blocks in recv()
// itself with the socket's receive timeout instead (one system call, not a poll and a recv):
// close() shuts the socket down, which ends that recv() as well.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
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
    if (kind_ == SocketKind::Datagram) {
      if (!check(::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)) return false;
      connected();
      return true;
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      if (errno != EINPROGRESS) return check(false);
      if (!waitFor(POLLOUT)) return false;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
      error_ = error;
      if (error != 0) return false;
    }
    connected();
    return true;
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

  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;

  // The socket stands: from now on only the blocking receive below waits in a system call; every
  // other call passes MSG_DONTWAIT and waits, if at all, in waitFor().
  void connected() {
    const int flags = ::fcntl(fd_, F_GETFL);
    blocking_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  // The part of a wait of `left` that recv() may block for by itself. The receive timeout runs
  // in timer ticks and may overshoot by one, so it stops short of the deadline and a poll()
  // waits out the rest; a wait too short for that is left to poll() alone.
  static std::chrono::milliseconds blockingPart(Clock::duration left) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    const auto margin = std::max(std::chrono::milliseconds(kTickMarginMs), ms / 4);
    return ms > margin ? ms - margin : std::chrono::milliseconds(0);
  }

  // recv() that blocks for up to `part`; the receive timeout is set only when it changes.
  ssize_t blockingReceive(std::uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds part) {
    if (part != timeoutSet_) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(part.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((part.count() % 1000) * 1000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        timeoutSet_ = std::chrono::milliseconds(-1);
        return ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
      }
      timeoutSet_ = part;
    }
    return ::recv(fd_, buffer, capacity, 0);
  }

  // Without a deadline, blocks until bytes come; with one, returns kReceiveTimedOut once it
  // has passed.
  long receiveUntil(std::uint8_t* buffer, std::size_t capacity, const Deadline* until) {
    // The first try of a wait with a limit may block in recv() itself (see the top).
    bool blockFirst = blocking_ && until != nullptr;
    for (;;) {
      if (closed_.load()) return 0;
      ssize_t n;
      const auto part = blockFirst ? blockingPart(*until - Clock::now()) : std::chrono::milliseconds(0);
      blockFirst = false;
      if (part.count() > 0) {
        n = blockingReceive(buffer, capacity, part);
        if (n == 0 && closed_.load()) return 0;  // shut down by close()
      } else {
        n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
      }
      if (n > 0) return static_cast<long>(n);
      if (n == 0) {
        if (kind_ == SocketKind::Stream) return 0;  // the peer closed the connection
        continue;                                    // an empty datagram
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only what has come already: nothing, without a poll to say so again.
        if (until != nullptr && Clock::now() >= *until) return kReceiveTimedOut;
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
              ? ::sendto(fd_, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(to), sizeof *to)
              : ::send(fd_, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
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

  // Timer ticks of 10 ms at the coarsest (HZ=100); the receive timeout ends within one of them.
  static constexpr int kTickMarginMs = 10;

  const SocketKind kind_;
  bool blocking_ = false;  // connected: a receive with a limit blocks in recv()
  std::chrono::milliseconds timeoutSet_{0};  // the receive timeout set on the socket (0: none)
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
