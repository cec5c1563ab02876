#include "link/tcp_client.h"

#include <algorithm>
#include <array>

namespace zq {

TcpClient::TcpClient(FrameBuffers& frames, SocketFactory factory)
    : frames_(frames), factory_(std::move(factory)) {}

TcpClient::~TcpClient() {
  close();
  if (frames_.source() == this) frames_.attachSource(nullptr);
}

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
    if (socket->receivesWithin()) ownerReceives_ = socket;
  }
  if (socket->receivesWithin()) {
    // The owner's waits take the bytes in.
    frames_.attachSource(this);
    return;
  }
  if (frames_.source() == this) frames_.attachSource(nullptr);
  receiver_ = std::thread([this, socket] {
    std::array<std::uint8_t, kReceiveChunk> chunk;
    for (;;) {
      const long n = socket->receive(chunk.data(), chunk.size());
      if (n > 0) {
        frames_.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      receiveEnded(socket, n, frames_);
      return;
    }
  });
}

void TcpClient::receiveEnded(const std::shared_ptr<NetSocket>& socket, long result, FrameBuffers& frames) {
  bool closedHere;
  {
    std::lock_guard lock(mutex_);
    closedHere = closed_ || socket_ != socket;
    if (socket_ == socket) connected_ = false;
    receiving_ = false;
    if (ownerReceives_ == socket) ownerReceives_.reset();
  }
  changed_.notify_all();
  if (result < 0 && !closedHere) failed_ = true;
  // A connection closed by the device ends the receive without a word; a waiting exchange
  // then comes back at once instead of at its limit.
  frames.wake();
}

TcpClient::Chunk TcpClient::receiveChunk(FrameBuffers& frames, std::chrono::milliseconds limit, bool keep) {
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Chunk::Ended;
    socket = ownerReceives_;
  }
  if (!socket) return Chunk::Ended;
  const long n = socket->receiveWithin(chunk_.data(), chunk_.size(), limit);
  if (n > 0) {
    if (keep) frames.append(chunk_.data(), static_cast<std::size_t>(n));
    return Chunk::Bytes;
  }
  if (n == NetSocket::kReceiveTimedOut) return Chunk::Nothing;
  receiveEnded(socket, n, frames);
  return Chunk::Ended;
}

bool TcpClient::receiveInto(FrameBuffers& frames, Deadline until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return receiveChunk(frames, std::max(left, std::chrono::milliseconds(0)), true) != Chunk::Ended;
}

void TcpClient::discardPending() {
  while (receiveChunk(frames_, std::chrono::milliseconds(0), false) == Chunk::Bytes) {
  }
}

bool TcpClient::receiving() {
  while (receiveChunk(frames_, std::chrono::milliseconds(0), true) == Chunk::Bytes) {
  }
  return receiving_.load();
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

void TcpClient::close() {
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    connected_ = false;
    socket = socket_;
    if (ownerReceives_) {
      ownerReceives_.reset();
      receiving_ = false;
    }
  }
  if (socket) socket->close();
  changed_.notify_all();
  frames_.wake();
  join();
}

}  // namespace zq
