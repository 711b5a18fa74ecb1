/*
 * Turns a timetable text into time-sorted steps, then hands those steps out as a clock passes
 * them. Scenario::Parse splits the text at commas, reads each action word and time, and replaces
 * the caller's Scenario only once the whole text has been accepted. ScenarioRunner keeps a start
 * time and the index of the next step, so Start must come before Due or MillisUntilNext can report
 * anything. Due only returns actions; ApplyScenarioAction is what changes the UpsModel.
 */
#include "server/scenario.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

#include "server/ups_model.h"

namespace voltward {
namespace {

// A decimal count of milliseconds, optionally with "ms" or "s".
bool ParseTime(const std::string& text, std::int64_t* out) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
    ++digits;
  }
  // Nine digits at most keep stoll in range and let the multiplication by 1000 fit in 64 bits.
  // "86400s" gives 86400000, exactly the limit, and is accepted; "86401s" is not.
  if (digits == 0 || digits > 9) return false;
  std::int64_t value = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit == "s") {
    value *= 1000;
  } else if (!unit.empty() && unit != "ms") {
    return false;
  }
  if (value > Scenario::kMaxTimeMs) return false;
  *out = value;
  return true;
}

}  // namespace

const char* ScenarioActionName(ScenarioAction action) {
  switch (action) {
    case ScenarioAction::kFailPower:
      return "fail";
    case ScenarioAction::kLowBattery:
      return "low";
    case ScenarioAction::kReturnPower:
      return "return";
    case ScenarioAction::kNormal:
      return "normal";
  }
  return "normal";
}

bool ParseScenarioAction(const std::string& word, ScenarioAction* out) {
  static const ScenarioAction kAll[] = {ScenarioAction::kFailPower, ScenarioAction::kLowBattery,
                                        ScenarioAction::kReturnPower, ScenarioAction::kNormal};
  // The words come from ScenarioActionName, so reading and writing cannot drift apart; a new
  // action must also be added to kAll to be readable.
  for (ScenarioAction action : kAll) {
    if (word == ScenarioActionName(action)) {
      *out = action;
      return true;
    }
  }
  return false;
}

void ApplyScenarioAction(ScenarioAction action, UpsModel* model) {
  switch (action) {
    case ScenarioAction::kFailPower:
      model->FailPower();
      break;
    case ScenarioAction::kLowBattery:
      model->LowBattery();
      break;
    case ScenarioAction::kReturnPower:
      model->ReturnPower();
      break;
    case ScenarioAction::kNormal:
      model->Reset();
      break;
  }
}

bool Scenario::Parse(const std::string& spec, Scenario* out, std::string* error) {
  const std::string& text = spec == "demo" ? std::string(kDemo) : spec;
  Scenario parsed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = text.substr(start, comma - start);
    start = comma + 1;
    std::size_t at = entry.find('@');
    ScenarioStep step{};
    if (at == std::string::npos || !ParseScenarioAction(entry.substr(0, at), &step.action) ||
        !ParseTime(entry.substr(at + 1), &step.at_ms)) {
      *error = "bad scenario step \"" + entry +
               "\" (expected ACTION@TIME, ACTION one of fail, low, return, normal; TIME in ms, "
               "or with ms or s, at most one day)";
      return false;
    }
    parsed.steps_.push_back(step);
    if (comma == text.size()) break;
  }
  // After "fail@2s," the loop ends with start at the text's size and never sees the empty last
  // entry, so it is refused here.
  if (!text.empty() && text.back() == ',') {
    *error = "bad scenario: trailing \",\"";
    return false;
  }
  // The runner stops at the first step not yet due, so it relies on this order; stability keeps
  // equal times as written.
  std::stable_sort(parsed.steps_.begin(), parsed.steps_.end(),
                   [](const ScenarioStep& a, const ScenarioStep& b) { return a.at_ms < b.at_ms; });
  *out = std::move(parsed);
  return true;
}

std::string Scenario::ToString() const {
  std::ostringstream out;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (i > 0) out << ',';
    // Times come out in plain milliseconds: "fail@2s" becomes "fail@2000", which parses to the
    // same step.
    out << ScenarioActionName(steps_[i].action) << '@' << steps_[i].at_ms;
  }
  return out.str();
}

void ScenarioRunner::Start(std::int64_t now_ms) {
  running_ = !scenario_.empty();
  start_ms_ = now_ms;
  next_ = 0;
}

std::vector<ScenarioAction> ScenarioRunner::Due(std::int64_t now_ms) {
  std::vector<ScenarioAction> due;
  if (!running_) return due;
  const auto& steps = scenario_.steps();
  // A late call catches up: started at 1000 with steps at 5000 and 15000, a call at 16000 returns
  // both.
  while (next_ < steps.size() && start_ms_ + steps[next_].at_ms <= now_ms) {
    due.push_back(steps[next_].action);
    ++next_;
  }
  if (next_ >= steps.size()) running_ = false;
  return due;
}

std::int64_t ScenarioRunner::MillisUntilNext(std::int64_t now_ms) const {
  if (!running_ || next_ >= scenario_.steps().size()) return -1;
  // An overdue step gives 0, so a negative difference is never mistaken for the -1 that means
  // nothing is pending.
  return std::max<std::int64_t>(0, start_ms_ + scenario_.steps()[next_].at_ms - now_ms);
}

}  // namespace voltward
