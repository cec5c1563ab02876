// What stands at the path of a firmware file: only regular files and links to them are read;
// pipes, devices and sockets are refused without being opened (Linux file kinds).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "image/readers.h"
#include "tests/image/hex_fixtures.h"

namespace zq::test {
namespace {

const ReaderTarget kSerial1{ConnectionType::Serial, 1, -1};  // KARDO-1-16/3: no address rules

constexpr ReaderKind kAllKinds[] = {ReaderKind::General, ReaderKind::Srecord,
                                    ReaderKind::Halda5,  ReaderKind::Felk120,
                                    ReaderKind::CpuBoard, ReaderKind::Fram};

bool isSrecordKind(ReaderKind k) { return k == ReaderKind::General || k == ReaderKind::Srecord; }

// ---- what stands at the path -----------------------------------------------------------------

// Opens a pipe for writing now and then, after a grace time, until it is destroyed: a reader
// blocked in opening the pipe gets its end of file.
class PipeUnblocker {
 public:
  explicit PipeUnblocker(std::filesystem::path pipe)
      : pipe_(std::move(pipe)), thread_([this] {
          for (int i = 0; !done_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (i < 300) continue;
            const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
          }
        }) {}
  ~PipeUnblocker() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::filesystem::path pipe_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ReaderFileKinds, OnlyRegularFilesAndLinksToThemAreRead) {
  Harness h;
  const std::filesystem::path dir = h.dir.path();
  const std::string good = s3(0x100, {1});
  const auto file = h.dir.write("good.mhx", join({good}));
  std::filesystem::create_directory(dir / "folder.mhx");
  ASSERT_EQ(::mkfifo((dir / "pipe.mhx").c_str(), 0600), 0);
  std::filesystem::create_symlink(file, dir / "link.mhx");
  std::filesystem::create_symlink(dir / "folder.mhx", dir / "folder-link.mhx");
  std::filesystem::create_symlink(dir / "pipe.mhx", dir / "pipe-link.mhx");
  std::filesystem::create_symlink("/dev/null", dir / "null-link.mhx");
  std::filesystem::create_symlink(dir / "gone.mhx", dir / "dangling.mhx");
  // A bound Unix socket.
  const std::filesystem::path socketPath = dir / "socket.mhx";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  // Should a read ever open the pipe for reading, it would wait for a writer: one comes after
  // a while and lets the test fail instead of hang.
  PipeUnblocker unblocker(dir / "pipe.mhx");

  struct Case {
    std::filesystem::path path;
    const char* error;  // "" = read
  };
  const Case cases[] = {
      {file, ""},
      {dir / "link.mhx", ""},
      {dir / "absent.mhx", "файл не существует"},
      {dir / "dangling.mhx", "файл не существует"},
      {dir / "good.mhx" / "x.mhx", "файл не существует"},
      {"", "файл не существует"},
      {dir / "folder.mhx", "это папка, а не файл"},
      {dir / "folder-link.mhx", "это папка, а не файл"},
      {dir / "pipe.mhx", "это не обычный файл (канал)"},
      {dir / "pipe-link.mhx", "это не обычный файл (канал)"},
      {"/dev/null", "это не обычный файл (устройство)"},
      {dir / "null-link.mhx", "это не обычный файл (устройство)"},
      {socketPath, "это не обычный файл (сокет)"},
  };
  for (ReaderKind kind : kAllKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " " << c.path);
      ReaderCall call;
      call.kind = kind;
      call.sizeKiB = 32;
      call.target = kSerial1;
      h.map.mark(700);
      h.report.setLastError("old");
      auto image = readFirmwareFile(c.path, call, h.map, h.report);
      if (*c.error) {
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(h.report.lastError(), c.error);
        EXPECT_TRUE(h.map.used(700)) << "refused before the map is touched";
      } else if (isSrecordKind(kind)) {
        ASSERT_NE(image, nullptr) << h.report.lastError();
        EXPECT_EQ((*image)[0x100], 1);
      } else {
        // The Intel HEX readers get as far as the extension test.
        EXPECT_EQ(h.report.lastError(), "неправильный формат файла");
      }
    }
  }
  ::close(sock);
}

}  // namespace
}  // namespace zq::test
