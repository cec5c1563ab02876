#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace zq {
namespace {

const std::uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Bit-at-a-time frame CRC exactly as the bootloader describes it, to check the table version.
std::uint16_t referenceBootCrc(const std::uint8_t* p, std::size_t n) {
  std::uint16_t reg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = p[i];
    for (int bit = 0; bit < 8; ++bit) {
      reg = static_cast<std::uint16_t>(reg ^ ((b & 0x80) << 8));
      reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ 0x9EB3)
                           : static_cast<std::uint16_t>(reg << 1);
      b = static_cast<std::uint8_t>(b << 1);
    }
  }
  return reg;
}

struct CrcCase {
  std::string_view input;
  std::uint16_t boot;
  std::uint16_t modbus;
};

// Two datagrams in the receive buffer are told apart; anything else is judged as one.
TEST(UdpDatagrams, TheFirstOfTwoIsJudgedAlone) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes a = buildUdpFrame(0x1234, 0x02, Bytes(8, 0x11));
  const Bytes b = buildUdpFrame(0x1234, 0x02, Bytes(4, 0x22));
  auto join = [](Bytes x, const Bytes& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  const Bytes junk = join(a, Bytes{'w', 'o', 'r'});
  const struct {
    const char* name;
    Bytes bytes;
    std::size_t first;
  } cases[] = {
      {"one datagram", a, a.size()},
      {"two datagrams", join(a, b), a.size()},
      {"a datagram and bytes that are no datagram", junk, junk.size()},
      {"shorter than a header", Bytes(a.begin(), a.begin() + 6), 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstUdpDatagram(c.bytes.data(), c.bytes.size()), c.first) << c.name;
  }
  const Bytes both = join(a, b);
  EXPECT_EQ(checkUdpFrame(both.data(), firstUdpDatagram(both.data(), both.size()), 0x1234),
            FrameCheck::Ok);
}

TEST(Crc, CheckValues) {
  const CrcCase cases[] = {
      {"abc", 0x4BCA, 0},
      {"123456789", 0xB21B, 0x4B37},
      {"", 0x0000, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(BootCrc16(bytesOf(c.input), c.input.size()), c.boot);
    if (c.modbus != 0) {
      EXPECT_EQ(crc16Modbus(bytesOf(c.input), c.input.size()), c.modbus);
    }
  }
}

TEST(Crc, TableMatchesBitwiseDefinitionAndResidueIsZero) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint16_t crc = BootCrc16(data.data(), data.size());
    ASSERT_EQ(crc, referenceBootCrc(data.data(), data.size()));
    data.push_back(static_cast<std::uint8_t>(crc >> 8));
    data.push_back(static_cast<std::uint8_t>(crc));
    ASSERT_EQ(BootCrc16(data.data(), data.size()), 0);
  }
}

TEST(Identity, ClosedFormEqualsLoop) {
  std::mt19937 rng(11);
  const std::uint32_t fixed[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x12345678u};
  for (std::uint32_t a : fixed) {
    for (std::uint32_t k : fixed) EXPECT_EQ(IdentityAnswer(a, k), IdentityAnswerLoop(a, k));
  }
  for (int i = 0; i < 10000; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng());
    const std::uint32_t k = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(IdentityAnswer(a, k), IdentityAnswerLoop(a, k)) << a << " " << k;
  }
}

TEST(Identity, KnownValues) {
  for (std::uint32_t k : {0u, 1u, 0xBBE1ADA2u, 0xFFFFFFFFu}) EXPECT_EQ(IdentityAnswer(0, k), 0u);
  // a = 1: r = 0x80000000, s = -(K + 0x80000000 * (K + 1)).
  EXPECT_EQ(IdentityAnswer(1, 2), 0u - (2u + 0x80000000u * 3u));
  EXPECT_EQ(IdentityAnswer(1, 2), 0x7FFFFFFEu);
  // The key matters: two keys give different answers to the same challenge.
  EXPECT_NE(IdentityAnswer(0xDEADBEEF, 0x311454AC), IdentityAnswer(0xDEADBEEF, 0x311454AD));
}

TEST(SerialFrame, ReadSerialNumberRequestBytes) {
  const auto frame = buildSerialFrame(kMarkerTool, cmd::kReadSerial, {});
  const std::vector<std::uint8_t> expected = {0x48, 0x6A, 0x01, 0x00, 0x09, 0xD1, 0x0C};
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(checkSerialFrame(frame.data(), frame.size(), kMarkerTool), FrameCheck::Ok);
}

TEST(SerialFrame, FinishInPlaceMatchesBuild) {
  std::uint8_t buf[kFrameBufferSize] = {};
  buf[0] = kMarker;
  buf[1] = kMarkerTool;
  buf[4] = cmd::kErase;
  buf[5] = 0x11;
  buf[6] = 0x22;
  ASSERT_EQ(finishSerialFrame(buf, 7), 9u);
  const std::uint8_t payload[] = {0x11, 0x22};
  const auto built = buildSerialFrame(kMarkerTool, cmd::kErase, payload);
  ASSERT_EQ(built.size(), 9u);
  EXPECT_EQ(std::memcmp(buf, built.data(), 9), 0);
  EXPECT_EQ(getU16(buf + 2), 3);
}

TEST(SerialFrame, FinishRefusesLengthsThatAreNoFrame) {
  std::uint8_t buf[kFrameBufferSize] = {};
  for (std::uint16_t tx : {0, 1, 4, 2047, 0xFFFF}) {
    SCOPED_TRACE(tx);
    std::memset(buf, 0xAB, sizeof buf);
    EXPECT_EQ(finishSerialFrame(buf, tx), 0u);
    EXPECT_EQ(buf[2], 0xAB);  // nothing written
  }
  EXPECT_EQ(finishSerialFrame(buf, 2046), 2048u);
}

TEST(SerialFrame, RoundTripAtBothEndsOfTheLengthRange) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kMaxSerialLength - 1}}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto frame = buildSerialFrame(kMarkerDevice, cmd::kVerify, payload);
    ASSERT_EQ(frame.size(), size + 7);
    EXPECT_EQ(getU16(frame.data() + 2), size + 1);
    EXPECT_EQ(checkSerialFrame(frame.data(), frame.size(), kMarkerDevice), FrameCheck::Ok);
  }
  std::vector<std::uint8_t> tooLong(kMaxSerialLength);
  EXPECT_THROW(buildSerialFrame(kMarkerTool, cmd::kProgram, tooLong), std::length_error);
}

// Breaks a valid device frame in one way and names the expected refusal.
struct SerialRefusal {
  const char* name;
  void (*breakIt)(std::vector<std::uint8_t>&);
  FrameCheck expected;
};

void patchCrc(std::vector<std::uint8_t>& f) {
  const std::uint16_t crc = BootCrc16(f.data(), f.size() - 2);
  f[f.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  f[f.size() - 1] = static_cast<std::uint8_t>(crc);
}

TEST(SerialFrame, CheckRefusals) {
  const SerialRefusal cases[] = {
      {"marker1", [](auto& f) { f[0] = 0x49; }, FrameCheck::BadMarker},
      {"tool marker where device marker expected", [](auto& f) { f[1] = kMarkerTool; },
       FrameCheck::BadMarker},
      {"one byte missing", [](auto& f) { f.pop_back(); }, FrameCheck::TooShort},
      {"header only", [](auto& f) { f.resize(3); }, FrameCheck::TooShort},
      {"trailing byte (two frames at once)", [](auto& f) { f.push_back(0x48); },
       FrameCheck::BadLength},
      {"N = 0", [](auto& f) { f = {0x48, 0x65, 0x00, 0x00, 0, 0}; patchCrc(f); },
       FrameCheck::BadLength},
      {"N = 2043", [](auto& f) {
         f.assign(2049, 0);
         f[0] = 0x48; f[1] = 0x65; putU16(f.data() + 2, 2043);
         patchCrc(f);
       }, FrameCheck::BadLength},
      {"payload bit flipped", [](auto& f) { f[5] ^= 0x01; }, FrameCheck::BadCrc},
      {"CRC low byte", [](auto& f) { f.back() ^= 0x80; }, FrameCheck::BadCrc},
      {"CRC stored low byte first", [](auto& f) { std::swap(f[f.size() - 1], f[f.size() - 2]); },
       FrameCheck::BadCrc},
  };
  const std::uint8_t payload[] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = buildSerialFrame(kMarkerDevice, cmd::kClockRead, payload);
    c.breakIt(frame);
    EXPECT_EQ(checkSerialFrame(frame.data(), frame.size(), kMarkerDevice), c.expected);
  }
}

TEST(SerialFrame, LargestFrameFillsTheBuffer) {
  std::vector<std::uint8_t> payload(kMaxSerialLength - 1, 0x65);
  const auto frame = buildSerialFrame(kMarkerDevice, cmd::kFramRead, payload);
  EXPECT_EQ(frame.size(), kFrameBufferSize);
  EXPECT_EQ(checkSerialFrame(frame.data(), frame.size(), kMarkerDevice), FrameCheck::Ok);
}

TEST(IdentityAnswerFrame, Layout) {
  std::uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  buildIdentityAnswerFrame(out, 0x11223344u);
  const std::uint8_t head[] = {0x48, 0x6A, 0x05, 0x00, 0x0A, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(out, head, sizeof head), 0);
  EXPECT_EQ(BootCrc16(out, 11), 0);
  EXPECT_EQ(out[11], 0xEE);  // exactly 11 bytes written
  const std::uint8_t answer[] = {0x44, 0x33, 0x22, 0x11};
  const auto built = buildSerialFrame(kMarkerTool, cmd::kIdentity, answer);
  EXPECT_EQ(std::memcmp(out, built.data(), 11), 0);
}

constexpr std::uint32_t kModel = 0x0A0B0C0Du;

TEST(UdpFrame, LayoutAndRoundTrip) {
  const std::uint8_t payload[] = {0xAA, 0xBB, 0xCC};
  const auto frame = buildUdpFrame(kModel, 0x0021, payload);
  ASSERT_EQ(frame.size(), 17u);
  EXPECT_EQ(std::memcmp(frame.data(), "work", 4), 0);
  EXPECT_EQ(getU32(frame.data() + 4), kModel);
  EXPECT_EQ(getU16(frame.data() + 8), 3);
  EXPECT_EQ(getU16(frame.data() + 10), 0x0021);
  EXPECT_EQ(frame[12], 0xAA);
  EXPECT_EQ(BootCrc16(frame.data(), 15), (frame[15] << 8) | frame[16]);
  EXPECT_EQ(checkUdpFrame(frame.data(), frame.size(), kModel), FrameCheck::Ok);

  // finishUdpFrame completes a frame in place from its L field.
  std::uint8_t buf[kFrameBufferSize] = {};
  std::memcpy(buf, frame.data(), 15);
  EXPECT_EQ(finishUdpFrame(buf), 17u);
  EXPECT_EQ(std::memcmp(buf, frame.data(), 17), 0);
}

TEST(UdpFrame, FinishRefusesLengthBeyondBuffer) {
  std::uint8_t buf[kFrameBufferSize] = {};
  putU16(buf + 8, kFrameBufferSize - 14);
  EXPECT_EQ(finishUdpFrame(buf), kFrameBufferSize);
  putU16(buf + 8, kFrameBufferSize - 13);
  EXPECT_EQ(finishUdpFrame(buf), 0u);
  putU16(buf + 8, 0xFFFF);
  EXPECT_EQ(finishUdpFrame(buf), 0u);
}

std::vector<std::uint8_t> udpFrameOfSize(std::size_t total) {
  return buildUdpFrame(kModel, 0x0003, std::vector<std::uint8_t>(total - 14, 0x5A));
}

TEST(UdpFrame, SizeLimit) {
  auto ok = udpFrameOfSize(kMaxUdpReply);
  EXPECT_EQ(checkUdpFrame(ok.data(), ok.size(), kModel), FrameCheck::Ok);
  auto big = udpFrameOfSize(kMaxUdpReply + 1);
  EXPECT_EQ(checkUdpFrame(big.data(), big.size(), kModel), FrameCheck::BadLength);
}

struct UdpRefusal {
  const char* name;
  void (*breakIt)(std::vector<std::uint8_t>&);
  FrameCheck expected;
};

TEST(UdpFrame, CheckRefusals) {
  const UdpRefusal cases[] = {
      {"magic", [](auto& f) { f[3] = 'K'; }, FrameCheck::BadMarker},
      {"other model code", [](auto& f) { putU32(f.data() + 4, kModel + 1); patchCrc(f); },
       FrameCheck::BadMarker},
      {"shorter than header", [](auto& f) { f.resize(11); }, FrameCheck::TooShort},
      {"L one too big", [](auto& f) { putU16(f.data() + 8, 5); patchCrc(f); },
       FrameCheck::BadLength},
      {"extra byte", [](auto& f) { f.push_back(0); }, FrameCheck::BadLength},
      {"CRC", [](auto& f) { f[12] ^= 0xFF; }, FrameCheck::BadCrc},
  };
  const std::uint8_t payload[] = {9, 8, 7, 6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = buildUdpFrame(kModel, cmd::kIdentity, payload);
    c.breakIt(frame);
    EXPECT_EQ(checkUdpFrame(frame.data(), frame.size(), kModel), c.expected);
  }
}

TEST(UdpFrame, WrappingLengthWithMatchingCrcIsRefused) {
  // A 12-byte datagram with L = 0xFFFE: L + 14 is 12 in 16-bit arithmetic. Its last two bytes
  // are made the CRC of the first ten, so only the length check can refuse it.
  std::vector<std::uint8_t> f = {'w', 'o', 'r', 'k', 0, 0, 0, 0, 0xFE, 0xFF, 0, 0};
  putU32(f.data() + 4, kModel);
  const std::uint16_t crc = BootCrc16(f.data(), 10);
  f[10] = static_cast<std::uint8_t>(crc >> 8);
  f[11] = static_cast<std::uint8_t>(crc);
  ASSERT_EQ(BootCrc16(f.data(), f.size()), 0);
  EXPECT_EQ(checkUdpFrame(f.data(), f.size(), kModel), FrameCheck::BadLength);
}

}  // namespace
}  // namespace zq
