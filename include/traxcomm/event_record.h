#ifndef TRAXCOMM_EVENT_RECORD_H_
#define TRAXCOMM_EVENT_RECORD_H_

#include <traxcomm/coded_value.h>
#include <traxcomm/list.h>

namespace traxcomm {

// One event: a code with a value text, extra code/text pairs and a
// process-wide serial number. A producer builds one, passes it to Update()
// and destroys it afterwards; an observer that needs it later copies it.
class TRAXCOMM_API EventRecord : public BaseObject {
 public:
  static constexpr int kClassId = 34;

  // Both take the next serial number (the first event of a process has 1).
  EventRecord(int code, const char* text);
  EventRecord(int code, long number);
  EventRecord(int code, int number) : EventRecord(code, static_cast<long>(number)) {}
  // Keeps the serial of `other` and copies every extra pair in order.
  EventRecord(const EventRecord& other);
  EventRecord& operator=(const EventRecord&) = delete;
  ~EventRecord() override;

  int ClassId() const override;
  // True when `other` is an EventRecord with the same code.
  int IsEqual(const BaseObject* other) const override;

  int Code() const { return primary.code; }
  // The value text; null for an empty one.
  const char* Text() const { return primary.text(); }
  // Sets the text of extra `code`, adding the pair when it is new: 0, or 4
  // when `text` is null.
  int SetExtra(int code, const char* text);
  int SetExtra(int code, long number);
  int SetExtra(int code, int number) { return SetExtra(code, static_cast<long>(number)); }
  // Appends a pair that the caller allocated; the record takes ownership.
  void AddExtra(CodedValue* pair);
  // The extra pair with `code`, or null.
  const CodedValue* Extra(int code) const;
  // The extra pairs, in order (owned by the record).
  const List* Extras() const { return extras; }

  int serial;
  CodedValue primary;
  List* extras;  // owned, of owned CodedValues
};

}  // namespace traxcomm

#endif  // TRAXCOMM_EVENT_RECORD_H_
