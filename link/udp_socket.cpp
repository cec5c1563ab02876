#include "link/udp_socket.h"

#include <algorithm>
#include <chrono>

namespace zq {

SocketFactory systemSocketFactory() {
  return [](SocketKind kind) { return makeSystemSocket(kind); };
}

UdpSocket::UdpSocket(FrameBuffers& frames, SocketFactory factory)
    : frames_(frames), factory_(std::move(factory)) {}

UdpSocket::~UdpSocket() {
  close();
  if (frames_.source() == this) frames_.attachSource(nullptr);
}

void UdpSocket::join() {
  std::lock_guard lock(joinMutex_);
  if (receiver_.joinable() && receiver_.get_id() != std::this_thread::get_id()) receiver_.join();
}

bool UdpSocket::open(Ipv4 remote, std::uint16_t port) {
  close();
  failed_ = false;
  std::shared_ptr<NetSocket> socket = factory_(SocketKind::Datagram);
  if (!socket || !socket->bind(0, 0) || !socket->connect(remote, port)) {
    std::lock_guard lock(mutex_);
    error_ = socket ? socket->errorText() : "no socket";
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    closed_ = false;
  }
  if (socket->receivesWithin()) {
    // The owner's waits take the datagrams in.
    frames_.attachSource(this);
    return true;
  }
  if (frames_.source() == this) frames_.attachSource(nullptr);
  std::lock_guard joining(joinMutex_);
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
      }
      if (n < 0 && !closedHere) {
        failed_ = true;
        frames_.wake();
      }
      return;
    }
  });
  return true;
}

std::shared_ptr<NetSocket> UdpSocket::current() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  return socket_;
}

bool UdpSocket::receiveInto(FrameBuffers& frames, Deadline until) {
  const std::shared_ptr<NetSocket> socket = current();
  if (!socket || failed_.load()) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  const long n = socket->receiveWithin(chunk_.data(), chunk_.size(), std::max(left, std::chrono::milliseconds(0)));
  if (n > 0) {
    frames.append(chunk_.data(), static_cast<std::size_t>(n));
    return true;
  }
  if (n == NetSocket::kReceiveTimedOut) return true;
  if (n < 0 && current() == socket) {
    // As the receive thread does: the wait ends now and the owner reports it.
    failed_ = true;
    frames.wake();
  }
  return false;
}

void UdpSocket::discardPending() {
  const std::shared_ptr<NetSocket> socket = current();
  if (!socket || failed_.load()) return;
  for (;;) {
    const long n = socket->receiveWithin(chunk_.data(), chunk_.size(), std::chrono::milliseconds(0));
    if (n > 0) continue;
    if (n < 0 && n != NetSocket::kReceiveTimedOut && current() == socket) failed_ = true;
    return;
  }
}

bool UdpSocket::send(const std::uint8_t* bytes, std::size_t count) {
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    socket = socket_;
  }
  if (socket->send(bytes, count)) return true;
  std::lock_guard lock(mutex_);
  error_ = socket->errorText();
  return false;
}

void UdpSocket::close() {
  std::shared_ptr<NetSocket> socket;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    socket = socket_;
  }
  if (socket) socket->close();
  frames_.wake();
  join();
}

bool UdpSocket::isOpen() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

std::string UdpSocket::errorText() const {
  std::lock_guard lock(mutex_);
  return error_;
}

BroadcastSocket::BroadcastSocket(SocketFactory factory) : factory_(std::move(factory)) {}

bool BroadcastSocket::open(Ipv4 local) {
  socket_ = factory_(SocketKind::Datagram);
  if (socket_ && socket_->bind(local, 0) && socket_->allowBroadcast()) return true;
  socket_.reset();
  return false;
}

bool BroadcastSocket::sendTo(Ipv4 destination, std::uint16_t port, const std::uint8_t* bytes,
                             std::size_t count) {
  return socket_ && socket_->sendTo(destination, port, bytes, count);
}

void BroadcastSocket::close() {
  if (socket_) socket_->close();
  socket_.reset();
}

}  // namespace zq
