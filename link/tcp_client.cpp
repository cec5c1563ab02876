#include "link/tcp_client.h"

#include <array>

namespace zq {

TcpClient::TcpClient(FrameBuffers& frames, SocketFactory factory)
    : frames_(frames), factory_(std::move(factory)) {}

// The owner may outlive the session whose frame buffers this socket filled: the last close
// touches nothing of them.
TcpClient::~TcpClient() { closeSocket(false); }

void TcpClient::join() {
  std::lock_guard lock(joinMutex_);
  for (std::thread* t : {&connector_, &receiver_})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

void TcpClient::startConnect(Ipv4 remote, std::uint16_t port) {
  close();
  failed_ = false;
  std::shared_ptr<NetSocket> socket = factory_(SocketKind::Stream);
  {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    closed_ = false;
    connecting_ = true;
  }
  std::lock_guard joining(joinMutex_);
  connector_ = std::thread([this, socket, remote, port] {
    const bool ok = socket && socket->connect(remote, port);
    {
      std::lock_guard lock(mutex_);
      if (ok && !closed_ && socket_ == socket) connected_ = true;
      connecting_ = false;
    }
    changed_.notify_all();
  });
}

bool TcpClient::waitConnected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return connected_.load() || !connecting_.load() || closed_; });
  return connected_.load() && !closed_;
}

void TcpClient::startReceive() {
  std::lock_guard joining(joinMutex_);
  if (receiver_.joinable()) receiver_.join();
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !connected_) return;
    socket = socket_;
    receiving_ = true;
  }
  receiver_ = std::thread([this, socket] {
    std::array<std::uint8_t, kReceiveChunk> chunk;
    for (;;) {
      const long n = socket->receive(chunk.data(), chunk.size());
      if (n > 0) {
        frames_.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      bool closedHere;
      {
        std::lock_guard lock(mutex_);
        closedHere = closed_ || socket_ != socket;
        if (socket_ == socket) connected_ = false;
        receiving_ = false;
      }
      changed_.notify_all();
      if (n < 0 && !closedHere) failed_ = true;
      // A connection closed by the device ends the thread without a word; a waiting
      // exchange then comes back at once instead of at its limit.
      frames_.wake();
      return;
    }
  });
}

bool TcpClient::send(const std::uint8_t* bytes, std::size_t count) {
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !socket_) return false;
    // The device has closed the connection: the bytes go nowhere and the exchange that waits
    // for their reply finds none, as with a device that stopped answering.
    if (!connected_) return true;
    socket = socket_;
  }
  return socket->send(bytes, count);
}

void TcpClient::close() { closeSocket(true); }

void TcpClient::closeSocket(bool wakeFrames) {
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    connected_ = false;
    socket = socket_;
  }
  if (socket) socket->close();
  changed_.notify_all();
  if (wakeFrames) frames_.wake();
  join();
}

}  // namespace zq
