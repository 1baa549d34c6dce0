// The relay connection's and a viewer link's timers when the time of day is
// set back or forward (a correction of a clock that ran ahead, another
// system on the same machine): every ping, push, keep-alive and time-out
// comes when it would have without the step, while the date a push carries
// is the time of day.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CameraSettings.h"
#include "tests/net/LinkFixture.h"
#include "tests/net/RelayFixture.h"

namespace {

constexpr long kHourMs = 3600L * 1000;
// Each run with a step is compared with the run without one.
constexpr long kWallSteps[] = {-kHourMs, kHourMs};

using RelayClockStep = RelayFixture;

// Sets TZ for the life of a scope, then puts back what the process had
// (unset when it had none), so that later tests see their own time zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ"); old != nullptr) m_old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_old) {
      setenv("TZ", m_old->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> m_old;
};

TEST_F(RelayClockStep, NoRelayTimerFollowsTheTimeOfDay) {
  first.answer_keep_alives = second.answer_keep_alives = false;
  first.answer_pushes = second.answer_pushes = false;
  struct Case {
    const char* name;
    bool keep_alives;  // "SendServerKeepAlives"
    bool push;         // a run of pushes is started
    u8 op;             // what is counted, to both servers
    long run_ms;
    size_t count;
  };
  const Case cases[] = {
      {"a ping to each server every 10 s", false, false, Ops::OP_SERVER_PING, 60000, 10},
      {"six unanswered pushes 5 s apart", false, true, Ops::OP_SERVER_PUSH_NOTIFICATION, 60000, 6},
      {"keep-alives after 301 quiet seconds, then every 5 s", true, false, Ops::OP_SERVER_KEEP_ALIVE, 320000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](long wall_step_ms) {
      manager.reset();
      EXPECT_TRUE(temp.Store().Set("SendServerKeepAlives", c.keep_alives));
      StartRegistered();
      if (c.push) Relay().SchedulePushNotification();
      return TimesDone(clock, wall_step_ms, c.run_ms, 500, [&] { return static_cast<int>(WithOp(Step(), c.op).size()); });
    };
    const std::vector<long> steady = run(0);
    EXPECT_EQ(steady.size(), c.count) << ::testing::PrintToString(steady);
    for (const long step : kWallSteps) EXPECT_EQ(run(step), steady) << "time of day stepped by " << step << " ms";
  }
}

TEST_F(RelayClockStep, APushCarriesTheSteppedTimeOfDay) {
  CameraSettings settings(0);
  settings.Description = "Garage";
  ASSERT_TRUE(settings.Save(0));
  const ScopedTimeZone utc("UTC");  // local time is UTC, as in the frame-store tests
  clock.Set(UtcSeconds(2024, 3, 5, 7, 8, 9), 0);
  StartRegistered();
  clock.StepWallMs(-kHourMs);
  Relay().SchedulePushNotification();
  ASSERT_TRUE(WithOp(Step(5000), Ops::OP_SERVER_PUSH_NOTIFICATION).empty());  // the tick is 5001 ms
  const std::vector<Sent> pushes = WithOp(Step(1), Ops::OP_SERVER_PUSH_NOTIFICATION);
  ASSERT_EQ(pushes.size(), 1u);
  const std::string text = "Garage\n2024-03-05   06:08:14";
  ASSERT_EQ(pushes[0].bytes.size(), 49u + text.size() + 1);
  EXPECT_EQ(std::string(pushes[0].bytes.begin() + 49, pushes[0].bytes.end() - 1), text);
}

using LinkClockStep = LinkFixture;

TEST_F(LinkClockStep, AViewersKeepAlivesAndTimeOutFollowNoTimeOfDay) {
  struct Case {
    const char* name;
    bool keep_alives;  // counted: keep-alives sent, else the link's losses
    size_t count;
  };
  const Case cases[] = {
      {"a keep-alive after every 5 quiet seconds", true, 11},
      {"a silent viewer is lost after 60 s", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](long wall_step_ms) {
      RecordingConnection* link = Connected();
      link->close_on_closing = true;
      const std::vector<long> times = TimesDone(clock, wall_step_ms, 65000, 1000, [&] {
        if (link == nullptr) return 0;
        const int losses = link->closing_calls;
        const std::vector<Sent> sent = Step();
        if (manager.v_connection.empty()) link = nullptr;  // lost, closed and gone
        if (!c.keep_alives) return link == nullptr ? 1 : link->closing_calls - losses;
        int keep_alives = 0;
        for (const u8 op : Ops(sent)) keep_alives += op == Op::OP_KEEP_ALIVE ? 1 : 0;
        return keep_alives;
      });
      if (link != nullptr) link->Close();
      Step();
      EXPECT_TRUE(manager.v_connection.empty());
      return times;
    };
    const std::vector<long> steady = run(0);
    EXPECT_EQ(steady.size(), c.count);
    for (const long step : kWallSteps) EXPECT_EQ(run(step), steady) << "time of day stepped by " << step << " ms";
  }
}

}  // namespace
