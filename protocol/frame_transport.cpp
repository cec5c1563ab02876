#include "protocol/frame_transport.h"

#include "protocol/frames.h"
#include "protocol/step_contract.h"

namespace zq {

bool FrameTransport::receive(Limit limit) {
  FrameBuffers& frames = ctx_.frames;
  int passes = 0;  // identity answers and repeats after refusals together
  for (;;) {
    if (!takeFrame(limit)) return false;
    const std::uint8_t command = frames.rx[4];
    if (getU16(frames.rx.data() + 2) == 5 && command == cmd::kIdentity) {
      if (answerDue()) {
        const std::uint32_t challenge = getU32(frames.rx.data() + 5);
        buildIdentityAnswerFrame(frames.answer.data(), identityAnswerFor(ctx_, challenge));
        if (!sendAnswer()) return false;
      }
      if (++passes < kIdentityAnswers) continue;
      giveUp(rules_.mismatchText);
      return false;
    }
    if (command != cmd::kRefused || rules_.refusal == RefusalRule::Deliver) return true;
    if (rules_.refusal == RefusalRule::Fatal) {
      giveUp(kRefusedText);
      return false;
    }
    // The device did not take the last thing it was sent: the answer, or else the frame.
    if (frames.answerSent) {
      if (!sendAnswer()) return false;
    } else if (frames.txLength == 0) {
      return false;
    } else if (!send()) {
      return false;
    }
    if (++passes <= kRefusalRepeats) continue;
    ctx_.state.setLastError(kRefusedText);
    return false;
  }
}

}  // namespace zq
