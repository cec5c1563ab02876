// The operating system's sockets as the Ethernet link uses them: IPv4 datagram and stream
// sockets, and the list of the machine's adapter addresses. One backend file per system
// implements makeSystemSocket and systemAdapterAddresses; everything above works on this
// interface only, and tests put their own sockets in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// An IPv4 address in host byte order: 127.0.0.1 is 0x7F000001.
using Ipv4 = std::uint32_t;

// A dotted-quad address ("192.168.0.10"): four decimal parts 0..255, nothing else.
std::optional<Ipv4> parseIpv4(std::string_view text);
std::string ipv4Text(Ipv4 address);

// One IPv4 address of a network adapter with its subnet mask.
struct AdapterAddress {
  Ipv4 address = 0;
  Ipv4 mask = 0;
};

enum class SocketKind : std::uint8_t { Datagram, Stream };

// One system socket, used once: made, set up, used, closed. Every call but close() comes from
// the socket's owner or from the one receive thread that reads it.
class NetSocket {
 public:
  virtual ~NetSocket() = default;

  // Datagram: binds to a local address and port (0 = any). False when the system refuses.
  virtual bool bind(Ipv4 local, std::uint16_t port) = 0;
  // Datagram: allows sending to broadcast addresses.
  virtual bool allowBroadcast() = 0;
  // Datagram: associates the socket with the remote address, so that it sends there and
  // receives datagrams from there only. Stream: connects, blocking until the connection stands,
  // is refused, or close() is called; sends then go out without delay (no Nagle).
  virtual bool connect(Ipv4 remote, std::uint16_t port) = 0;
  // Datagram: one datagram to the associated address. Stream: all bytes, in one write where
  // the system takes them. False on failure.
  virtual bool send(const std::uint8_t* bytes, std::size_t count) = 0;
  // Datagram: one datagram to the given address.
  virtual bool sendTo(Ipv4 remote, std::uint16_t port, const std::uint8_t* bytes,
                      std::size_t count) = 0;
  // Blocks until bytes come: their count (datagram: one datagram, cut at capacity); 0 when
  // the socket was closed (by close(), or by the peer of a stream); -1 on a failure. The
  // network's reports about earlier datagrams (port unreachable) are not failures of a
  // datagram receive: it goes on waiting.
  virtual long receive(std::uint8_t* buffer, std::size_t capacity) = 0;
  // True when receiveWithin is implemented: the owner may then receive itself, with a limit,
  // instead of leaving the socket to a receive thread.
  virtual bool receivesWithin() const { return false; }
  // As receive, but gives up when `limit` passes first (0: only what has come already) and
  // returns kReceiveTimedOut then. Only where receivesWithin() is true.
  virtual long receiveWithin(std::uint8_t*, std::size_t, std::chrono::milliseconds) { return -1; }
  static constexpr long kReceiveTimedOut = -2;
  // Any thread, any number of times: shuts the socket down; a blocked connect or receive ends
  // at once.
  virtual void close() = 0;
  // The system's text of the last failure, for diagnostics.
  virtual std::string errorText() const = 0;
};

// A new socket of the system, or nullptr when the system gives none.
std::unique_ptr<NetSocket> makeSystemSocket(SocketKind kind);

// The IPv4 addresses of the machine's adapters, adapter by adapter, in the system's order;
// empty when the list cannot be read.
std::vector<AdapterAddress> systemAdapterAddresses();

}  // namespace zq
