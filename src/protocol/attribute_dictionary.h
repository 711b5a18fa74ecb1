#ifndef TRAXCOMM_PROTOCOL_ATTRIBUTE_DICTIONARY_H_
#define TRAXCOMM_PROTOCOL_ATTRIBUTE_DICTIONARY_H_

#include <memory>
#include <string>
#include <vector>

#include "protocol/attribute_def.h"

namespace traxcomm {

class List;

// The attribute dictionary: which attribute codes exist, the device command
// behind each, the form of its reply and whether it is polled. Codes 0 to
// 9,999 may have an entry; the dictionary owns the definition of each code
// that has one. Codes outside that range have no entry.
//
// Lookups only read the table and need no lock. The status memories of the
// entries change on ConvertReply, so conversions of one dictionary are made
// by one thread at a time.
//
// Turning a raw device reply into a value (the monitoring server's use):
//
//   AttributeDictionary dictionary;
//   dictionary.Fill();
//   std::string value;
//   List events;  // receives owned EventRecord*s
//   int rc = dictionary.ConvertDeviceReply(code, raw, &value, &events);
//   // rc: 0 or 6 accepted (6: events appended), 32 code without entry,
//   // else the refusal of the reply (4, 11, 14 to 21, 26, 33, 35, 68).
//   // `value` holds the converted text ("" for a null one).
//   events.clearAndDestroy();
//
// Keep one filled dictionary per monitored device for as long as it is
// watched: the status entries remember the last status they saw. A
// dictionary holds its entries only (about a hundred pointers); the index
// from a code to its entry is one table shared by every dictionary of the
// process, since the codes that exist are fixed.
class AttributeDictionary final {
 public:
  static constexpr int kSlotCount = 10000;
  // Entries made by Fill: 68 with a device command and 25 without.
  static constexpr int kEntryCount = 93;

  // Every slot null; Fill() makes the entries.
  AttributeDictionary();
  AttributeDictionary(const AttributeDictionary&) = delete;
  AttributeDictionary& operator=(const AttributeDictionary&) = delete;
  // Deletes every entry.
  ~AttributeDictionary();

  // Clears the slots, then makes every entry and stores it at its code.
  void Fill();
  // Deletes every entry; returns how many were deleted.
  int Clear();

  // The entry of `code`, or null when the code is outside 0 to 9,999 or has
  // no entry. The dictionary keeps ownership.
  AttributeDef* Definition(int code) const;
  // True when Definition(code) is not null.
  bool IsKnown(int code) const;
  // True when the entry exists and is marked polled.
  bool IsPolled(int code) const;
  // The number of entries.
  int EntryCount() const;

  // Converts `reply` in place with the entry of `code`; 32 when the code has
  // no entry (the reply is left). `events` may be null for conversions that
  // raise none; status conversions then return 4.
  [[nodiscard]] int ConvertDeviceReply(int code, DeviceReply* reply, List* events) const;
  // The same for a raw reply text (null is a null reply); `value` receives
  // the converted text, "" for a null one, and is left alone on 32.
  [[nodiscard]] int ConvertDeviceReply(int code, const char* reply, std::string* value,
                                       List* events) const;

 private:
  // One place per row of the attribute table, in its order; null until
  // Fill and after Clear.
  std::vector<std::unique_ptr<AttributeDef>> entries_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_PROTOCOL_ATTRIBUTE_DICTIONARY_H_
