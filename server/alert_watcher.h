#ifndef TRAXCOMM_SERVER_ALERT_WATCHER_H_
#define TRAXCOMM_SERVER_ALERT_WATCHER_H_

#include <memory>
#include <string>
#include <vector>

namespace traxcomm {
class EventRecord;
class TraxCodec;
}  // namespace traxcomm

namespace voltward {

class AlertBroadcaster;
class UpsModel;

// Watches the device's status registers the way a monitoring server polls
// its UPS: each time a register's reply differs from the last one seen, the
// reply goes through the dictionary's status conversion (210 for "Q", 101
// for "~", 211 for "9"), and every event that it raises becomes one alert.
//
// An alert is a TRAX message with one group: the event code as id, the
// event's value as text and its extra pairs as items. It is of type 8 when
// it carries items (so that the group is kept by the receiver), else type
// 0, and its serial counts the alerts sent.
//
// Not locked: its owner serialises the calls.
class AlertWatcher final {
 public:
  // Both pointers are not owned and must outlive the watcher. What the
  // registers hold at construction counts as seen.
  AlertWatcher(UpsModel* model, AlertBroadcaster* broadcaster);
  AlertWatcher(const AlertWatcher&) = delete;
  AlertWatcher& operator=(const AlertWatcher&) = delete;
  ~AlertWatcher();

  // Looks at the registers once and broadcasts the alerts of every change.
  // Returns the alert texts sent (to however many clients), in order.
  std::vector<std::string> Check();

  // The alert message of one event.
  std::string AlertText(const traxcomm::EventRecord& event);

 private:
  struct Watched {
    int code;
    std::string command;
    std::string last_reply;
  };

  UpsModel* model_;                             // not owned
  AlertBroadcaster* broadcaster_;               // not owned
  std::unique_ptr<traxcomm::TraxCodec> codec_;  // owned; its status memories are the watcher's
  std::vector<Watched> watched_;
  int serial_ = 0;
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_ALERT_WATCHER_H_
