#include "sim/device.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "protocol/frames.h"
#include "sim/memory_log.h"

namespace sim {

namespace {

constexpr std::size_t kBlock = 1024;

std::uint8_t erasedByte(const DeviceModel& model, std::size_t offset) {
  return model.threeByteWords && offset % 4 == 3 ? 0x00 : 0xFF;
}

std::vector<std::uint8_t> metrologyPattern(int model) {
  std::vector<std::uint8_t> bytes(kMetrologyBytes);
  std::uint32_t x = 0x4D455452u ^ static_cast<std::uint32_t>(model * 0x9E3779B9u);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

void putOffset(std::vector<std::uint8_t>& out, std::uint32_t offset) {
  out.push_back(static_cast<std::uint8_t>(offset));
  out.push_back(static_cast<std::uint8_t>(offset >> 8));
  out.push_back(static_cast<std::uint8_t>(offset >> 16));
}

bool bcd(std::uint8_t b, int lo, int hi, int& value) {
  const int tens = b >> 4;
  const int ones = b & 0x0F;
  if (tens > 9 || ones > 9) return false;
  value = tens * 10 + ones;
  return value >= lo && value <= hi;
}

std::uint8_t toBcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

// 1 Monday .. 7 Sunday.
int isoWeekday(const std::tm& t) { return t.tm_wday == 0 ? 7 : t.tm_wday; }

}  // namespace

DeviceState freshState(const DeviceModel& model, std::uint32_t serial) {
  DeviceState s;
  s.model = model.index;
  s.flash.resize(model.flashBytes());
  for (std::size_t i = 0; i < s.flash.size(); ++i) s.flash[i] = erasedByte(model, i);
  s.metrology = metrologyPattern(model.index);
  s.fram.assign(kFramBytes, 0x00);
  s.serial = serial;
  return s;
}

Device::Device(const DeviceModel& model, DeviceState state, std::function<std::int64_t()> now)
    : model_(model), state_(std::move(state)), now_(std::move(now)) {
  if (state_.flash.size() != model_.flashBytes()) state_.flash.resize(model_.flashBytes(), 0xFF);
  if (state_.metrology.size() != kMetrologyBytes) state_.metrology = metrologyPattern(model.index);
  if (state_.fram.size() != kFramBytes) state_.fram.assign(kFramBytes, 0x00);
  mode_ = model_.entry == EntryKind::None ? Mode::Bootloader : Mode::Application;
}

void Device::restartIntoBootloader() {
  mode_ = Mode::Bootloader;
  nandOpen_ = false;
}

void Device::startApplication() {
  mode_ = Mode::Application;
  nandOpen_ = false;
}

std::int64_t Device::now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t Device::dataOffset(std::uint8_t code) const {
  switch (code) {
    case zq::cmd::kVerify: return model_.verifyDataOffset;
    case 0x04: return model_.has(service::kMetrology) ? 8 : 0;
    case zq::cmd::kFramRead: return model_.has(service::kClockFram) ? 8 : 0;
    default: return 0;
  }
}

Outcome Device::refuse(std::uint8_t code) const {
  Outcome o;
  o.refused = true;
  o.replies.push_back({zq::cmd::kRefused, {code}});
  return o;
}

Outcome Device::handle(std::uint8_t code, std::span<const std::uint8_t> payload) {
  using namespace zq::cmd;
  const std::size_t n = payload.size();
  switch (code) {
    case kReadSerial: {
      if (n != 0) break;
      Outcome o;
      Reply r{kReadSerial, std::vector<std::uint8_t>(4)};
      zq::putU32(r.payload.data(), state_.serial);
      o.replies.push_back(std::move(r));
      return o;
    }
    case kWriteSerial: {
      if (n != 4 || !model_.has(service::kWriteSerial)) break;
      Outcome o;
      if (state_.serial == kNoSerial) {
        state_.serial = zq::getU32(payload.data());
        o.modified = true;
        o.replies.push_back({kWriteSerial, {0}});
      } else {
        o.replies.push_back({kWriteSerial, {1}});  // already written
      }
      return o;
    }
    case kResetSettings: {
      if (n != 0 || !model_.has(service::kResetConfig)) break;
      ++configResets_;
      Outcome o;
      o.replies.push_back({kResetSettings, {0}});
      return o;
    }
    case kErase: return erase(payload);
    case kProgram: return program(payload);
    case kVerify: return verify(payload);
    case kRun: {
      if (n != 0) break;
      Outcome o;
      o.replies.push_back({kRun, {0}});
      o.run = true;
      startApplication();
      return o;
    }
    case 0x04:
      if (model_.has(service::kMetrology)) return metrologyRead(payload);
      if (model_.has(service::kNand)) return nandFrame(code, payload);
      break;
    case 0x05:
    case 0x06:
      if (model_.has(service::kNand)) return nandFrame(code, payload);
      break;
    case 0x07: {
      if (n != 0 || !model_.has(service::kFlashTest)) break;
      Outcome o;
      o.replies.push_back({0x07, {0}});  // flash good
      return o;
    }
    case kClockSet:
      if (model_.has(service::kClockFram)) return clockSet(payload);
      break;
    case kClockRead:
      if (model_.has(service::kClockFram) && n == 0) return clockRead();
      break;
    case kFramRead:
    case kFramFill:
    case kFramWrite:
      if (model_.has(service::kClockFram)) return fram(code, payload);
      break;
    default: break;
  }
  return refuse(code);
}

std::int64_t Device::sectorOf(std::uint32_t offset, bool write) const {
  if (offset % kBlock != 0) return -1;
  std::uint32_t sector = 0;
  switch (model_.addressing) {
    case Addressing::FromWindow: {
      const std::uint32_t i = offset / kBlock;
      if (i >= model_.windowSectors()) return -1;
      sector = model_.windowSector(i);
      break;
    }
    case Addressing::Absolute: sector = offset / kBlock; break;
    case Addressing::UpperWindow:
      if (write) {
        if (offset < kUpperWindowBase) return -1;
        offset -= kUpperWindowBase;
      }
      sector = offset / kBlock;
      break;
  }
  if (sector >= model_.flashKiB) return -1;
  if (write && !model_.programmable(sector)) return -1;
  return sector;
}

void Device::eraseSector(std::uint32_t sector) {
  memoryLog().erases.fetch_add(1);
  const std::size_t base = static_cast<std::size_t>(sector) * kBlock;
  for (std::size_t i = base; i < base + kBlock && i < state_.flash.size(); ++i)
    state_.flash[i] = erasedByte(model_, i);
}

Outcome Device::eraseInSteps(const std::vector<std::uint32_t>& sectors, std::uint32_t steps) {
  Outcome o;
  o.modified = true;
  steps = std::clamp<std::uint32_t>(steps, 1, 255);
  const std::size_t count = sectors.size();
  std::size_t done = 0;
  for (std::uint32_t j = 1; j <= steps; ++j) {
    const std::size_t upTo = count * j / steps;
    for (; done < upTo; ++done) eraseSector(sectors[done]);
    o.replies.push_back(
        {zq::cmd::kErase, {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(steps)}});
  }
  return o;
}

Outcome Device::erase(std::span<const std::uint8_t> payload) {
  const unsigned forms = model_.eraseForms;
  std::vector<std::uint32_t> area;
  switch (payload.size()) {
    case 0:
      if ((forms & erase::kPlain) == 0) break;
      for (std::uint32_t i = 0; i < model_.windowSectors(); ++i) area.push_back(model_.windowSector(i));
      return eraseInSteps(area, model_.eraseSteps);
    case 1: {
      const std::uint8_t unit = payload[0];
      if (forms & erase::kBlock) {
        const std::uint32_t w = model_.windowSectors();
        const std::uint32_t per = model_.blockKiB;
        const std::uint32_t blocks = (w + per - 1) / per;
        if (unit >= blocks) break;
        Outcome o;
        o.modified = true;
        for (std::uint32_t i = unit * per; i < std::min(w, (unit + 1u) * per); ++i)
          eraseSector(model_.windowSector(i));
        o.replies.push_back({zq::cmd::kErase, {unit, static_cast<std::uint8_t>(blocks)}});
        return o;
      }
      if (forms & erase::kPage) {
        if (!model_.eraseUnits.contains(unit)) break;
        Outcome o;
        o.modified = true;
        eraseSector(2u * unit);
        eraseSector(2u * unit + 1);
        o.replies.push_back({zq::cmd::kErase, {unit}});
        return o;
      }
      break;
    }
    case 2: {
      if (forms & erase::kAuto) {
        const std::uint32_t used = zq::getU16(payload.data());
        for (std::uint32_t i = 0; i < model_.windowSectors(); ++i)
          if (model_.windowSector(i) < used) area.push_back(model_.windowSector(i));
        return eraseInSteps(area, static_cast<std::uint32_t>(area.size()));
      }
      if (forms & erase::kSector) {
        // The second byte is not set by the tool; it is not looked at.
        const std::uint8_t sector = payload[0];
        if (!model_.eraseUnits.contains(sector)) break;
        Outcome o;
        o.modified = true;
        eraseSector(sector);
        o.replies.push_back({zq::cmd::kErase, {sector}});
        return o;
      }
      break;
    }
    default: break;
  }
  return refuse(zq::cmd::kErase);
}

Outcome Device::program(std::span<const std::uint8_t> payload) {
  if (payload.size() != 3 + kBlock) return refuse(zq::cmd::kProgram);
  const std::uint32_t offset = zq::getU24(payload.data());
  const std::int64_t sector = sectorOf(offset, true);
  if (sector < 0) return refuse(zq::cmd::kProgram);
  const std::size_t base = static_cast<std::size_t>(sector) * kBlock;
  memoryLog().programs.fetch_add(1);
  for (std::size_t i = 0; i < kBlock; ++i) {
    auto& cell = state_.flash[base + i];
    // Programming only clears bits; the missing fourth byte of a word stays 0.
    cell = static_cast<std::uint8_t>(cell & payload[3 + i]);
    if (model_.threeByteWords && (base + i) % 4 == 3) cell = 0;
  }
  Outcome o;
  o.modified = true;
  Reply r{zq::cmd::kProgram, {}};
  putOffset(r.payload, offset);
  o.replies.push_back(std::move(r));
  return o;
}

Outcome Device::verify(std::span<const std::uint8_t> payload) {
  if (payload.size() != 3) return refuse(zq::cmd::kVerify);
  const std::uint32_t offset = zq::getU24(payload.data());
  const std::int64_t sector = sectorOf(offset, false);
  if (sector < 0) return refuse(zq::cmd::kVerify);
  Outcome o;
  o.readBack = sector;
  memoryLog().readBacks.fetch_add(1);
  Reply r{zq::cmd::kVerify, {}};
  putOffset(r.payload, offset);
  while (r.payload.size() + 5 < model_.verifyDataOffset) r.payload.push_back(0);  // status byte
  const std::size_t base = static_cast<std::size_t>(sector) * kBlock;
  const std::size_t dataAt = r.payload.size();
  r.payload.insert(r.payload.end(), state_.flash.begin() + base, state_.flash.begin() + base + kBlock);
  for (std::size_t i = model_.unreadFirst; i < model_.unreadFirst + model_.unreadCount; ++i)
    if (i >= base && i < base + kBlock) r.payload[dataAt + i - base] = 0;
  o.replies.push_back(std::move(r));
  return o;
}

Outcome Device::metrologyRead(std::span<const std::uint8_t> payload) {
  if (payload.size() != 3) return refuse(0x04);
  const std::uint32_t offset = zq::getU24(payload.data());
  if (offset % kBlock != 0 || offset + kBlock > kMetrologyBytes) return refuse(0x04);
  Outcome o;
  Reply r{0x04, {}};
  putOffset(r.payload, offset);
  r.payload.insert(r.payload.end(), state_.metrology.begin() + offset,
                   state_.metrology.begin() + offset + kBlock);
  o.replies.push_back(std::move(r));
  return o;
}

Outcome Device::nandFrame(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Outcome o;
  if (code == 0x05) {
    if (!payload.empty()) return refuse(code);
    state_.nand.clear();  // a new picture replaces the old one
    nandOpen_ = true;
    o.modified = true;
    o.replies.push_back({code, {0}});
    return o;
  }
  if (!nandOpen_ || payload.empty()) return refuse(code);
  const std::uint8_t sub = payload[0];
  const auto data = payload.subspan(1);
  switch (sub) {
    case 0x00:
      if (data.size() > 512 || state_.nand.size() + data.size() > kNandLimit) return refuse(code);
      state_.nand.insert(state_.nand.end(), data.begin(), data.end());
      o.modified = !data.empty();
      break;
    case 0x04:  // a new address segment begins; the stream goes on
      if (!data.empty()) return refuse(code);
      break;
    case 0x05:  // end of the stream
      if (!data.empty()) return refuse(code);
      nandOpen_ = false;
      break;
    default: return refuse(code);
  }
  o.replies.push_back({code, {0}});
  return o;
}

Outcome Device::clockSet(std::span<const std::uint8_t> payload) {
  if (payload.size() != 7) return refuse(zq::cmd::kClockSet);
  int sec = 0, min = 0, hour = 0, day = 0, month = 0, year = 0;
  const int weekday = payload[3];
  if (!bcd(payload[0], 0, 59, sec) || !bcd(payload[1], 0, 59, min) ||
      !bcd(payload[2], 0, 23, hour) || weekday < 1 || weekday > 7 ||
      !bcd(payload[4], 1, 31, day) || !bcd(payload[5], 1, 12, month) ||
      !bcd(payload[6], 0, 99, year))
    return refuse(zq::cmd::kClockSet);
  std::tm t{};
  t.tm_sec = sec;
  t.tm_min = min;
  t.tm_hour = hour;
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = 2000 + year - 1900;
  const std::time_t set = ::timegm(&t);
  if (t.tm_mday != day) return refuse(zq::cmd::kClockSet);  // 31 February and the like
  state_.clockOffset = static_cast<std::int64_t>(set) - now();
  state_.weekdayOffset = ((weekday - isoWeekday(t)) % 7 + 7) % 7;
  Outcome o;
  o.modified = true;
  o.replies.push_back({zq::cmd::kClockSet, {}});
  return o;
}

Outcome Device::clockRead() {
  const std::time_t at = static_cast<std::time_t>(now() + state_.clockOffset);
  std::tm t{};
  ::gmtime_r(&at, &t);
  const int weekday = (isoWeekday(t) - 1 + state_.weekdayOffset) % 7 + 1;
  Outcome o;
  o.replies.push_back({zq::cmd::kClockRead,
                       {toBcd(t.tm_sec), toBcd(t.tm_min), toBcd(t.tm_hour),
                        static_cast<std::uint8_t>(weekday), toBcd(t.tm_mday), toBcd(t.tm_mon + 1),
                        toBcd((t.tm_year + 1900) % 100)}});
  return o;
}

Outcome Device::fram(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Outcome o;
  if (code == zq::cmd::kFramFill) {
    if (payload.size() != 1) return refuse(code);
    std::fill(state_.fram.begin(), state_.fram.end(), payload[0]);
    o.modified = true;
    o.replies.push_back({code, {0}});
    return o;
  }
  const std::size_t expect = code == zq::cmd::kFramWrite ? 3 + kBlock : 3;
  if (payload.size() != expect) return refuse(code);
  const std::uint32_t offset = zq::getU24(payload.data());
  if (offset % kBlock != 0 || offset + kBlock > kFramBytes) return refuse(code);
  if (code == zq::cmd::kFramWrite) {
    std::copy(payload.begin() + 3, payload.end(), state_.fram.begin() + offset);
    o.modified = true;
    o.replies.push_back({code, {0}});
    return o;
  }
  Reply r{code, {}};
  putOffset(r.payload, offset);
  r.payload.insert(r.payload.end(), state_.fram.begin() + offset,
                   state_.fram.begin() + offset + kBlock);
  o.replies.push_back(std::move(r));
  return o;
}

}  // namespace sim
