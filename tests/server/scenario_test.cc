/*
 * Follows a timetable of power events from its text to its effect on the simulated device.
 * Scenario::Parse turns a spec into steps, ScenarioRunner hands out the actions that have come
 * due, and ApplyScenarioAction carries one out on an UpsModel. The tests pass the time to the
 * runner as a number of milliseconds, so they can probe the exact moment a step falls due without
 * waiting.
 */
#include "server/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ups_model.h"

namespace voltward {
namespace {

using A = ScenarioAction;

TEST(ScenarioTest, ParsesTimetablesInTimeOrder) {
  struct Case {
    const char* spec;
    const char* written;  // ToString of the result
  };
  // An empty spec is a valid timetable without steps. A time without a unit counts as
  // milliseconds, so "2s" and "2000" are both written back as 2000.
  const Case cases[] = {
      {"", ""},
      {"fail@2000", "fail@2000"},
      {"fail@2s,low@6s,return@9000ms", "fail@2000,low@6000,return@9000"},
      // Sorted by time; equal times keep the written order.
      {"return@3s,fail@1s,low@3s,normal@0", "normal@0,fail@1000,return@3000,low@3000"},
      {"demo", "fail@5000,low@15000,return@25000"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    std::string error;
    ASSERT_TRUE(Scenario::Parse(c.spec, &scenario, &error)) << c.spec << ": " << error;
    EXPECT_EQ(scenario.ToString(), c.written) << c.spec;
  }
}

TEST(ScenarioTest, RefusesBadTimetablesAndKeepsTheOldOne) {
  const char* bad[] = {
      "fail",          "fail@",          "@100",      "boom@100",  "fail@-1",
      "fail@1m",       "fail@1.5s",      "fail@100,", ",fail@100", "fail@100,,low@200",
      "fail@86400001", "fail@9999999999"};
  for (const char* spec : bad) {
    Scenario scenario;
    std::string error;
    // Loading a valid step first makes a failed parse visible: if it cleared or partly filled its
    // output, ToString would no longer give "low@7".
    ASSERT_TRUE(Scenario::Parse("low@7", &scenario, &error));
    EXPECT_FALSE(Scenario::Parse(spec, &scenario, &error)) << spec;
    EXPECT_FALSE(error.empty()) << spec;
    EXPECT_EQ(scenario.ToString(), "low@7") << spec;
  }
}

TEST(ScenarioTest, RunnerGivesEachStepOnceWhenItsTimeComes) {
  Scenario scenario;
  std::string error;
  ASSERT_TRUE(Scenario::Parse("fail@100,low@300,return@300", &scenario, &error));
  ScenarioRunner runner(scenario);
  EXPECT_FALSE(runner.running());
  EXPECT_TRUE(runner.Due(1000).empty());  // not started
  EXPECT_EQ(runner.MillisUntilNext(1000), -1);

  runner.Start(1000);
  EXPECT_TRUE(runner.running());
  EXPECT_EQ(runner.MillisUntilNext(1000), 100);
  EXPECT_TRUE(runner.Due(1099).empty());
  // A step is due from start plus offset, that moment included: 1000 + 100 = 1100, while 1099 is
  // still too early.
  EXPECT_EQ(runner.Due(1100), (std::vector<A>{A::kFailPower}));
  EXPECT_TRUE(runner.Due(1100).empty());
  EXPECT_EQ(runner.MillisUntilNext(1250), 50);
  // Both remaining steps were due at 1300; a late call returns them together in written order, and
  // handing out the last one ends the run.
  EXPECT_EQ(runner.Due(5000), (std::vector<A>{A::kLowBattery, A::kReturnPower}));
  EXPECT_FALSE(runner.running());

  // A restart replays the timetable from the new start.
  runner.Start(6000);
  EXPECT_EQ(runner.MillisUntilNext(6050), 50);
  // By 9000 the whole replay would be due (6100 and 6300), so an empty result shows that Stop
  // drops what is left.
  runner.Stop();
  EXPECT_TRUE(runner.Due(9000).empty());
}

TEST(ScenarioTest, ActionsDriveTheDevice) {
  UpsModel model;
  ScenarioAction action;
  ASSERT_TRUE(ParseScenarioAction("fail", &action));
  ApplyScenarioAction(action, &model);
  EXPECT_EQ(model.power_state(), PowerState::kOnBattery);
  ASSERT_TRUE(ParseScenarioAction("low", &action));
  ApplyScenarioAction(action, &model);
  EXPECT_EQ(model.power_state(), PowerState::kLowBattery);
  ASSERT_TRUE(ParseScenarioAction("return", &action));
  ApplyScenarioAction(action, &model);
  EXPECT_EQ(model.power_state(), PowerState::kOnLine);
  // The return of power leaves the charge lost to the low battery; "normal" is what restores it to
  // 100.
  EXPECT_LT(model.battery_capacity(), 100.0);
  ASSERT_TRUE(ParseScenarioAction("normal", &action));
  ApplyScenarioAction(action, &model);
  EXPECT_DOUBLE_EQ(model.battery_capacity(), 100.0);
  EXPECT_FALSE(ParseScenarioAction("Fail", &action));
}

}  // namespace
}  // namespace voltward
