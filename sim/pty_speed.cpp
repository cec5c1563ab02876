// The line speed set on a terminal, read with the termios2 call so that speeds set with BOTHER
// are read as numbers too. Kept apart from <termios.h>, whose definitions clash with the
// kernel's.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace sim {

std::uint32_t readLineSpeed(int fd) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace sim
