#include "server/ups_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace voltward {
namespace {

// Command texts of the three control characters.
constexpr char kCtrlD = '\x04';
constexpr char kTab = '\t';
constexpr char kCtrlV = '\x16';

// The device's fixed-width number forms. Values are clamped so that the
// width never changes, whatever the simulation does.
// Appends the clamped value with `decimals` (1 or 2) digits after the point,
// rounded as printf's "%.*f" rounds, zero-padded on the left to five
// characters; a negative zero is written as zero, never "-00.0". Every poll
// reads these: a value that is not within a hair of a rounding tie is
// written from its scaled integer, the others (and NaN) by to_chars, whose
// rounding of the exact binary value is printf's.
void AppendFixed(double value, double low, double high, int decimals, std::string* out) {
  constexpr std::size_t kWidth = 5;
  const double clamped = std::clamp(value, low, high) + 0.0;
  const double scale = decimals == 1 ? 10.0 : 100.0;
  const double scaled = clamped * scale;
  const double whole = std::floor(scaled);
  const double fraction = scaled - whole;
  // The product's error is far below 1e-9 for values under 1000, so away
  // from a tie it rounds the way the exact value does.
  if (std::fabs(fraction - 0.5) > 1e-6 && scaled < 1e6) {
    auto units = static_cast<unsigned>(whole) + (fraction > 0.5 ? 1u : 0u);
    char text[kWidth + 8];
    char* end = text + sizeof text;
    char* p = end;
    for (int i = 0; i < decimals; ++i) {
      *--p = static_cast<char>('0' + units % 10);
      units /= 10;
    }
    *--p = '.';
    do {
      *--p = static_cast<char>('0' + units % 10);
      units /= 10;
    } while (units != 0);
    while (static_cast<std::size_t>(end - p) < kWidth) *--p = '0';
    out->append(p, end);
    return;
  }
  char digits[32];
  std::to_chars_result r =
      std::to_chars(digits, digits + sizeof digits, clamped, std::chars_format::fixed, decimals);
  std::size_t n = r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - digits) : 0;
  if (n < kWidth) out->append(kWidth - n, '0');
  out->append(digits, n);
}

// "118.0", "025.0", "100.0": three digits, a point, one digit.
void AppendTenths(double value, std::string* out) { AppendFixed(value, 0.0, 999.9, 1, out); }
// "60.00", "27.60": two digits, a point, two digits.
void AppendHundredths(double value, std::string* out) { AppendFixed(value, 0.0, 99.99, 2, out); }

void AppendHex2(unsigned value, std::string* out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back(kHex[(value >> 4) & 0xFu]);
  out->push_back(kHex[value & 0xFu]);
}

const UpsModel::Settings& DefaultSettings() {
  static const auto* const kDefaults = new UpsModel::Settings{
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
  std::string reply;
  Answer(command, &reply);
  return reply;
}

void UpsModel::Answer(std::string_view command, std::string* reply) const {
  reply->clear();
  traxcomm::platform::MutexLock lock(&mutex_);
  auto setting = settings_values_.find(command);
  if (setting != settings_values_.end()) {
    reply->assign(setting->second);
    return;
  }
  // Every query the device knows is one character.
  const char c = command.size() == 1 ? command[0] : '\0';
  switch (c) {
    case 'f':
      return AppendTenths(capacity_, reply);
    case 'B':
      return AppendHundredths(22.0 + 5.6 * capacity_ / 100.0, reply);
    case 'j': {
      int minutes = RuntimeMinutesLocked();
      if (minutes > 9999) {
        reply->assign(">>>>");
        return;
      }
      char text[16];
      std::snprintf(text, sizeof text, "%04d:", std::max(minutes, 0));
      reply->assign(text);
      return;
    }
    case 'L':
      return AppendTenths(line_voltage_, reply);
    case 'M':
      return AppendTenths(max_line_voltage_, reply);
    case 'N':
      return AppendTenths(min_line_voltage_, reply);
    case 'O':
      return AppendTenths(settings_.output_voltage, reply);
    case 'F':
      return AppendHundredths(settings_.frequency, reply);
    case 'P':
      return AppendTenths(settings_.load_percent, reply);
    case 'C':
      return AppendTenths(settings_.temperature, reply);
    case 'Q':
      return AppendHex2(status_, reply);
    case '~':
      return AppendHex2(bypass_, reply);
    case '9':
      return AppendHex2(line_fault_, reply);
    case '\'':
      return AppendHex2(contacts_, reply);
    case '^':
      reply->assign((bypass_ & kBypassByCommand) != 0 ? "BYP" : "INV");
      return;
    case 'G':
      reply->push_back(last_transfer_);
      return;
    case 'X':
      reply->assign(self_test_result_);
      return;
    // Line and output readings of the multi-field commands: ctrl-D gives
    // "line,output", TAB and ctrl-V the input and output phases of this
    // single-phase unit, each list ended by ";".
    case kCtrlD:
      AppendTenths(line_voltage_, reply);
      reply->push_back(',');
      return AppendTenths(settings_.output_voltage, reply);
    case kTab:
      AppendTenths(line_voltage_, reply);
      reply->push_back(';');
      return;
    case kCtrlV:
      AppendTenths(settings_.output_voltage, reply);
      reply->push_back(';');
      return;
    case '<':  // bad battery packs
      reply->assign("000");
      return;
    case '>':  // external battery packs
      reply->assign("001");
      return;
    case 'g':  // nominal battery voltage
      reply->assign("024");
      return;
    case '7':  // option switches
      reply->assign("0F");
      return;
    case 'V':
      reply->assign("VWSIM1.0");
      return;
    case 'b':
      reply->assign("7.3.S");
      return;
    case 'n':
      reply->assign("VW24011501");
      return;
    case 'm':
      reply->assign("01/15/24");
      return;
    case 'y':
      reply->assign("(C)VWSIM");
      return;
    case '-':
      reply->assign("000");
      return;
    case '+':
      reply->assign("00");
      return;
    // The environment sensor: ambient temperature, humidity, contacts, model.
    case 't':
      return AppendHundredths(25.0, reply);
    case 'h':
      return AppendTenths(45.0, reply);
    case 'i':
      reply->assign("00");
      return;
    case 'v':
      reply->assign("4Mx");
      return;
    default:
      // Actions are carried out by Perform only; asked as a query the
      // device reports them not available.
      reply->assign("NA");
      return;
  }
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
