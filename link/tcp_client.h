// The Ethernet link's TCP side: the client of the device's TCP port, with its connect thread;
// the bytes of the connection go into the session's frame buffers in the order they come.
// Where the system socket can wait with a limit, the worker receives them itself while it waits
// for them (the client is the frame buffers' source); otherwise a receive thread collects them.
#pragma once

#include <array>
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

// The frame buffers must outlive the client: the link makes it when its procedure opens and
// destroys it on the worker before the procedure returns.
class TcpClient final : private FrameSource {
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
  // Owner: true while the connection is being received from. Where the owner receives
  // itself, the question takes in what has come (without waiting), so that a hang-up of the
  // device is seen here as well.
  bool receiving();

  // Owner, once connected: has every chunk appended to the frame buffers (a chunk that does not
  // fit behind what is there is dropped whole), by the owner inside its waits or by a receive
  // thread, until the connection closes; a wait under way then ends.
  void startReceive();
  // True once receiving failed while the client was not being closed; the owner reports it.
  // Receiving itself never calls back.
  bool failed() const { return failed_.load(); }
  // Owner: all bytes, in one write. False when the client is closed or the write failed; true
  // without sending when the device has closed the connection (no reply will come).
  bool send(const std::uint8_t* bytes, std::size_t count);
  // Any thread, any number of times: shuts the connection down in both directions and waits
  // for the threads to end (they end at once); a wait on the frame buffers or the connection
  // returns. After it nothing more is appended.
  void close();

 private:
  void join();
  bool receiveInto(FrameBuffers& frames, Deadline until) override;
  void discardPending() override;
  // The owner's receive: one chunk within `limit`, appended when `keep`.
  enum class Chunk { Bytes, Nothing, Ended };
  Chunk receiveChunk(FrameBuffers& frames, std::chrono::milliseconds limit, bool keep);
  // The receive has ended (the device hung up, the client closed, or receiving failed).
  void receiveEnded(const std::shared_ptr<NetSocket>& socket, long result, FrameBuffers& frames);

  FrameBuffers& frames_;
  SocketFactory factory_;
  std::mutex mutex_;  // socket_, closed_ against close() from other threads
  std::condition_variable changed_;
  std::shared_ptr<NetSocket> socket_;
  std::shared_ptr<NetSocket> ownerReceives_;  // the socket the owner receives from, if any
  std::array<std::uint8_t, kReceiveChunk> chunk_{};  // the owner's receive buffer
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
