#include "server/ups_model.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace voltward {
namespace {

// Command texts of the three control characters.
const char kCtrlD[] = "\x04";
const char kTab[] = "\t";
const char kCtrlV[] = "\x16";

// The device's fixed-width number forms. Values are clamped so that the
// width never changes, whatever the simulation does.
// The clamped value with `decimals` digits after the point (rounded as
// printf's "%.*f" rounds), zero-padded on the left to five characters; a
// negative zero is written as zero (adding 0.0 makes it one), never "-00.0".
// Every poll reads these, so they are written without printf.
std::string Fixed(double value, double low, double high, int decimals) {
  char digits[32];
  std::to_chars_result r =
      std::to_chars(digits, digits + sizeof digits, std::clamp(value, low, high) + 0.0,
                    std::chars_format::fixed, decimals);
  std::size_t n = r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - digits) : 0;
  constexpr std::size_t kWidth = 5;
  std::string text(n < kWidth ? kWidth - n : 0, '0');
  text.append(digits, n);
  return text;
}

// "118.0", "025.0", "100.0": three digits, a point, one digit.
std::string Tenths(double value) { return Fixed(value, 0.0, 999.9, 1); }
// "60.00", "27.60": two digits, a point, two digits.
std::string Hundredths(double value) { return Fixed(value, 0.0, 99.99, 2); }

std::string Hex2(unsigned value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[(value >> 4) & 0xFu], kHex[value & 0xFu]};
}

const std::map<std::string, std::string>& DefaultSettings() {
  static const auto* const kDefaults = new std::map<std::string, std::string>{
      {"c", "VWUPS001"},  // identification, 8 characters
      {"x", "01/15/24"},  // battery replacement date
      {"u", "132"},       // high transfer voltage
      {"l", "103"},       // low transfer voltage
      {"e", "00"},        // minimum capacity before return
      {"o", "115"},       // rated output voltage
      {"s", "H"},         // sensitivity
      {"q", "02"},        // low-battery warning, minutes
      {"k", "0"},         // alarm delay
      {"p", "020"},       // shutdown delay, seconds
      {"r", "000"},       // turn-on delay, seconds
      {"w", "00"},        // turn-off delay, minutes
      {"E", "336"},       // self-test interval, hours
  };
  return *kDefaults;
}

}  // namespace

const char* PowerStateName(PowerState state) {
  switch (state) {
    case PowerState::kOnLine:
      return "online";
    case PowerState::kOnBattery:
      return "onbattery";
    case PowerState::kLowBattery:
      return "lowbattery";
  }
  return "online";
}

UpsModel::UpsModel(const UpsModelSettings& settings) : settings_(settings) { ResetLocked(); }

void UpsModel::ResetLocked() {
  line_voltage_ = settings_.nominal_line_voltage;
  max_line_voltage_ = settings_.nominal_line_voltage;
  min_line_voltage_ = settings_.nominal_line_voltage;
  capacity_ = 100.0;
  status_ = kStatusOnLine;
  bypass_ = 0;
  line_fault_ = 0;
  contacts_ = 0;
  last_transfer_ = 'O';
  self_test_result_ = "OK";
  settings_values_ = DefaultSettings();
}

void UpsModel::Reset() {
  traxcomm::platform::MutexLock lock(&mutex_);
  ResetLocked();
}

int UpsModel::RuntimeMinutesLocked() const {
  double load = std::max(settings_.load_percent, 1.0);
  // Run time shrinks with the charge left and grows as the load falls.
  return static_cast<int>(settings_.full_runtime_minutes * capacity_ / 100.0 * 25.0 / load);
}

std::string UpsModel::Answer(const std::string& command) const {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto setting = settings_values_.find(command);
  if (setting != settings_values_.end()) return setting->second;

  if (command == "f") return Tenths(capacity_);
  if (command == "B") return Hundredths(22.0 + 5.6 * capacity_ / 100.0);
  if (command == "j") {
    int minutes = RuntimeMinutesLocked();
    if (minutes > 9999) return ">>>>";
    char text[16];
    std::snprintf(text, sizeof text, "%04d:", std::max(minutes, 0));
    return text;
  }
  if (command == "L") return Tenths(line_voltage_);
  if (command == "M") return Tenths(max_line_voltage_);
  if (command == "N") return Tenths(min_line_voltage_);
  if (command == "O") return Tenths(settings_.output_voltage);
  if (command == "F") return Hundredths(settings_.frequency);
  if (command == "P") return Tenths(settings_.load_percent);
  if (command == "C") return Tenths(settings_.temperature);
  if (command == "Q") return Hex2(status_);
  if (command == "~") return Hex2(bypass_);
  if (command == "9") return Hex2(line_fault_);
  if (command == "'") return Hex2(contacts_);
  if (command == "^") return (bypass_ & kBypassByCommand) != 0 ? "BYP" : "INV";
  if (command == "G") return std::string(1, last_transfer_);
  if (command == "X") return self_test_result_;
  // Line and output readings of the multi-field commands: ctrl-D gives
  // "line,output", TAB and ctrl-V the input and output phases of this
  // single-phase unit, each list ended by ";".
  if (command == kCtrlD) return Tenths(line_voltage_) + "," + Tenths(settings_.output_voltage);
  if (command == kTab) return Tenths(line_voltage_) + ";";
  if (command == kCtrlV) return Tenths(settings_.output_voltage) + ";";
  if (command == "<") return "000";  // bad battery packs
  if (command == ">") return "001";  // external battery packs
  if (command == "g") return "024";  // nominal battery voltage
  if (command == "7") return "0F";   // option switches
  if (command == "V") return "VWSIM1.0";
  if (command == "b") return "7.3.S";
  if (command == "n") return "VW24011501";
  if (command == "m") return "01/15/24";
  if (command == "y") return "(C)VWSIM";
  if (command == "-") return "000";
  if (command == "+") return "00";
  // The environment sensor: ambient temperature, humidity, contacts, model.
  if (command == "t") return Hundredths(25.0);
  if (command == "h") return Tenths(45.0);
  if (command == "i") return "00";
  if (command == "v") return "4Mx";
  // Actions are carried out by Perform only; asked as a query the device
  // reports them not available.
  return "NA";
}

bool UpsModel::IsAction(const std::string& command) {
  static const char* const kActions[] = {"Y", "A", "K", "UUS", "U", "Z", "@", "D", "W", "^"};
  for (const char* action : kActions) {
    if (command == action) return true;
  }
  return false;
}

std::string UpsModel::Perform(const std::string& command) {
  if (!IsAction(command)) return "NA";
  traxcomm::platform::MutexLock lock(&mutex_);
  bool on_battery = (status_ & kStatusOnBattery) != 0;
  if (command == "Y") return "SM";
  if (command == "^") {
    bypass_ ^= kBypassByCommand;
    return (bypass_ & kBypassByCommand) != 0 ? "BYP" : "INV";
  }
  if (command == "D") {
    // A calibration needs a full battery and the line.
    if (on_battery) return "NA";
    if (capacity_ < 100.0) return "NO";
    return "OK";
  }
  if (command == "W") {
    if (on_battery) return "NA";
    self_test_result_ = "OK";
    return "OK";
  }
  return "OK";
}

bool UpsModel::IsSetting(const std::string& command) const {
  traxcomm::platform::MutexLock lock(&mutex_);
  return settings_values_.count(command) != 0;
}

bool UpsModel::SetSetting(const std::string& command, const std::string& value) {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto setting = settings_values_.find(command);
  if (setting == settings_values_.end() || setting->second.size() != value.size()) return false;
  setting->second = value;
  return true;
}

void UpsModel::FailPower() {
  traxcomm::platform::MutexLock lock(&mutex_);
  status_ = (status_ & ~kStatusOnLine) | kStatusOnBattery;
  line_voltage_ = 0.0;
  min_line_voltage_ = 0.0;
  line_fault_ = 0xFF;
  last_transfer_ = 'L';
}

void UpsModel::LowBattery() {
  traxcomm::platform::MutexLock lock(&mutex_);
  // A low battery implies running on it.
  status_ = (status_ & ~kStatusOnLine) | kStatusOnBattery | kStatusLowBattery;
  line_voltage_ = 0.0;
  min_line_voltage_ = 0.0;
  line_fault_ = 0xFF;
  capacity_ = std::min(capacity_, kLowBatteryCapacity);
}

void UpsModel::ReturnPower() {
  traxcomm::platform::MutexLock lock(&mutex_);
  status_ = (status_ & ~(kStatusOnBattery | kStatusLowBattery)) | kStatusOnLine;
  line_voltage_ = settings_.nominal_line_voltage;
  max_line_voltage_ = std::max(max_line_voltage_, line_voltage_);
  line_fault_ = 0;
}

void UpsModel::SetRegister(char command, unsigned value) {
  traxcomm::platform::MutexLock lock(&mutex_);
  value &= 0xFFu;
  switch (command) {
    case 'Q':
      status_ = value;
      break;
    case '~':
      bypass_ = value;
      break;
    case '9':
      line_fault_ = value;
      break;
    case '\'':
      contacts_ = value;
      break;
    default:
      break;
  }
}

unsigned UpsModel::Register(char command) const {
  traxcomm::platform::MutexLock lock(&mutex_);
  switch (command) {
    case 'Q':
      return status_;
    case '~':
      return bypass_;
    case '9':
      return line_fault_;
    case '\'':
      return contacts_;
    default:
      return 0;
  }
}

void UpsModel::Advance(int milliseconds) {
  if (milliseconds <= 0) return;
  traxcomm::platform::MutexLock lock(&mutex_);
  double seconds = milliseconds / 1000.0;
  if ((status_ & kStatusOnBattery) != 0) {
    capacity_ = std::max(0.0, capacity_ - settings_.drain_per_second * seconds);
    if (capacity_ <= kLowBatteryCapacity) status_ |= kStatusLowBattery;
  } else {
    capacity_ = std::min(100.0, capacity_ + settings_.charge_per_second * seconds);
  }
}

PowerState UpsModel::power_state() const {
  traxcomm::platform::MutexLock lock(&mutex_);
  if ((status_ & kStatusOnBattery) == 0) return PowerState::kOnLine;
  return (status_ & kStatusLowBattery) != 0 ? PowerState::kLowBattery : PowerState::kOnBattery;
}

double UpsModel::battery_capacity() const {
  traxcomm::platform::MutexLock lock(&mutex_);
  return capacity_;
}

double UpsModel::line_voltage() const {
  traxcomm::platform::MutexLock lock(&mutex_);
  return line_voltage_;
}

void UpsModel::set_battery_capacity(double percent) {
  traxcomm::platform::MutexLock lock(&mutex_);
  capacity_ = std::clamp(percent, 0.0, 100.0);
}

}  // namespace voltward
