#ifndef TRAXCOMM_TOOLS_UPS_READINGS_H_
#define TRAXCOMM_TOOLS_UPS_READINGS_H_

// The UPS readings and conditions vwdctl knows by name: what `status` shows,
// what `watch` follows by default, what serve-metrics and mqtt export.

#include <string>
#include <vector>

#include "traxcomm/codes.h"

namespace vwdctl {

namespace codes = traxcomm::codes;

// One reading of the status screen.
struct Reading {
  int code;
  const char* label;
  const char* unit;  // as the status screen shows it
  // The reading's name for Prometheus (after "vwd_", with its unit) and for
  // MQTT topics; empty: no number to export.
  const char* metric;
  // Home Assistant's device class and unit of measurement ("" none).
  const char* deviceClass;
  const char* haUnit;
};

// The main readings, in the order the status screen shows them.
inline constexpr Reading kReadings[] = {
    {14, "Input voltage", "V", "input_voltage_volts", "voltage", "V"},
    {15, "Input voltage, highest", "V", "input_voltage_highest_volts", "voltage", "V"},
    {16, "Input voltage, lowest", "V", "input_voltage_lowest_volts", "voltage", "V"},
    {13, "Input frequency", "Hz", "input_frequency_hertz", "frequency", "Hz"},
    {17, "Output voltage", "V", "output_voltage_volts", "voltage", "V"},
    {18, "Load", "%", "load_percent", "", "%"},
    {6, "Battery capacity", "%", "battery_capacity_percent", "battery", "%"},
    {11, "Battery voltage", "V", "battery_voltage_volts", "voltage", "V"},
    {9, "Run time left", "s", "runtime_left_seconds", "duration", "s"},
    {12, "Temperature", "C", "temperature_celsius", "temperature", "\u00b0C"},
    {210, "Status register", "", "status_register", "", ""},
    {codes::kLinkState, "Link state", "", "", "", ""},
};

// Codes watched when `watch` is given none: the readings above and the
// conditions that alerts report.
inline constexpr int kWatchedConditions[] = {201, 202, 203, 204, 205, 206, 209, 211, 220, 225};

// Bits of the status register (210) that the exports name.
inline constexpr unsigned kOnBatteryBit = 0x10;
inline constexpr unsigned kBatteryLowBit = 0x40;

// The condition values of 202 and 201 that say on battery / on line and
// battery low / no longer low.
inline constexpr const char* kOnBatteryValue = "311";
inline constexpr const char* kOnLineValue = "312";
inline constexpr const char* kBatteryLowValue = "307";
inline constexpr const char* kBatteryNotLowValue = "308";
inline constexpr int kOnBatteryCode = 202;
inline constexpr int kBatteryLowCode = 201;

// What a condition value of `code` means ("on battery"), or null.
const char* meaningOf(int code, const char* value);

// The bits of the device's status register (the reply to "Q"), in words.
std::string statusBits(unsigned value);

// The label of a reading or of a code the library reports, or null.
const char* labelOf(int code);

// The label `watch` gives an event of `code` with `value` ("" none).
std::string eventLabel(int code, const char* value);

// One reading as read: `present` false when the reply had no value.
struct ReadingValue {
  const Reading* reading = nullptr;
  bool present = false;
  std::string text;
};

// Reads every reading of kReadings in one group request. 0, or the result
// of the request (*fromServer: the server's own result). The server's 6
// (a status register converted, its events raised) counts as done.
int readReadings(std::vector<ReadingValue>* values, bool* fromServer);

// A reading's text as a number; false when it is none.
bool readingNumber(const std::string& text, double* value);

}  // namespace vwdctl

#endif  // TRAXCOMM_TOOLS_UPS_READINGS_H_
