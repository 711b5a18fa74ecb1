/*
 * Builds events that carry a process-wide serial, a primary coded value and a list of owned
 * extras. Extras are found with a probe that holds just a code. That works because coded values
 * compare by code alone.
 */
#include <traxcomm/event_record.h>

#include <atomic>
#include <cstdio>

#include "traxcomm/codes.h"

namespace traxcomm {

namespace {
// The process-wide event serial; the first event gets 1.
std::atomic<int> lastSerial{0};
}  // namespace

EventRecord::EventRecord(int code, const char* text)
    : serial(++lastSerial), primary(code, text), extras(new List()) {}

EventRecord::EventRecord(int code, long number)
    : serial(++lastSerial), primary(code, number), extras(new List()) {}

// The copy keeps the original's serial and takes no new one, but it needs its own pairs, because
// each record destroys its extras.
EventRecord::EventRecord(const EventRecord& other)
    : BaseObject(other), serial(other.serial), primary(other.primary), extras(new List()) {
  ListIterator it(other.extras);
  for (int i = 0, n = other.extras->count(); i < n; ++i) {
    auto* pair = static_cast<CodedValue*>(it.currentThenNext(0));
    extras->append(new CodedValue(pair->code, pair->text()));
  }
}

EventRecord::~EventRecord() {
  extras->clearAndDestroy();
  delete extras;
}

int EventRecord::ClassId() const { return kClassId; }

int EventRecord::IsEqual(const BaseObject* other) const {
  if (other == nullptr || other->ClassId() != kClassId) return 0;
  return primary.IsEqual(&static_cast<const EventRecord*>(other)->primary);
}

// Replaces the text of an extra already found under the code: setting 5 to "a" and then to "b"
// leaves one pair holding "b".
int EventRecord::SetExtra(int code, const char* text) {
  if (text == nullptr) return codes::kMissingText;
  CodedValue probe(code, static_cast<const char*>(nullptr));
  if (auto* pair = static_cast<CodedValue*>(extras->find(&probe))) return pair->setText(text);
  extras->append(new CodedValue(code, text));
  return 0;
}

int EventRecord::SetExtra(int code, long number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%ld", number);
  return SetExtra(code, digits);
}

// Takes ownership without looking for the code, so two extras can share one; the destructor
// destroys the pair.
void EventRecord::AddExtra(CodedValue* pair) {
  if (pair != nullptr) extras->append(pair);
}

const CodedValue* EventRecord::Extra(int code) const {
  CodedValue probe(code, static_cast<const char*>(nullptr));
  return static_cast<const CodedValue*>(extras->find(&probe));
}

}  // namespace traxcomm
