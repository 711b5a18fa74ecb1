#ifndef TRAXCOMM_SERVER_UPS_MODEL_H_
#define TRAXCOMM_SERVER_UPS_MODEL_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace voltward {

// How the simulated UPS is powered at the moment.
enum class PowerState { kOnLine, kOnBattery, kLowBattery };

// The name of a power state as the control attribute reports it: "online",
// "onbattery" or "lowbattery".
const char* PowerStateName(PowerState state);

// The knobs of the simulation; the defaults are those of voltwardd.
struct UpsModelSettings {
  double nominal_line_voltage = 118.0;
  double output_voltage = 118.0;
  double frequency = 60.0;
  double load_percent = 25.0;
  double temperature = 31.5;
  // Battery capacity lost per second on battery and regained per second on
  // line, in percent.
  double drain_per_second = 0.5;
  double charge_per_second = 0.25;
  // Run time at full capacity.
  int full_runtime_minutes = 90;
};

// A small simulated UPS that speaks the device's command language: every
// command of the attribute dictionary gets the raw reply that the device
// would send, in the device's own fixed-width text forms ("100.0", "0090:",
// "08" ...). The server turns these replies into values with the
// dictionary's conversions, so nothing here knows about attribute codes.
//
// Registers (two hexadecimal digits each):
//   "Q"  status: 0x01 calibrating, 0x02 trimming, 0x04 boosting, 0x08 on
//        line, 0x10 on battery, 0x20 overloaded, 0x40 low battery, 0x80
//        replace battery.
//   "~"  bypass: 0x08 in bypass by command, 0x20 in bypass after a fault.
//   "9"  line fault: "FF" while the line has failed, "00" otherwise.
//   "'"  contacts: 0x01 and 0x02, the two alarm inputs.
//
// Thread-safe: every operation takes the model's own lock.
class UpsModel final {
 public:
  // Setting commands and their stored fixed-width replies, found by any
  // text of the command.
  using Settings = std::map<std::string, std::string, std::less<>>;

  static constexpr unsigned kStatusCalibrating = 0x01;
  static constexpr unsigned kStatusTrim = 0x02;
  static constexpr unsigned kStatusBoost = 0x04;
  static constexpr unsigned kStatusOnLine = 0x08;
  static constexpr unsigned kStatusOnBattery = 0x10;
  static constexpr unsigned kStatusOverload = 0x20;
  static constexpr unsigned kStatusLowBattery = 0x40;
  static constexpr unsigned kStatusReplaceBattery = 0x80;
  static constexpr unsigned kBypassByCommand = 0x08;
  // Capacity at which the battery counts as low, in percent.
  static constexpr double kLowBatteryCapacity = 15.0;

  explicit UpsModel(const UpsModelSettings& settings = UpsModelSettings());
  UpsModel(const UpsModel&) = delete;
  UpsModel& operator=(const UpsModel&) = delete;

  // The raw reply to a query command. A command that the device does not
  // know is answered "NA", as the device does, and so is an action asked as
  // a query (but the bypass command "^", which tells the mode, "BYP" or
  // "INV"). Queries change nothing.
  std::string Answer(const std::string& command) const;
  // The same into *reply, whose storage is kept: what every read uses.
  void Answer(std::string_view command, std::string* reply) const;

  // True for the commands that make the device act (self test, bypass,
  // shutdown ...), which Perform carries out.
  static bool IsAction(const std::string& command);
  // Carries out an action command and returns the device's reply ("OK",
  // "SM", "BYP", "NA", "NO" ...). A command that is no action gives "NA".
  std::string Perform(const std::string& command);

  // True for the commands whose reply is a stored setting (identification,
  // dates, transfer voltages, delays ...).
  bool IsSetting(const std::string& command) const;
  // Stores a new setting. False, with nothing changed, when the command has
  // no setting or `value` does not have the setting's fixed width.
  bool SetSetting(const std::string& command, const std::string& value);

  // The scenario's steps. Each moves the status, line and registers as the
  // device would see it; the battery then drains or charges in Advance.
  void FailPower();
  void LowBattery();
  void ReturnPower();
  // Back to the state at construction (settings included).
  void Reset();

  // Raw access to a register, by its command: 'Q', '~', '9' or '\''.
  // SetRegister ignores other commands; Register gives 0 for them.
  void SetRegister(char command, unsigned value);
  unsigned Register(char command) const;

  // Moves the simulation on by `milliseconds`: the battery drains on
  // battery (reaching the low-battery mark sets the low-battery bit) and
  // charges on line.
  void Advance(int milliseconds);

  PowerState power_state() const;
  double battery_capacity() const;
  double line_voltage() const;
  // Sets the battery capacity (clamped to 0..100), for tests and demos.
  void set_battery_capacity(double percent);

 private:
  void ResetLocked() TRAXCOMM_REQUIRES(mutex_);
  int RuntimeMinutesLocked() const TRAXCOMM_REQUIRES(mutex_);

  const UpsModelSettings settings_;
  mutable traxcomm::platform::Mutex mutex_;
  double line_voltage_ TRAXCOMM_GUARDED_BY(mutex_);
  double max_line_voltage_ TRAXCOMM_GUARDED_BY(mutex_);
  double min_line_voltage_ TRAXCOMM_GUARDED_BY(mutex_);
  double capacity_ TRAXCOMM_GUARDED_BY(mutex_);
  unsigned status_ TRAXCOMM_GUARDED_BY(mutex_);
  unsigned bypass_ TRAXCOMM_GUARDED_BY(mutex_);
  unsigned line_fault_ TRAXCOMM_GUARDED_BY(mutex_);
  unsigned contacts_ TRAXCOMM_GUARDED_BY(mutex_);
  char last_transfer_ TRAXCOMM_GUARDED_BY(mutex_);
  std::string self_test_result_ TRAXCOMM_GUARDED_BY(mutex_);
  // Setting commands and their stored fixed-width replies.
  Settings settings_values_ TRAXCOMM_GUARDED_BY(mutex_);
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_UPS_MODEL_H_
