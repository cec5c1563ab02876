// The Ethernet link's UDP side: the socket associated with the device's address, whose
// datagrams go into the session's frame buffers; and the plain broadcast socket of the
// connect-by-serial-number request. Where the system socket can wait with a limit, the worker
// receives the datagrams itself while it waits for them (the socket is the frame buffers'
// source); otherwise a receive thread collects them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/frame_buffers.h"
#include "link/socket_backend.h"

namespace zq {

// Makes the sockets; the system's by default, a test's own in tests.
using SocketFactory = std::function<std::unique_ptr<NetSocket>(SocketKind)>;
SocketFactory systemSocketFactory();

inline constexpr std::size_t kReceiveChunk = 4096;

// The frame buffers must outlive the socket: the link makes it when its procedure opens and
// destroys it on the worker before the procedure returns.
class UdpSocket final : private FrameSource {
 public:
  UdpSocket(FrameBuffers& frames, SocketFactory factory = systemSocketFactory());
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Owner: closes what was open, opens a socket on any local port associated with
  // remote:port (datagrams from other addresses are not received) and has every datagram
  // appended to the frame buffers (one that does not fit behind what is there is dropped
  // whole): by the owner inside its waits, or by a receive thread. False when the system
  // refuses; errorText() says why.
  bool open(Ipv4 remote, std::uint16_t port);
  // True once receiving failed while the socket was open: the waits on the frame buffers have
  // ended; the owner reports it. Receiving itself never calls back.
  bool failed() const { return failed_.load(); }
  // Owner: one datagram to the remote address. False on failure or when closed.
  bool send(const std::uint8_t* bytes, std::size_t count);
  // Any thread, any number of times: closes the socket and waits for a receive thread to end
  // (it ends at once); a wait on the frame buffers returns. After it nothing more is appended.
  void close();
  bool isOpen() const;
  std::string errorText() const;

 private:
  void join();
  bool receiveInto(FrameBuffers& frames, Deadline until) override;
  void discardPending() override;
  std::shared_ptr<NetSocket> current();

  FrameBuffers& frames_;
  SocketFactory factory_;
  std::array<std::uint8_t, kReceiveChunk> chunk_{};  // the owner's receive buffer
  mutable std::mutex mutex_;         // socket_ and closed_ against close() from other threads
  std::shared_ptr<NetSocket> socket_;
  bool closed_ = true;
  std::string error_;
  std::atomic<bool> failed_{false};
  std::mutex joinMutex_;  // one join at a time, whoever closes
  std::thread receiver_;
};

// The broadcast socket: bound to a local address and any port, broadcasting allowed; lives for
// one connect exchange.
class BroadcastSocket {
 public:
  explicit BroadcastSocket(SocketFactory factory = systemSocketFactory());
  // False when the system refuses the socket, the bind or the broadcast permission.
  bool open(Ipv4 local);
  bool sendTo(Ipv4 destination, std::uint16_t port, const std::uint8_t* bytes, std::size_t count);
  void close();

 private:
  SocketFactory factory_;
  std::unique_ptr<NetSocket> socket_;
};

}  // namespace zq
