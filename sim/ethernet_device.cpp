/*
 * Simulates the storage of the Ethernet devices: a fixed table says how large each model's flash
 * is and which 1-KiB sectors may change, and EthernetMemory applies those limits to a DeviceState
 * it owns. A caller picks a row, makes a fresh state or brings a saved one, and hands both over;
 * the constructor brings the buffers to the sizes that the later offset arithmetic relies on. The
 * row is held by reference, so it must outlive the memory object, as the static table rows do.
 */
#include "sim/ethernet_device.h"
#include "sim/memory_log.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::size_t kBlock = 1024;

constexpr SectorSpan span(std::uint16_t first, std::uint16_t end) { return {first, end}; }

constexpr EthernetModel tcpRow(int index, std::uint32_t kib) {
  return {.index = index, .tcp = true, .flashKiB = kib, .window = {span(8, static_cast<std::uint16_t>(kib)), {}}};
}
constexpr EthernetModel udpRow(int index, std::uint32_t code, std::uint32_t kib, std::uint16_t firstFree,
                               bool metrology = false) {
  return {.index = index, .modelCode = code, .flashKiB = kib,
          .window = {span(firstFree, static_cast<std::uint16_t>(kib)), {}}, .metrology = metrology};
}

// Row order matters: ethernetModel() picks a row by position, not by its index field, so the two
// must agree.
const EthernetModel kModels[] = {
    tcpRow(0, 256),                                     // KARDO-1-12/6
    udpRow(1, 0x405D1603, 512, 64),                     // KARDO-1-16/3
    udpRow(2, 0x405D1606, 512, 64),                     // KARDO-1-16/6
    tcpRow(3, 128),                                     // KARDO-1-18/3
    tcpRow(4, 256),                                     // KARDO-1-24/0
    udpRow(5, 0x405D2400, 512, 64),                     // KARDO-1-24/0 (V2)
    udpRow(6, 0x405D0022, 512, 64),                     // KARDO-1-0/22
    udpRow(7, 0xF427E300, 512, 64, true),               // KARDO-3
    udpRow(8, 0x32F4E2BC, 512, 128, true),              // LOMAR-2 PINDO
    udpRow(9, 0x32F4EC3F, 512, 128),                    // LOMAR-3М
    udpRow(10, 0x32F4E32B, 384, 64),                    // LOMAR-3М (V2)
    udpRow(11, 0x32F2E202, 512, 64, true),              // ORVEL-2 (V2)
    {.index = 12, .modelCode = 0x4070E20E, .flashKiB = 2048,   // ORVEL-2 (V2) 2-Ethernet:
     .window = {span(64, 1024), span(1088, 2048)}, .metrology = true},  // two bootloader areas
    udpRow(13, 0xE207E30D, 512, 64),                    // ULNA-3.0 (Digital)
    udpRow(14, 0xE207E31A, 512, 64),                    // ULNA-3.0 (Analog)
    udpRow(15, 0xE427E31A, 512, 64),                    // ULNA-3.1 (Analog)
    udpRow(16, 0xEA010001, 512, 64, true),              // RAVI-A
};

std::vector<std::uint8_t> metrologyArea(int index) {
  std::vector<std::uint8_t> bytes(kMetrologyBytes);
  // A xorshift generator seeded from the index gives a model the same bytes on every run, so the
  // area can be rebuilt when a state lacks it. A zero seed would yield nothing but zeros.
  std::uint32_t x = 0x45544852u ^ static_cast<std::uint32_t>((index + 1) * 0x9E3779B9u);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace

std::span<const EthernetModel> ethernetModels() { return kModels; }

const EthernetModel& ethernetModel(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kModels)))
    throw std::out_of_range("no Ethernet model " + std::to_string(index));
  return kModels[index];
}

DeviceState freshEthernetState(const EthernetModel& model, std::uint32_t serial) {
  DeviceState s;
  s.model = ethernetStateModel(model.index);
  s.flash.assign(std::size_t{model.flashKiB} * kBlock, 0xFF);
  s.metrology = metrologyArea(model.index);
  s.fram.assign(kFramBytes, 0x00);
  s.serial = serial;
  return s;
}

EthernetMemory::EthernetMemory(const EthernetModel& model, DeviceState state)
    : model_(model), state_(std::move(state)) {
  // A shorter saved flash is padded with erased bytes and a longer one is cut, so sector offsets
  // below flashKiB stay inside the buffer.
  state_.flash.resize(std::size_t{model.flashKiB} * kBlock, 0xFF);
  if (state_.metrology.size() != kMetrologyBytes) state_.metrology = metrologyArea(model.index);
}

std::uint8_t EthernetMemory::writeSerial(std::uint32_t serial) {
  // Writing kNoSerial itself returns 0 and leaves the number open for a later write.
  if (state_.serial != kNoSerial) return 1;
  state_.serial = serial;
  return 0;
}

void EthernetMemory::erase(std::uint32_t sector) {
  if (!model_.programmable(sector)) return;
  memoryLog().erases.fetch_add(1);
  std::fill_n(state_.flash.begin() + static_cast<std::ptrdiff_t>(sector * kBlock), kBlock, 0xFF);
}

bool EthernetMemory::program(std::uint32_t sector, std::span<const std::uint8_t, 1024> data) {
  if (!model_.programmable(sector)) return false;
  memoryLog().programs.fetch_add(1);
  std::uint8_t* p = state_.flash.data() + std::size_t{sector} * kBlock;
  // ANDing models flash cells, where programming can turn 1 into 0 but not back: 0xF0 programmed
  // with 0x3C becomes 0x30. Data lands unchanged only on an erased sector.
  for (std::size_t i = 0; i < kBlock; ++i) p[i] &= data[i];
  return true;
}

bool EthernetMemory::read(std::uint32_t sector, std::span<std::uint8_t, 1024> out) const {
  // Checks the flash size rather than the programmable windows, so the bootloader's own sectors
  // can be read though not changed.
  if (sector >= model_.flashKiB) return false;
  memoryLog().readBacks.fetch_add(1);
  std::memcpy(out.data(), state_.flash.data() + std::size_t{sector} * kBlock, kBlock);
  return true;
}

bool EthernetMemory::metrologyBlock(std::uint32_t block, std::span<std::uint8_t, 1024> out) const {
  if (!model_.metrology || block >= 32) return false;
  std::memcpy(out.data(), state_.metrology.data() + std::size_t{block} * kBlock, kBlock);
  return true;
}

}  // namespace sim
