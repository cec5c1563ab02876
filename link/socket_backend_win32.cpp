// The sockets of Windows (Winsock 2) and the adapter list of the IP Helper. A socket is
// non-blocking and signals an event of its own (WSAEventSelect); every wait is on that event
// and on a wake event, so that close() from another thread ends a blocked connect or receive at
// once. The socket is released only when the object goes, after its users have stopped.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "link/socket_backend.h"
#include "link/utf16_win32.h"

namespace zq {

namespace {

// Winsock is started once for the process and left running until it ends.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

sockaddr_in socketAddress(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = ::htons(port);
  sa.sin_addr.s_addr = ::htonl(address);
  return sa;
}

// Errors by which the network reports on an earlier datagram, not on this call (Windows
// reports a port-unreachable answer as a reset of the datagram socket).
bool asynchronousDatagramError(int error) {
  return error == WSAECONNRESET || error == WSAENETRESET || error == WSAEHOSTUNREACH ||
         error == WSAENETUNREACH || error == WSAECONNREFUSED;
}

class WinsockSocket final : public NetSocket {
 public:
  explicit WinsockSocket(SocketKind kind) : kind_(kind) {
    if (!winsockStarted()) return;
    socket_ = ::socket(AF_INET, kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM,
                       kind == SocketKind::Stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (socket_ == INVALID_SOCKET) {
      error_ = ::WSAGetLastError();
      return;
    }
    network_ = ::WSACreateEvent();
    wake_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (network_ == WSA_INVALID_EVENT || wake_ == nullptr ||
        ::WSAEventSelect(socket_, network_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0)
      error_ = ::WSAGetLastError();
  }
  ~WinsockSocket() override {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (network_ != WSA_INVALID_EVENT) ::WSACloseEvent(network_);
    if (wake_ != nullptr) ::CloseHandle(wake_);
  }

  bool valid() const {
    return socket_ != INVALID_SOCKET && network_ != WSA_INVALID_EVENT && wake_ != nullptr &&
           error_.load() == 0;
  }

  bool bind(Ipv4 local, std::uint16_t port) override {
    const sockaddr_in sa = socketAddress(local, port);
    return check(::bind(socket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0);
  }

  bool allowBroadcast() override {
    const BOOL on = TRUE;
    return check(::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST,
                              reinterpret_cast<const char*>(&on), sizeof on) == 0);
  }

  bool connect(Ipv4 remote, std::uint16_t port) override {
    if (closed_.load()) return false;
    const sockaddr_in sa = socketAddress(remote, port);
    if (kind_ == SocketKind::Datagram)
      return check(::connect(socket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0);
    const BOOL on = TRUE;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return check(false);
    // The outcome comes as FD_CONNECT with its error code.
    for (;;) {
      WSANETWORKEVENTS events{};
      if (!waitForNetwork(events)) return false;
      if ((events.lNetworkEvents & FD_CONNECT) != 0) {
        error_ = events.iErrorCode[FD_CONNECT_BIT];
        return error_.load() == 0;
      }
    }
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
    if (socket_ != INVALID_SOCKET) ::shutdown(socket_, SD_BOTH);
    if (wake_ != nullptr) ::SetEvent(wake_);
  }

  std::string errorText() const override {
    const int code = error_.load();
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? win32::narrow(std::wstring_view(text, n))
                                               : "error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
      out.pop_back();
    return out;
  }

 private:
  bool check(bool ok) {
    if (!ok) error_ = ::WSAGetLastError();
    return ok;
  }

  using Deadline = std::chrono::steady_clock::time_point;
  enum class Wait { Ready, TimedOut, Closed };

  // Without a deadline, blocks until bytes come; with one, returns kReceiveTimedOut once it
  // has passed.
  long receiveUntil(std::uint8_t* buffer, std::size_t capacity, const Deadline* until) {
    const int want = static_cast<int>(std::min<std::size_t>(capacity, 1 << 30));
    for (;;) {
      if (closed_.load()) return 0;
      const int n = ::recv(socket_, reinterpret_cast<char*>(buffer), want, 0);
      if (n > 0) return n;
      if (n == 0) {
        if (kind_ == SocketKind::Stream) return 0;  // the peer closed the connection
        continue;                                    // an empty datagram
      }
      const int error = ::WSAGetLastError();
      if (kind_ == SocketKind::Datagram && error == WSAEMSGSIZE) return want;  // cut at capacity
      if (error == WSAEWOULDBLOCK) {
        WSANETWORKEVENTS events{};
        switch (waitForNetwork(events, until)) {
          case Wait::Ready: continue;
          case Wait::TimedOut: return kReceiveTimedOut;
          case Wait::Closed: return closed_.load() ? 0 : -1;
        }
      }
      if (kind_ == SocketKind::Datagram && asynchronousDatagramError(error)) continue;
      if (closed_.load()) return 0;
      error_ = error;
      return -1;
    }
  }

  // Waits until the socket reports network events (Ready, with them), close() was called (or
  // the wait failed), or the deadline, if any, passed. Only the one that receives (or, before
  // it starts, the owner connecting) waits here: the reports are taken from the socket's event
  // as they are read.
  Wait waitForNetwork(WSANETWORKEVENTS& events, const Deadline* until) {
    const HANDLE handles[2] = {wake_, network_};
    for (;;) {
      DWORD timeout = INFINITE;
      if (until != nullptr) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        timeout = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      }
      const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
      if (r == WAIT_OBJECT_0 || closed_.load()) return Wait::Closed;
      if (r == WAIT_TIMEOUT) return Wait::TimedOut;
      if (r != WAIT_OBJECT_0 + 1) {
        check(false);
        return Wait::Closed;
      }
      if (::WSAEnumNetworkEvents(socket_, network_, &events) != 0) {
        check(false);
        return Wait::Closed;
      }
      if (events.lNetworkEvents != 0) return Wait::Ready;
    }
  }

  bool waitForNetwork(WSANETWORKEVENTS& events) { return waitForNetwork(events, nullptr) == Wait::Ready; }

  bool sendImpl(const std::uint8_t* bytes, std::size_t count, const sockaddr_in* to) {
    std::size_t done = 0;
    bool retried = false;
    for (;;) {
      if (closed_.load()) return false;
      const int want = static_cast<int>(std::min<std::size_t>(count - done, 1 << 30));
      const char* from = reinterpret_cast<const char*>(bytes + done);
      const int n = to != nullptr ? ::sendto(socket_, from, want, 0,
                                             reinterpret_cast<const sockaddr*>(to), sizeof *to)
                                  : ::send(socket_, from, want, 0);
      if (n >= 0) {
        if (kind_ == SocketKind::Datagram) return true;
        done += static_cast<std::size_t>(n);
        if (done >= count) return true;
        continue;
      }
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        // The send buffer is full. The socket's event belongs to the receiving thread, so this
        // waits with select() in short steps and looks at close() between them.
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(socket_, &writable);
        timeval step{0, 10000};
        ::select(0, nullptr, &writable, nullptr, &step);
        continue;
      }
      // A report about an earlier datagram is handed to the next call; this one goes again.
      if (kind_ == SocketKind::Datagram && asynchronousDatagramError(error) && !retried) {
        retried = true;
        continue;
      }
      error_ = error;
      return false;
    }
  }

  const SocketKind kind_;
  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT network_ = WSA_INVALID_EVENT;
  HANDLE wake_ = nullptr;
  std::atomic<bool> closed_{false};
  std::atomic<int> error_{0};
};

}  // namespace

std::unique_ptr<NetSocket> makeSystemSocket(SocketKind kind) {
  auto socket = std::make_unique<WinsockSocket>(kind);
  if (!socket->valid()) return nullptr;
  return socket;
}

std::vector<AdapterAddress> systemAdapterAddresses() {
  std::vector<AdapterAddress> out;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      AdapterAddress entry;
      entry.address = ::ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      const unsigned prefix = u->OnLinkPrefixLength;
      entry.mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace zq
