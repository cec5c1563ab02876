// A bootloader frame transport: sends the frame built in the transmit buffer (serial/TCP form) and
// takes the device's reply into the receive buffer. The rules that hold on every link that speaks
// this form are written once here: an identity challenge is answered and the reply awaited again,
// at most kIdentityAnswers times per receive; a refusal (0x1F) is repeated, fatal or handed to the
// step, as the link's rule says. A link adds only how a frame goes out and comes in.
//
// A transport holds references only (the step's context, the link object); it is made for one
// step on the worker and keeps no state between receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/step_context.h"

namespace zq {

// Identity answers and repeats after refusals count together, per receive: the receive gives up
// after the 16th answer, and a refusal is repeated while the count stays at 3 or below.
inline constexpr int kIdentityAnswers = 16;
inline constexpr int kRefusalRepeats = 3;
inline constexpr const char* kRefusedText = "Команда не принята";

// What a refusal frame from the device leads to.
enum class RefusalRule : std::uint8_t {
  Repeat,   // the answer or the frame goes out again; beyond kRefusalRepeats lastError, false
  Fatal,    // reported with kRefusedText, the session ends
  Deliver,  // handed to the step like any other frame
};

struct TransportRules {
  RefusalRule refusal;
  const char* mismatchText;  // reported when the identity answers ran out; the session ends
};

class FrameTransport {
 public:
  using Limit = std::optional<std::chrono::milliseconds>;

  FrameTransport(StepContext& ctx, TransportRules rules) : ctx_(ctx), rules_(rules) {}
  virtual ~FrameTransport() = default;
  FrameTransport(const FrameTransport&) = delete;
  FrameTransport& operator=(const FrameTransport&) = delete;

  // Completes the frame in the transmit buffer (N from txLength, CRC) and sends it. False when
  // it could not go out (the link has said why).
  virtual bool send() = 0;
  // One reply into the receive buffer, challenges and refusals handled on the way; true when a
  // valid frame that is neither (or a refusal the rule delivers) is there. `limit` bounds each
  // piece of the reply; without one the link's own time-out holds.
  bool receive(Limit limit = std::nullopt);
  // send() then receive().
  bool exchange(Limit limit = std::nullopt) { return send() && receive(limit); }

  StepContext& context() { return ctx_; }

 protected:
  // One checked frame (markers, length, CRC) into rx; false with the link's own failure
  // (a text in lastError, or reported and the session ended).
  virtual bool takeFrame(Limit limit) = 0;
  // Called before a challenge is answered; false leaves this challenge unanswered (it still
  // counts as an answer).
  virtual bool answerDue() { return true; }
  // Sends the identity answer that stands in frames.answer; false when it could not go out.
  virtual bool sendAnswer() = 0;
  // Reports `text` and ends the session, as the link does for its fatal failures.
  virtual void giveUp(const std::string& text) = 0;

  StepContext& ctx_;

 private:
  TransportRules rules_;
};

// The transport of one link, over that link's step context. Each link defines the members for
// its context (explicit specialisations in its steps file).
template <class Context>
class LinkTransport final : public FrameTransport {
 public:
  explicit LinkTransport(Context& ctx);
  bool send() override;

 protected:
  bool takeFrame(Limit limit) override;
  bool answerDue() override;
  bool sendAnswer() override;
  void giveUp(const std::string& text) override;

 private:
  Context& link_;
};

}  // namespace zq
