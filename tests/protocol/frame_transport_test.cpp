// The rules every frame transport shares, against a scripted link: how many identity answers a
// receive gives before it gives up, an answer the link holds back, and the three refusal rules
// (repeat the answer or the frame, fatal, handed to the step).
#include "protocol/frame_transport.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "catalogue/device_settings.h"
#include "protocol/frames.h"
#include "tests/support/recording_hooks.h"

namespace zq {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes deviceFrame(std::uint8_t command, Bytes payload = {}) {
  return buildSerialFrame(kMarkerDevice, command, payload);
}
Bytes challenge() { return deviceFrame(cmd::kIdentity, {1, 2, 3, 4}); }
Bytes refusal() { return deviceFrame(cmd::kRefused); }
Bytes reply() { return deviceFrame(cmd::kReadSerial, {7, 0, 0, 0}); }

// A link that hands over the scripted frames and records what went out.
class ScriptedTransport final : public FrameTransport {
 public:
  ScriptedTransport(StepContext& ctx, RefusalRule rule, std::deque<Bytes> script)
      : FrameTransport(ctx, {rule, "no match"}), script_(std::move(script)) {}
  bool send() override {
    ctx_.frames.answerSent = false;
    sent.push_back("frame");
    return true;
  }
  bool holdAnswers = false;
  std::vector<std::string> sent;
  std::vector<std::string> gaveUp;

 protected:
  bool takeFrame(Limit) override {
    if (script_.empty()) {
      ctx_.state.setLastError("silent");
      return false;
    }
    const Bytes f = script_.front();
    script_.pop_front();
    std::copy(f.begin(), f.end(), ctx_.frames.rx.begin());
    return true;
  }
  bool answerDue() override { return !holdAnswers; }
  bool sendAnswer() override {
    ctx_.frames.answerSent = true;
    sent.push_back("answer");
    return true;
  }
  void giveUp(const std::string& text) override { gaveUp.push_back(text); }

 private:
  std::deque<Bytes> script_;
};

class FrameTransportRules : public ::testing::Test {
 protected:
  FrameTransportRules() {
    state.workerRun = true;
    state.connectionType = static_cast<int>(ConnectionType::Serial);
    state.currentDevice = 0;
    frames.txLength = 5;
  }
  SessionState state;
  testing::RecordingHooks hooks{state};
  FrameBuffers frames;
  SectorMap sectors;
  DeviceSettings settings;
  LinkSettings link;
  StepContext ctx{state, hooks, frames, sectors, settings, link};
};

TEST_F(FrameTransportRules, AnswersUpToSixteenChallengesThenGivesUp) {
  struct Case {
    int challenges;
    bool received;
    std::size_t answers;
  };
  for (const Case c : {Case{0, true, 0}, Case{15, true, 15}, Case{16, false, 16}, Case{40, false, 16}}) {
    SCOPED_TRACE(c.challenges);
    std::deque<Bytes> script(static_cast<std::size_t>(c.challenges), challenge());
    script.push_back(reply());
    ScriptedTransport t(ctx, RefusalRule::Deliver, script);
    EXPECT_EQ(t.receive(), c.received);
    EXPECT_EQ(t.sent.size(), c.answers);
    EXPECT_EQ(t.gaveUp, c.received ? std::vector<std::string>{} : std::vector<std::string>{"no match"});
    if (c.received) {
      EXPECT_EQ(frames.rx[4], cmd::kReadSerial);
    }
  }
}

TEST_F(FrameTransportRules, AHeldBackAnswerStillCountsAgainstTheLimit) {
  ScriptedTransport t(ctx, RefusalRule::Deliver, std::deque<Bytes>(16, challenge()));
  t.holdAnswers = true;
  EXPECT_FALSE(t.receive());
  EXPECT_TRUE(t.sent.empty());
  EXPECT_EQ(t.gaveUp, std::vector<std::string>{"no match"});
}

TEST_F(FrameTransportRules, EachRefusalRule) {
  // Delivered: the step sees the refusal. Fatal: reported through the link, nothing resent.
  {
    ScriptedTransport t(ctx, RefusalRule::Deliver, {refusal()});
    EXPECT_TRUE(t.receive());
    EXPECT_EQ(frames.rx[4], cmd::kRefused);
  }
  {
    ScriptedTransport t(ctx, RefusalRule::Fatal, {refusal(), reply()});
    EXPECT_FALSE(t.receive());
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(t.gaveUp, std::vector<std::string>{kRefusedText});
  }
}

TEST_F(FrameTransportRules, RepeatSendsAgainWhatTheDeviceDidNotTake) {
  // A refused frame goes out again; after the fourth refusal the receive ends with the text in
  // lastError.
  {
    ScriptedTransport t(ctx, RefusalRule::Repeat, {refusal(), refusal(), refusal(), reply()});
    EXPECT_TRUE(t.receive());
    EXPECT_EQ(t.sent, (std::vector<std::string>{"frame", "frame", "frame"}));
  }
  {
    ScriptedTransport t(ctx, RefusalRule::Repeat, std::deque<Bytes>(4, refusal()));
    EXPECT_FALSE(t.receive());
    EXPECT_EQ(t.sent.size(), 4u);
    EXPECT_EQ(state.lastError(), kRefusedText);
    EXPECT_TRUE(t.gaveUp.empty());
  }
  // After an answer the refusal is of the answer: the answer goes out again, and the answers
  // count against the three repeats.
  {
    ScriptedTransport t(ctx, RefusalRule::Repeat, {challenge(), challenge(), refusal(), refusal()});
    EXPECT_FALSE(t.receive());
    EXPECT_EQ(t.sent, (std::vector<std::string>{"answer", "answer", "answer", "answer"}));
    EXPECT_EQ(state.lastError(), kRefusedText);
  }
  // Nothing was ever built to send again: false at once, and no text of its own.
  {
    frames.answerSent = false;
    frames.txLength = 0;
    state.setLastError("");
    ScriptedTransport t(ctx, RefusalRule::Repeat, {refusal(), reply()});
    EXPECT_FALSE(t.receive());
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(state.lastError(), "");
  }
}

}  // namespace
}  // namespace zq
