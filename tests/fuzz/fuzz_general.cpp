// The general S-record reader: byte 0 picks the link, byte 1 the device, byte 2 the image size.
#include "tests/fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  zq::ReaderCall call;
  call.kind = zq::ReaderKind::General;
  const auto link = static_cast<zq::ConnectionType>(data[0] % 3);
  call.target.connection = link;
  call.target.device = link == zq::ConnectionType::Ethernet ? data[1] % 17 : data[1] % 33;
  call.target.usbKind = data[1] % 15 - 1;
  call.sizeKiB = zq::fuzz::kSizes[data[2] % 8];
  zq::fuzz::runReader(call, data, size, 3);
  return 0;
}
