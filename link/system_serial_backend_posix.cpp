// The serial port of the machine. Reads and writes wait with poll() on the port and on an
// eventfd, so that close() from another thread wakes a blocked read at once; one mutex keeps
// the descriptor from being closed under a read or write in progress.
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "link/com_port.h"
#include "link/termios_speed.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kIntervalTimeout{100};  // between two bytes of one read
constexpr std::chrono::milliseconds kWriteConstant{100};
constexpr std::chrono::milliseconds kWritePerByte{200};

// Codes as the port layer reports them: 2 no such port, 5 busy or not permitted, 31 not
// working; any other error keeps its system number.
int openErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return 2;
    case EBUSY:
    case EACCES:
    case EPERM:
    case EWOULDBLOCK:
      return 5;
    case EIO:
    case ENOTTY:
      return 31;
    default:
      return error == 0 ? 31 : error;
  }
}

int remainingMs(Clock::time_point now, Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

class SystemSerialBackend final : public SerialBackend {
 public:
  SystemSerialBackend() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SystemSerialBackend() override {
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  int open(const std::string& path, std::uint32_t baud, int parity,
           std::uint32_t readTimeoutMs) override {
    std::lock_guard lock(io_);
    closeLocked();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return openErrorCode(errno);

    sp_port* sp = nullptr;
    int fd = -1;
    int guard = -1;
    if (sp_get_port_by_name(path.c_str(), &sp) == SP_OK) {
      // Take the exclusive hold before libserialport touches the line settings, on a
      // descriptor of our own that lives as long as the port is open.
      guard = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (guard < 0 || ::flock(guard, LOCK_EX | LOCK_NB) != 0) {
        int code = guard < 0 ? openErrorCode(errno) : 5;
        if (guard >= 0) ::close(guard);
        sp_free_port(sp);
        return code;
      }
      if (sp_open(sp, SP_MODE_READ_WRITE) != SP_OK) {
        int error = sp_last_error_code();
        sp_free_port(sp);
        ::close(guard);
        return openErrorCode(error);
      }
      if (sp_get_port_handle(sp, &fd) != SP_OK || fd < 0) {
        sp_close(sp);
        sp_free_port(sp);
        ::close(guard);
        return 31;
      }
    } else {
      // libserialport describes only ports it finds in the system's device tree; terminals
      // such as pseudo-terminals are opened directly.
      sp = nullptr;
      fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return openErrorCode(errno);
      // Exclusive: one holder per device, whatever path it was opened by.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 5;
      }
    }

    auto fail = [&](int code) {
      if (sp != nullptr) {
        sp_close(sp);
        sp_free_port(sp);
        ::close(guard);
      } else {
        ::close(fd);
      }
      return code;
    };
    struct termios tio {};
    if (::tcgetattr(fd, &tio) != 0) return fail(openErrorCode(errno));
    ::ioctl(fd, TIOCEXCL);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    // Line settings; as on every serial layer their result is not examined.
    const std::optional<speed_t> code = termiosSpeed(baud);
    const bool known = code.has_value();
    const speed_t speed = code.value_or(B0);
    if (sp != nullptr) {
      if (known) sp_set_baudrate(sp, static_cast<int>(baud));
      sp_set_bits(sp, 8);
      sp_set_stopbits(sp, 1);
      sp_set_parity(sp, parity == 1 ? SP_PARITY_EVEN : parity == 2 ? SP_PARITY_ODD : SP_PARITY_NONE);
    } else {
      ::cfmakeraw(&tio);
      tio.c_cflag |= CLOCAL | CREAD;
      tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
      tio.c_cflag |= CS8;
      if (parity == 1) tio.c_cflag |= PARENB;
      if (parity == 2) tio.c_cflag |= PARENB | PARODD;
      tio.c_cc[VMIN] = 0;
      tio.c_cc[VTIME] = 0;
      if (known) ::cfsetspeed(&tio, speed);
      ::tcsetattr(fd, TCSANOW, &tio);
    }
    // Only what came in before is dropped: on a pseudo-terminal an output flush would also
    // discard bytes of the previous open that the other side has not read yet.
    ::tcflush(fd, TCIFLUSH);

    sp_ = sp;
    fd_ = fd;
    guard_ = guard;
    // Start, 8 data bits, parity if any, stop: the time one character takes on the wire.
    charTime_ = baud == 0 ? Clock::duration::zero()
                          : std::chrono::duration_cast<Clock::duration>(
                                std::chrono::nanoseconds((parity == 0 ? 10LL : 11LL) *
                                                         1000000000LL / baud));
    lineFreeAt_ = Clock::now();
    readTimeout_ = std::chrono::milliseconds(readTimeoutMs);
    open_.store(true);
    return 0;
  }

  void close() override {
    cancel_.store(true);
    signalWake();
    std::lock_guard lock(io_);
    closeLocked();
    drainWake();
    cancel_.store(false);
  }

  bool isOpen() const override { return open_.load(); }

  void write(const std::uint8_t* bytes, std::size_t count) override {
    std::lock_guard lock(io_);
    if (fd_ < 0 || count == 0) return;
    // Like a blocking write on the serial layer: it returns once the bytes have left, or when
    // 200 ms per byte plus 100 ms have passed.
    const auto start = Clock::now();
    const auto deadline = start + kWriteConstant + kWritePerByte * count;
    lineFreeAt_ = std::max(lineFreeAt_, start) + charTime_ * static_cast<long>(count);
    std::size_t done = 0;
    while (done < count) {
      if (cancel_.load()) return;
      ssize_t n = ::write(fd_, bytes + done, count - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      int wait = remainingMs(Clock::now(), deadline);
      if (wait == 0) return;
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, wait);
      if (r < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    }
    // Wait for the transmit queue to empty, so that a following close does not cut it off.
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
      int wait = std::min(remainingMs(Clock::now(), deadline), 10);
      if (wait == 0) return;
      pollfd fds[1] = {{wake_, POLLIN, 0}};
      if (::poll(fds, 1, wait) > 0) return;
    }
  }

  int read(std::uint8_t* buffer, std::size_t count) override {
    std::lock_guard lock(io_);
    if (fd_ < 0 || count == 0) return 0;
    const auto start = Clock::now();
    const auto totalDeadline = start + readTimeout_;
    Clock::time_point lastByte = start;
    std::size_t got = 0;
    while (got < count) {
      if (cancel_.load()) return 0;
      const auto now = Clock::now();
      auto until = totalDeadline;
      if (got > 0) until = std::min(until, lastByte + kIntervalTimeout);
      if (now >= until) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, std::max(remainingMs(now, until), 1));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return 0;  // closed from another thread
      if (r == 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        ssize_t n = ::read(fd_, buffer + got, count - got);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
          lastByte = Clock::now();
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;  // line gone
    }
    return static_cast<int>(got);
  }

  void drain() override {
    std::lock_guard lock(io_);
    if (fd_ < 0) return;
    // A terminal without a transmitter (a pseudo-terminal) reports an empty queue at once; the
    // wire time of what was written still has to pass before the line settings change.
    const auto limit = std::max(lineFreeAt_, Clock::now()) + std::chrono::seconds(1);
    for (;;) {
      if (cancel_.load()) return;
      const auto now = Clock::now();
      int queued = 0;
      const bool empty = ::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0;
      if ((empty && now >= lineFreeAt_) || now >= limit) return;
      const auto until = empty ? lineFreeAt_ : std::min(limit, now + std::chrono::milliseconds(10));
      pollfd fds[1] = {{wake_, POLLIN, 0}};
      if (::poll(fds, 1, std::max(remainingMs(now, until), 1)) > 0) return;
    }
  }

  std::size_t pending() override {
    std::lock_guard lock(io_);
    if (fd_ < 0) return 0;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
  }

  void clearErrors() override {
    std::lock_guard lock(io_);
    if (fd_ < 0) return;
    // Line errors do not latch on this platform; reading the port status is all there is.
    int waiting = 0;
    ::ioctl(fd_, FIONREAD, &waiting);
  }

 private:
  void closeLocked() {
    if (fd_ < 0) return;
    open_.store(false);
    // What has not left yet and what came in unread are both discarded: a cancelled run's
    // frames must not reach the device after the port is given up, nor its replies the next
    // run. Where a frame has to arrive before the port closes or changes speed (the entry
    // frames), the step drains the line first.
    ::tcflush(fd_, TCIOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    if (sp_ != nullptr) {
      sp_close(sp_);
      sp_free_port(sp_);
      sp_ = nullptr;
      ::close(guard_);
      guard_ = -1;
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }

  void signalWake() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void drainWake() {
    if (wake_ < 0) return;
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(wake_, &value, sizeof value);
  }

  std::mutex io_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> open_{false};
  const int wake_;
  int fd_ = -1;
  int guard_ = -1;  // holds the exclusive lock when libserialport owns fd_
  sp_port* sp_ = nullptr;
  std::chrono::milliseconds readTimeout_{100};
  Clock::duration charTime_{};
  Clock::time_point lineFreeAt_{};  // when the bytes written so far have left the line
};

}  // namespace

std::unique_ptr<SerialBackend> makeSystemSerialBackend() {
  return std::make_unique<SystemSerialBackend>();
}

}  // namespace zq
