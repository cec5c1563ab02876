#include "link/frame_buffers.h"

#include <cstring>

namespace zq {

bool FrameBuffers::append(const std::uint8_t* bytes, std::size_t n) {
  std::lock_guard lock(appendMutex_);
  const std::size_t have = rxCount_.load(std::memory_order_relaxed);
  if (n > kSize - have) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (n != 0) std::memcpy(rx.data() + have, bytes, n);
  rxCount_.store(static_cast<std::uint16_t>(have + n), std::memory_order_release);
  arrived_.notify_all();
  return true;
}

bool FrameBuffers::waitForCount(std::size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(appendMutex_);
  const std::uint64_t wakesAtStart = wakes_;
  auto done = [&] { return rxCount_.load(std::memory_order_relaxed) >= n || wakes_ != wakesAtStart; };
  // The worker receives itself as long as the source delivers; then, as without one, the wait
  // is for a wake or the limit.
  while (source_ != nullptr && !done() && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    const bool more = source_->receiveInto(*this, until);
    lock.lock();
    if (!more) break;
  }
  arrived_.wait_until(lock, until, done);
  return rxCount_.load(std::memory_order_relaxed) >= n;
}

void FrameBuffers::wake() {
  {
    std::lock_guard lock(appendMutex_);
    ++wakes_;
  }
  arrived_.notify_all();
}

void FrameBuffers::consume(std::size_t n) {
  std::lock_guard lock(appendMutex_);
  const std::size_t have = rxCount_.load(std::memory_order_relaxed);
  const std::size_t left = n >= have ? 0 : have - n;
  if (left != 0) std::memmove(rx.data(), rx.data() + n, left);
  rxCount_.store(static_cast<std::uint16_t>(left), std::memory_order_release);
}

void FrameBuffers::resetReceive() {
  if (source_ != nullptr) source_->discardPending();
  std::lock_guard lock(appendMutex_);
  rxCount_.store(0, std::memory_order_release);
}

}  // namespace zq
