// The frame buffers of a session: what the worker sends and what the link has received. One
// object per session, shared by the serial, TCP and UDP transports; a transport that keeps a
// reference to it lives inside one procedure of that session.
//
// Threads: tx, txLength, answer and answerSent belong to the worker. The receive side is filled
// by the worker itself (serial reads straight into rx; an attached FrameSource is read inside
// waitForCount) or by a receive thread through append(); the worker polls count() and reads
// rx[0, count()). append() and resetReceive() are serialised, and the count is published only
// after the bytes are in place, so the worker never sees a byte that is not yet written.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zq {

class FrameBuffers;

// A transport whose bytes the worker takes in itself while it waits for them: a reply goes
// from the socket to the worker without a receive thread in between. Attached by the transport
// on the worker and detached there before it goes.
class FrameSource {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~FrameSource() = default;
  // Worker: waits until bytes come or the deadline passes and appends what came to `frames`.
  // False when nothing more will come (the transport is closed, its peer hung up or receiving
  // failed); it returns at once then.
  virtual bool receiveInto(FrameBuffers& frames, Deadline until) = 0;
  // Worker: passes over what has come and not been taken in yet.
  virtual void discardPending() = 0;
};

class FrameBuffers {
 public:
  static constexpr std::size_t kSize = 2048;

  // Transmit side (worker).
  std::array<std::uint8_t, kSize> tx{};
  std::uint16_t txLength = 0;
  // The last identity answer (11 bytes), kept apart from tx so that the frame being sent
  // survives an identity exchange and can be sent again whole.
  std::array<std::uint8_t, 11> answer{};
  bool answerSent = false;
  std::uint32_t rxTotal = 0;  // length of the serial frame being received

  // Receive side. rx is written only below kSize.
  std::array<std::uint8_t, kSize> rx{};

  // Bytes received since the last reset.
  std::uint16_t count() const { return rxCount_.load(std::memory_order_acquire); }

  // Receive thread (or worker): appends one received chunk. A chunk that does not fit whole
  // behind what is there is dropped as a whole (a frame cut at the buffer's end could only be
  // mistaken for a shorter one) and counted in dropped(); returns false then.
  bool append(const std::uint8_t* bytes, std::size_t n);

  // Worker: waits until at least n bytes are in, wake() is called or the limit passes; returns
  // the moment the bytes are there (no poll tick). True when n bytes are in. With a source
  // attached the worker receives from it meanwhile; a wake then ends the wait once the source
  // returns, which closing the transport makes it do at once.
  bool waitForCount(std::size_t n, std::chrono::milliseconds limit);
  // Any thread: ends a waitForCount early (the link was closed).
  void wake();

  // Worker: the transport the worker receives from in waitForCount, or nullptr for none.
  void attachSource(FrameSource* source) { source_ = source; }
  FrameSource* source() const { return source_; }

  // Worker: forgets what was received, with what the source holds and has not handed over.
  void resetReceive();
  // Worker: forgets the first n bytes received (a datagram taken or passed over); what came in
  // behind them moves to the front.
  void consume(std::size_t n);

  // Worker, serial path: the worker wrote rx[0, n) itself.
  void setCount(std::uint16_t n) {
    std::lock_guard lock(appendMutex_);
    rxCount_.store(n, std::memory_order_release);
  }

  // Chunks dropped because they did not fit (diagnostics and tests).
  std::uint32_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  FrameSource* source_ = nullptr;  // worker only
  std::mutex appendMutex_;
  std::condition_variable arrived_;
  std::uint64_t wakes_ = 0;  // under appendMutex_
  std::atomic<std::uint16_t> rxCount_{0};
  std::atomic<std::uint32_t> dropped_{0};
};

}  // namespace zq
