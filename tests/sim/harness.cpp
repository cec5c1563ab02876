#include "tests/sim/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "protocol/frames.h"
#include "link/termios_speed.h"

extern char** environ;

namespace simtest {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zqsim-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- processes -------------------------------------------------------------------------------

SimProcess::~SimProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

bool SimProcess::start(const std::vector<std::string>& args, const std::filesystem::path& stderrFile) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  std::vector<std::string> all{ZQSIM_EXE};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = argvOf(all);
  const std::string errPath = stderrFile.string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that dies (a crash, a time-out's SIGKILL) takes the simulator with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    ::execve(ZQSIM_EXE, argv.data(), environ);
    ::_exit(127);
  }
  const int rc = pid_ < 0 ? errno : 0;
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    error_ = "cannot start zqsim";
    return false;
  }
  // The ready line, or the end of the output.
  const auto until = Clock::now() + std::chrono::seconds(20);
  std::string got;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, msLeft(until)) <= 0) break;
    char c = 0;
    if (::read(out[0], &c, 1) != 1) break;
    if (c == '\n') break;
    got.push_back(c);
  }
  ::close(out[0]);
  ready_ = got;
  if (got.rfind("zqsim: ready", 0) != 0) {
    std::ifstream e(stderrFile);
    error_ = "no ready line: \"" + got + "\" " +
             std::string((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    stop(SIGKILL);
    return false;
  }
  return true;
}

int SimProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const int status = waitStatus(pid_);
  pid_ = -1;
  return status;
}

RunResult runZqsim(const std::vector<std::string>& args) {
  RunResult result;
  TempDir dir;
  const auto outFile = dir / "out";
  const auto errFile = dir / "err";
  std::vector<std::string> all{ZQSIM_EXE};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = argvOf(all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ZQSIM_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  result.status = waitStatus(pid);
  auto text = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  result.out = text(outFile);
  result.err = text(errFile);
  return result;
}

// ---- trace -----------------------------------------------------------------------------------

std::vector<std::string> TraceFile::lines() const {
  std::vector<std::string> v;
  std::ifstream f(path_);
  std::string line;
  while (std::getline(f, line)) v.push_back(line);
  return v;
}

int TraceFile::waitFor(const std::string& text, std::size_t from) const {
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto v = lines();
    for (std::size_t i = from; i < v.size(); ++i)
      if (v[i].find(text) != std::string::npos) return static_cast<int>(i);
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int TraceFile::count(const std::string& text, std::size_t from) const {
  int n = 0;
  const auto v = lines();
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i].find(text) != std::string::npos) ++n;
  return n;
}

// ---- line ------------------------------------------------------------------------------------

Line::Line(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return;
  struct termios t {};
  ::tcgetattr(fd_, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd_, TCSANOW, &t);
}

Line::~Line() {
  if (fd_ >= 0) ::close(fd_);
}

void Line::setSpeed(std::uint32_t baud) {
  struct termios t {};
  ::tcgetattr(fd_, &t);
  ::cfsetspeed(&t, zq::termiosSpeed(baud).value_or(B9600));
  ::tcsetattr(fd_, TCSANOW, &t);
}

void Line::write(const Bytes& bytes) {
  std::size_t done = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (Clock::now() > until) return;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

Bytes Line::read(std::size_t count, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  Bytes out;
  while (out.size() < count) {
    if (!pending_.empty()) {
      out.push_back(pending_.front());
      pending_.erase(pending_.begin());
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    const int left = msLeft(until);
    if (::poll(&p, 1, left) <= 0) break;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) out.insert(out.end(), buf, buf + n);
    if (left == 0) break;
  }
  return out;
}

bool Line::quiet(std::chrono::milliseconds within) { return read(1, within).empty(); }

void Line::discardInput() {
  pending_.clear();
  while (!read(4096, std::chrono::milliseconds(0)).empty()) {
  }
}

std::optional<Bytes> Line::frame(std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  auto left = [&] { return std::chrono::milliseconds(msLeft(until)); };
  Bytes f;
  // Hunt for 48 65.
  for (;;) {
    const Bytes b = read(1, left());
    if (b.empty()) return std::nullopt;
    if (f.empty()) {
      if (b[0] == 0x48) f.push_back(0x48);
      continue;
    }
    if (b[0] == 0x65) {
      f.push_back(0x65);
      break;
    }
    f.clear();
    if (b[0] == 0x48) f.push_back(0x48);
  }
  const Bytes n = read(2, left());
  if (n.size() < 2) return std::nullopt;
  f.insert(f.end(), n.begin(), n.end());
  const std::size_t length = static_cast<std::size_t>(n[0] | (n[1] << 8));
  if (length > 2042) return std::nullopt;
  const Bytes body = read(length + 2, left());
  f.insert(f.end(), body.begin(), body.end());
  if (body.size() < length + 2) return std::nullopt;
  return f;
}

// ---- frames ----------------------------------------------------------------------------------

Bytes toolFrame(std::uint8_t command, const Bytes& payload) {
  return zq::buildSerialFrame(zq::kMarkerTool, command, payload);
}

Bytes burst() {
  static const std::uint8_t group[9] = {0xAD, 0xEA, 0xEE, 0xA0, 0xA4, 0xA7, 0xB3, 0x93, 0x47};
  Bytes b;
  for (int i = 0; i < 425; ++i) b.insert(b.end(), group, group + 9);
  return b;
}

Bytes payloadOf(const Bytes& frame) {
  if (frame.size() < 7) return {};
  return Bytes(frame.begin() + 5, frame.end() - 2);
}

bool crcOk(const Bytes& frame) { return zq::BootCrc16(frame.data(), frame.size()) == 0; }

std::optional<Bytes> Bootloader::exchange(const Bytes& frame, std::chrono::milliseconds within) {
  line_.write(frame);
  return next(within);
}

std::optional<Bytes> Bootloader::next(std::chrono::milliseconds within) {
  for (int i = 0; i < 64; ++i) {
    auto f = line_.frame(within);
    if (!f) return std::nullopt;
    if (commandOf(*f) == zq::cmd::kIdentity && f->size() == 11 && key_) {
      const std::uint32_t challenge = zq::getU32(f->data() + 5);
      std::uint8_t answer[11];
      zq::buildIdentityAnswerFrame(answer, zq::IdentityAnswer(challenge, *key_));
      line_.write(Bytes(answer, answer + 11));
      ++challenges_;
      continue;
    }
    return f;
  }
  return std::nullopt;
}

std::string hex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0F]);
  }
  return s;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace simtest
