/*
 * Reads the UPS attributes of kReadings in one group request and puts codes, condition values and
 * register bits into words. eventLabel tries the condition table through meaningOf, then the
 * raw-register form through unchangedLabel, then the plain name from labelOf, and stays empty when
 * none fits. readReadings hands on the texts as received, which readingNumber can then turn into
 * doubles.
 */
#include "ups_readings.h"

#include <traxcomm/traxcomm.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/adopt_group.h"

namespace vwdctl {
namespace {

// What the values of the condition events mean (the simulated device's
// status registers, as the server's alerts report them).
struct Condition {
  int code;
  const char* value;
  const char* meaning;
};

constexpr Condition kConditions[] = {
    {201, "307", "battery low"},
    {201, "308", "battery no longer low"},
    {202, "311", "on battery"},
    {202, "312", "on line"},
    {203, "305", "boosting"},
    {203, "306", "not boosting"},
    {205, "303", "overloaded"},
    {205, "304", "overload ended"},
    {206, "318", "replace battery"},
    {206, "319", "battery replaced"},
    {209, "322", "calibrating"},
    {209, "351", "calibration ended"},
    {211, "317", "line failed"},
    {211, "316", "line present"},
    {220, "369", "in bypass"},
    {220, "368", "bypass ended"},
    {225, "391", "trimming"},
    {225, "392", "trimming ended"},
    {codes::kLinkState, "302", "link established"},
    {codes::kLinkState, "381", "link lost"},
};

}  // namespace

const char* meaningOf(int code, const char* value) {
  if (value == nullptr) return nullptr;
  for (const Condition& c : kConditions) {
    // Values are compared as text, so "0307" would not match "307".
    if (c.code == code && std::strcmp(c.value, value) == 0) return c.meaning;
  }
  return nullptr;
}

// The bits of the device's status register (the reply to "Q").
std::string statusBits(unsigned value) {
  static const char* const kBits[] = {"calibrating", "trimming",       "boosting",
                                      "on line",     "on battery",     "overloaded",
                                      "battery low", "replace battery"};
  std::string out;
  // The index in kBits is the bit number: 0x50 has bits 4 and 6 and gives "on battery, battery
  // low". Higher bits are ignored.
  for (unsigned bit = 0; bit < 8; ++bit) {
    if ((value & (1u << bit)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += kBits[bit];
  }
  return out.empty() ? "no bit set" : out;
}

namespace {

bool isStatusBitCode(int code) { return (code >= 201 && code <= 206) || code == 209; }

// A status-bit attribute whose bit neither is set nor has just cleared
// answers with the raw register, two hexadecimal digits: nothing changed.
std::string unchangedLabel(int code, const char* value) {
  // The length test keeps three-digit condition values such as "307" from being read as
  // hexadecimal.
  if (!isStatusBitCode(code) || value == nullptr || std::strlen(value) != 2) return "";
  char* end = nullptr;
  unsigned long reg = std::strtoul(value, &end, 16);
  // strtoul also takes a leading blank or sign, so " 8" would pass the end check alone; the first
  // character must be a digit itself.
  if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(value[0]))) return "";
  return "unchanged; status register " + std::string(value) + ": " + statusBits(reg);
}

}  // namespace

const char* labelOf(int code) {
  for (const Reading& r : kReadings) {
    if (r.code == code) return r.label;
  }
  if (code == codes::kConnected) return "connected";
  if (code == codes::kServerAdded) return "server added";
  if (code == codes::kServerRemoved) return "server removed";
  if (code == codes::kServerChanged) return "server changed";
  return nullptr;
}

std::string eventLabel(int code, const char* value) {
  std::string label;
  if (const char* meaning = meaningOf(code, value)) {
    label = meaning;
  } else {
    label = unchangedLabel(code, value);
  }
  if (label.empty() && labelOf(code) != nullptr) {
    label = labelOf(code);
    // This register text is decimal, unlike the hexadecimal one in unchangedLabel: "80" is 0x50
    // here, but 0x80 there.
    if (code == 210 && value != nullptr && *value != '\0') {
      label += ": " + statusBits(static_cast<unsigned>(std::strtoul(value, nullptr, 10)));
    }
  }
  return label;
}

int readReadings(std::vector<ReadingValue>* values, bool* fromServer) {
  auto request = std::make_unique<traxcomm::Transaction>(0);
  for (const Reading& r : kReadings) {
    traxcomm::adoptGroup(request.get(),
                         std::make_unique<traxcomm::TransactionGroup>(0, r.code, nullptr));
  }
  int result = VwdGetGroup(request.get());
  *fromServer = result != 0 && result == request->Result();
  // An accepted kConvertedWithEvents returns 0 yet leaves *fromServer true, so callers must test
  // the result first. On failure *values keeps its old contents.
  if (result != 0 && !(*fromServer && result == codes::kConvertedWithEvents)) return result;
  values->clear();
  for (traxcomm::TransactionGroup* g = request->FirstGroup(); g != nullptr;
       g = request->NextGroup()) {
    // Entries follow the order of the transaction's groups, and a group whose code is not in
    // kReadings adds none.
    for (const Reading& r : kReadings) {
      if (r.code != g->Id()) continue;
      ReadingValue value;
      value.reading = &r;
      // An empty text still counts as present; only a null one does not.
      value.present = g->Text() != nullptr;
      if (value.present) value.text = g->Text();
      values->push_back(value);
    }
  }
  return 0;
}

bool readingNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  // strtod leaves errno alone on success, so an older error would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  double number = std::strtod(text.c_str(), &end);
  // Rejects "1e999" by errno, "12 V" by the unread rest, and "inf" or "nan", which strtod accepts,
  // by isfinite. *value is then left untouched.
  if (errno != 0 || *end != '\0' || !std::isfinite(number)) return false;
  *value = number;
  return true;
}

}  // namespace vwdctl
