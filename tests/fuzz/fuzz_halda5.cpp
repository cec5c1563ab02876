// The Halda5 Intel HEX reader on an image of 512 KiB; the whole input is the file text.
#include "tests/fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zq::ReaderCall call;
  call.kind = zq::ReaderKind::Halda5;
  call.sizeKiB = 512;
  zq::fuzz::runReader(call, data, size, 0);
  return 0;
}
