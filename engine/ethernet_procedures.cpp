// The Ethernet procedure table and the UDP and TCP links.
#include "engine/ethernet_procedures.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include "protocol/step_contract.h"
#include "protocol/tcp_steps.h"
#include "protocol/udp_steps.h"
#include "service/metrology.h"
#include "service/udp_metrology.h"

namespace zq {
namespace {

constexpr SectorRange k0to7[] = {{0, 7}};
constexpr SectorRange k0to63[] = {{0, 63}};
constexpr SectorRange k0to127[] = {{0, 127}};
constexpr SectorRange k0to63and1024[] = {{0, 63}, {1024, 1087}};

constexpr ImageSource kGeneral(int kib) { return {.reader = ReaderKind::General, .sizeKiB = kib}; }

// T1, T3 (KARDO-1-12/6, KARDO-1-24/0)
constexpr Step kT1Steps[] = {tcp_steps::TC(),          tcp_steps::SN(),
                             tcp_steps::EA(232),       tcp_steps::P(256, 8, 232),
                             tcp_steps::V(256, 8, 232), tcp_steps::R()};
// T2 (KARDO-1-18/3)
constexpr Step kT2Steps[] = {tcp_steps::TC(),          tcp_steps::SN(),
                             tcp_steps::EA(104),       tcp_steps::P(128, 8, 104),
                             tcp_steps::V(128, 8, 104), tcp_steps::R()};

constexpr Procedure kT1{.id = "T1", .link = LinkKind::Tcp, .image = kGeneral(256), .protectedSectors = k0to7, .steps = kT1Steps};
constexpr Procedure kT2{.id = "T2", .link = LinkKind::Tcp, .image = kGeneral(128), .protectedSectors = k0to7, .steps = kT2Steps};
constexpr Procedure kT3{.id = "T3", .link = LinkKind::Tcp, .image = kGeneral(256), .protectedSectors = k0to7, .steps = kT1Steps};

// The UDP rows: connect with the model code, serial number, erase, program and verify over the
// image's sectors, the readout where the model has one, reset.
template <std::uint32_t Code, int N>
constexpr Step kPlain[] = {udp_steps::UC(Code), udp_steps::SN(), udp_steps::E(),
                           udp_steps::P(N),     udp_steps::V(N), udp_steps::R()};
template <std::uint32_t Code, int N>
constexpr Step kMeter[] = {udp_steps::UC(Code), udp_steps::SN(), udp_steps::E(),  udp_steps::P(N),
                           udp_steps::V(N),     udp_steps::M(),  udp_steps::R()};

constexpr Procedure udpRow(std::string_view id, int kib, std::span<const SectorRange> protectedSectors,
                           std::span<const Step> steps) {
  return {.id = id, .link = LinkKind::Udp, .image = kGeneral(kib), .protectedSectors = protectedSectors, .steps = steps};
}

constexpr Procedure kE1 = udpRow("E1", 512, k0to63, kPlain<0x405D1603, 512>);
constexpr Procedure kE2 = udpRow("E2", 512, k0to63, kPlain<0x405D1606, 512>);
constexpr Procedure kE3 = udpRow("E3", 512, k0to63, kPlain<0x405D2400, 512>);
constexpr Procedure kE4 = udpRow("E4", 512, k0to63, kPlain<0x405D0022, 512>);
constexpr Procedure kE5 = udpRow("E5", 512, k0to63, kMeter<0xF427E300, 512>);
constexpr Procedure kE6 = udpRow("E6", 512, k0to127, kMeter<0x32F4E2BC, 512>);
constexpr Procedure kE7 = udpRow("E7", 512, k0to127, kPlain<0x32F4EC3F, 512>);
constexpr Procedure kE8 = udpRow("E8", 384, k0to63, kPlain<0x32F4E32B, 384>);
constexpr Procedure kE9 = udpRow("E9", 512, k0to63, kMeter<0x32F2E202, 512>);
constexpr Procedure kE10 = udpRow("E10", 2048, k0to63and1024, kMeter<0x4070E20E, 2048>);
constexpr Procedure kE11 = udpRow("E11", 512, k0to63, kPlain<0xE207E30D, 512>);
constexpr Procedure kE12 = udpRow("E12", 512, k0to63, kPlain<0xE207E31A, 512>);
constexpr Procedure kE13 = udpRow("E13", 512, k0to63, kPlain<0xE427E31A, 512>);
constexpr Procedure kE14 = udpRow("E14", 512, k0to63, kMeter<0xEA010001, 512>);

// By Ethernet list index.
constexpr std::array<const Procedure*, kEthernetDeviceCount> kByIndex = {
    &kT1, &kE1, &kE2, &kT2, &kT3, &kE3, &kE4, &kE5, &kE6,
    &kE7, &kE8, &kE9, &kE10, &kE11, &kE12, &kE13, &kE14};

constexpr const Procedure* kAll[] = {&kT1, &kT2, &kT3, &kE1, &kE2, &kE3, &kE4, &kE5, &kE6,
                                     &kE7, &kE8, &kE9, &kE10, &kE11, &kE12, &kE13, &kE14};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kKeepAliveEveryMs = 3000;
constexpr std::int64_t kIdleLimitMs = 60000;

}  // namespace

const Procedure* ethernetProcedureFor(DeviceIndex index) {
  if (index < 0 || index >= kEthernetDeviceCount) return nullptr;
  return kByIndex[static_cast<std::size_t>(index)];
}

std::span<const Procedure* const> ethernetProcedures() { return kAll; }

std::uint32_t udpModelCode(const Procedure& row) {
  if (row.link != LinkKind::Udp) return 0;
  for (const Step& s : row.steps)
    if (s.kind == static_cast<std::uint8_t>(UdpStepKind::Connect)) return static_cast<std::uint32_t>(s.a);
  return 0;
}

// ---- UDP ----------------------------------------------------------------------------------

UdpLink::UdpLink(SocketFactory factory) : factory_(std::move(factory)) {}
UdpLink::~UdpLink() = default;

bool UdpLink::open(const Procedure&, StepContext& ctx) {
  // The procedure's own socket, over this session's frame buffers; release() destroys it.
  auto fresh = std::make_unique<UdpSocket>(ctx.frames, factory_);
  {
    std::lock_guard lock(mutex_);
    socket_ = std::move(fresh);
  }
  requests_.clear();
  return true;
}

void UdpLink::close() {
  std::lock_guard lock(mutex_);
  if (socket_) socket_->close();
}

void UdpLink::release() {
  std::unique_ptr<UdpSocket> done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(socket_);
  }
}

void UdpLink::starting(SessionState& state) {
  const std::int64_t now = nowMs();
  state.lastCommandTime = now;
  state.lastKeepAliveTime = now;
}

namespace {

bool udpStep(UdpContext& ctx, const Step& step) {
  switch (static_cast<UdpStepKind>(step.kind)) {
    case UdpStepKind::Connect: return udpConnect(ctx, static_cast<std::uint32_t>(step.a));
    case UdpStepKind::WriteSerial: return udpWriteSerialNumber(ctx);
    case UdpStepKind::Erase: return udpErase(ctx);
    case UdpStepKind::Program: return udpProgram(ctx, step.a);
    case UdpStepKind::Verify: return udpVerify(ctx, step.a);
    case UdpStepKind::Metrology:
      return udpMetrologyReadout(ctx, metrologyFileName(ConnectionType::Ethernet, selectedModel(ctx)));
    case UdpStepKind::Reset: return udpReset(ctx);
  }
  return false;
}

}  // namespace

StepResult UdpLink::runStep(StepContext& base, const Step& step) {
  UdpContext ctx{base, *socket_, &requests_};
  return stepResult(base, udpStep(ctx, step));
}

void UdpLink::idle(StepContext& base) {
  SessionState& state = base.state;
  if (!state.connected.load()) return;
  const std::int64_t now = nowMs();
  if (now - state.lastKeepAliveTime.load() < kKeepAliveEveryMs) return;
  // Left alone too long: the next turn of the loop restarts the device and ends the session.
  if (now - state.lastCommandTime.load() > kIdleLimitMs) state.commandMask.fetch_or(mask::kRun);
  state.lastKeepAliveTime.store(now);
  if (sessionEnded(base)) return;
  UdpContext ctx{base, *socket_, &requests_};
  udpKeepAlive(ctx);
}

void UdpLink::afterPass(StepContext& ctx) {
  const std::int64_t now = nowMs();
  ctx.state.lastKeepAliveTime.store(now);
  ctx.state.lastCommandTime.store(now);
}

// ---- TCP ----------------------------------------------------------------------------------

TcpLink::TcpLink(SocketFactory factory) : factory_(std::move(factory)) {}
TcpLink::~TcpLink() = default;

bool TcpLink::open(const Procedure&, StepContext& ctx) {
  auto fresh = std::make_unique<TcpClient>(ctx.frames, factory_);
  std::lock_guard lock(mutex_);
  client_ = std::move(fresh);
  return true;
}

void TcpLink::close() {
  std::lock_guard lock(mutex_);
  if (client_) client_->close();
}

void TcpLink::release() {
  std::unique_ptr<TcpClient> done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(client_);
  }
}

namespace {

bool tcpStep(TcpContext& ctx, const Step& step) {
  switch (static_cast<TcpStepKind>(step.kind)) {
    case TcpStepKind::Connect:
      try {
        return tcpConnect(ctx);
      } catch (const std::exception&) {
        failSession(ctx, "error: tcp_startup");
        return false;
      }
    case TcpStepKind::WriteSerial: return tcpWriteSerialNumber(ctx);
    case TcpStepKind::EraseAutoOrPlain:
      return ctx.maskValue() == mask::kAuto ? tcpEraseAutomatic(ctx, step.a) : tcpErasePlain(ctx, step.a);
    case TcpStepKind::Program: return tcpProgram(ctx, step.a, step.b, step.c);
    case TcpStepKind::Verify: return tcpVerify(ctx, step.a, step.b, step.c);
    case TcpStepKind::Run: return tcpRun(ctx);
  }
  return false;
}

}  // namespace

StepResult TcpLink::runStep(StepContext& base, const Step& step) {
  TcpContext ctx{base, *client_};
  return stepResult(base, tcpStep(ctx, step));
}

bool TcpLink::holdsFirmware(const Procedure& row, const StepContext& ctx) const {
  for (const Step& step : row.steps) {
    if (step.kind != static_cast<std::uint8_t>(TcpStepKind::Program)) continue;
    const int end = std::min(step.c, row.image.sizeKiB);
    for (int k = std::max(step.b, 0); k < end; ++k)
      if (ctx.sectors.used(static_cast<std::size_t>(k))) return true;
    return false;
  }
  return LinkSession::holdsFirmware(row, ctx);
}

}  // namespace zq
