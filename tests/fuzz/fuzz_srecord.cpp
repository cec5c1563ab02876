// The S-record reader: byte 0 picks the USB kind (-1..13), byte 1 the image size.
#include "tests/fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  zq::ReaderCall call;
  call.kind = zq::ReaderKind::Srecord;
  call.usbKind = data[0] % 15 - 1;
  call.sizeKiB = zq::fuzz::kSizes[data[1] % 8];
  zq::fuzz::runReader(call, data, size, 2);
  return 0;
}
