// The Ethernet link's TCP side: the client of the device's TCP port, with its connect thread
// and its receive thread, which collects the bytes of the connection into the session's frame
// buffers in the order they come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "link/frame_buffers.h"
#include "link/socket_backend.h"
#include "link/udp_socket.h"

namespace zq {

class TcpClient {
 public:
  TcpClient(FrameBuffers& frames, SocketFactory factory = systemSocketFactory());
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Owner: closes what was open and starts the connect thread, which connects to
  // remote:port on a new socket and ends.
  void startConnect(Ipv4 remote, std::uint16_t port);
  // Owner: waits until the connection stands (true), or the connect thread ended without one,
  // the client was closed or the limit passed (false).
  bool waitConnected(std::chrono::milliseconds limit);
  bool connected() const { return connected_.load(); }
  // True while the connect thread runs.
  bool connecting() const { return connecting_.load(); }
  // True while the receive thread runs.
  bool receiving() const { return receiving_.load(); }

  // Owner, once connected: starts the receive thread. It appends every chunk to the frame
  // buffers (a chunk that does not fit behind what is there is dropped whole) and ends when
  // the connection closes, waking the waits on the frame buffers.
  void startReceive();
  // True once receiving failed while the client was not being closed; the owner reports it.
  // The threads themselves never call back.
  bool failed() const { return failed_.load(); }
  // Owner: all bytes, in one write. False when the client is closed or the write failed; true
  // without sending when the device has closed the connection (no reply will come).
  bool send(const std::uint8_t* bytes, std::size_t count);
  // Any thread, any number of times: shuts the connection down in both directions and waits
  // for the threads to end (they end at once); a wait on the frame buffers or the connection
  // returns. After it the frame buffers are no longer touched.
  void close();

 private:
  void join();

  FrameBuffers& frames_;
  SocketFactory factory_;
  void closeSocket(bool wakeFrames);
  std::mutex mutex_;  // socket_, closed_ against close() from other threads
  std::condition_variable changed_;
  std::shared_ptr<NetSocket> socket_;
  bool closed_ = true;
  std::atomic<bool> connected_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<bool> receiving_{false};
  std::atomic<bool> failed_{false};
  std::mutex joinMutex_;  // one join at a time, whoever closes
  std::thread connector_;
  std::thread receiver_;
};

}  // namespace zq
