// The Ethernet update procedures as data, and the UDP and TCP links that run them: T1..T3 on
// the TCP bootloader, E1..E14 on the UDP bootloader, one slot per Ethernet list index.
//
// Adding a kind of Ethernet step means one UdpStepKind or TcpStepKind value and one case in the
// link's runStep.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "catalogue/catalogue.h"
#include "engine/link_session.h"
#include "engine/procedure.h"
#include "link/tcp_client.h"
#include "link/udp_socket.h"
#include "protocol/udp_steps.h"

namespace zq {

enum class UdpStepKind : std::uint8_t {
  Connect,      // udpConnect(model code a)
  WriteSerial,  // udpWriteSerialNumber
  Erase,        // udpErase
  Program,      // udpProgram(a sectors)
  Verify,       // udpVerify(a sectors)
  Metrology,    // the readout with the model's default file name
  Reset,        // udpReset
};

enum class TcpStepKind : std::uint8_t {
  Connect,           // tcpConnect with the login
  WriteSerial,       // tcpWriteSerialNumber
  EraseAutoOrPlain,  // tcpEraseAutomatic(n) when the whole mask is 31, else tcpErasePlain(n)
  Program,           // tcpProgram(size, first, end)
  Verify,            // tcpVerify(size, first, end)
  Run,               // tcpRun
};

namespace udp_steps {
constexpr Step step(std::uint16_t bit, UdpStepKind kind, int a = 0) {
  return {bit, static_cast<std::uint8_t>(kind), a};
}
// The model code travels in the int argument bit for bit.
constexpr Step UC(std::uint32_t modelCode) {
  return step(mask::kConnect, UdpStepKind::Connect, static_cast<int>(modelCode));
}
constexpr Step SN() { return step(mask::kWriteSerial, UdpStepKind::WriteSerial); }
constexpr Step E() { return step(mask::kErase, UdpStepKind::Erase); }
constexpr Step P(int n) { return step(mask::kProgram, UdpStepKind::Program, n); }
constexpr Step V(int n) { return step(mask::kVerify, UdpStepKind::Verify, n); }
constexpr Step M() { return step(mask::kMetrology, UdpStepKind::Metrology); }
constexpr Step R() { return step(mask::kRun, UdpStepKind::Reset); }
}  // namespace udp_steps

namespace tcp_steps {
constexpr Step step(std::uint16_t bit, TcpStepKind kind, int a = 0, int b = 0, int c = 0) {
  return {bit, static_cast<std::uint8_t>(kind), a, b, c};
}
constexpr Step TC() { return step(mask::kConnect, TcpStepKind::Connect); }
constexpr Step SN() { return step(mask::kWriteSerial, TcpStepKind::WriteSerial); }
constexpr Step EA(int n) { return step(mask::kErase, TcpStepKind::EraseAutoOrPlain, n); }
constexpr Step P(int size, int first, int end) { return step(mask::kProgram, TcpStepKind::Program, size, first, end); }
constexpr Step V(int size, int first, int end) { return step(mask::kVerify, TcpStepKind::Verify, size, first, end); }
constexpr Step R() { return step(mask::kRun, TcpStepKind::Run); }
}  // namespace tcp_steps

// The row for an Ethernet list index, nullptr outside the table.
const Procedure* ethernetProcedureFor(DeviceIndex index);
// Every row, in table order (T1..T3, E1..E14).
std::span<const Procedure* const> ethernetProcedures();
// The UDP model code of a row's connect step; 0 for a TCP row.
std::uint32_t udpModelCode(const Procedure& row);

// The UDP link: the procedure's UDP socket (made by open(), destroyed by release() on the
// worker), its steps and the idle supervision (a keep-alive every 3 s while no request is
// pending; after 60 s without one the device is restarted and the session ends).
class UdpLink final : public LinkSession {
 public:
  explicit UdpLink(SocketFactory factory = systemSocketFactory());
  ~UdpLink() override;

  bool open(const Procedure& row, StepContext& ctx) override;
  void close() override;
  void release() override;
  // Starts the keep-alive clock.
  void starting(SessionState& state) override;
  StepResult runStep(StepContext& ctx, const Step& step) override;
  void idle(StepContext& ctx) override;
  void afterPass(StepContext& ctx) override;
  bool readBack(StepContext& ctx, const Step& verify, int sector, std::uint8_t* out) override;

 private:
  SocketFactory factory_;
  std::mutex mutex_;  // socket_ against close() from other threads
  std::unique_ptr<UdpSocket> socket_;  // only while a procedure runs
  UdpRequestLog requests_;  // of the running session, on the worker
};

// The TCP link: the procedure's TCP client (made by open(), destroyed by release() on the
// worker) and its steps.
class TcpLink final : public LinkSession {
 public:
  explicit TcpLink(SocketFactory factory = systemSocketFactory());
  ~TcpLink() override;

  bool open(const Procedure& row, StepContext& ctx) override;
  void close() override;
  void release() override;
  StepResult runStep(StepContext& ctx, const Step& step) override;
  // The program step writes the sectors first..end-1 only.
  bool holdsFirmware(const Procedure& row, const StepContext& ctx) const override;
  bool readBack(StepContext& ctx, const Step& verify, int sector, std::uint8_t* out) override;

 private:
  SocketFactory factory_;
  std::mutex mutex_;  // client_ against close() from other threads
  std::unique_ptr<TcpClient> client_;  // only while a procedure runs
};

}  // namespace zq
