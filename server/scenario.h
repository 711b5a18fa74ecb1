#ifndef TRAXCOMM_SERVER_SCENARIO_H_
#define TRAXCOMM_SERVER_SCENARIO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace voltward {

class UpsModel;

// One change of the simulated power situation.
enum class ScenarioAction {
  kFailPower,    // "fail": the line fails, the UPS runs on battery
  kLowBattery,   // "low": the battery runs low
  kReturnPower,  // "return": the line comes back
  kNormal,       // "normal": the whole device back to its start-up state
};

// The word of an action ("fail", "low", "return", "normal").
const char* ScenarioActionName(ScenarioAction action);
// Reads an action word; false for any other text.
bool ParseScenarioAction(const std::string& word, ScenarioAction* out);
// Carries out the action on the device.
void ApplyScenarioAction(ScenarioAction action, UpsModel* model);

struct ScenarioStep {
  std::int64_t at_ms;  // from the start of the timetable
  ScenarioAction action;
};

// A timetable of actions, written on the command line as a comma-separated
// list of ACTION@TIME, TIME in milliseconds, or with a suffix "ms" or "s":
//   fail@2s,low@6s,return@9000
// "demo" names the built-in timetable fail@5s,low@15s,return@25s. Steps run
// in the order of their times; steps with equal times in the order written.
class Scenario final {
 public:
  static constexpr const char* kDemo = "fail@5s,low@15s,return@25s";
  // Latest time a step may have: one day.
  static constexpr std::int64_t kMaxTimeMs = 24LL * 60 * 60 * 1000;

  Scenario() = default;

  // Parses `spec`; an empty spec is an empty timetable. On failure returns
  // false, leaves *out unchanged and says why in *error.
  static bool Parse(const std::string& spec, Scenario* out, std::string* error);

  const std::vector<ScenarioStep>& steps() const { return steps_; }
  bool empty() const { return steps_.empty(); }
  // The timetable written back in its command-line form.
  std::string ToString() const;

 private:
  std::vector<ScenarioStep> steps_;
};

// Walks a timetable against a clock in milliseconds. Not locked: its owner
// serialises the calls.
class ScenarioRunner final {
 public:
  explicit ScenarioRunner(Scenario scenario) : scenario_(std::move(scenario)) {}

  // (Re)starts the timetable at `now_ms`: every step is pending again.
  void Start(std::int64_t now_ms);
  // Drops the steps still pending.
  void Stop() { running_ = false; }
  bool running() const { return running_; }
  // The actions whose time has come since the last call, in order. A
  // timetable that has given its last step stops running.
  std::vector<ScenarioAction> Due(std::int64_t now_ms);
  // Milliseconds until the next pending step (0 when one is due), or -1
  // when nothing is pending.
  std::int64_t MillisUntilNext(std::int64_t now_ms) const;
  const Scenario& scenario() const { return scenario_; }

 private:
  Scenario scenario_;
  bool running_ = false;
  std::int64_t start_ms_ = 0;
  std::size_t next_ = 0;
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_SCENARIO_H_
