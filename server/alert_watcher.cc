/*
 * Turns changes in the UPS model's replies into alert messages for the connected clients. Check
 * asks the model each watched command again, runs a changed reply through the codec's dictionary
 * and hands each event that comes out to AlertText, whose encoded message goes to the broadcaster.
 */
#include "server/alert_watcher.h"

#include <traxcomm/coded_value.h>
#include <traxcomm/event_record.h>
#include <traxcomm/list.h>
#include <traxcomm/transaction.h>

#include <memory>
#include <utility>

#include "protocol/adopt_group.h"
#include "protocol/trax_codec.h"
#include "server/alert_broadcaster.h"
#include "server/request_handler.h"
#include "server/server_log.h"
#include "server/ups_model.h"
#include "traxcomm/codes.h"

namespace voltward {

using traxcomm::CodedValue;
using traxcomm::EventRecord;
using traxcomm::Transaction;
using traxcomm::TransactionGroup;

AlertWatcher::AlertWatcher(UpsModel* model, AlertBroadcaster* broadcaster)
    : model_(model), broadcaster_(broadcaster), codec_(new traxcomm::TraxCodec) {
  for (const auto& [code, command] :
       std::vector<std::pair<int, std::string>>{{210, "Q"}, {101, "~"}, {211, "9"}}) {
    watched_.push_back(Watched{code, command, model_->Answer(command)});
  }
}

AlertWatcher::~AlertWatcher() = default;

std::vector<std::string> AlertWatcher::Check() {
  std::vector<std::string> sent;
  for (Watched& watched : watched_) {
    std::string reply = model_->Answer(watched.command);
    if (reply == watched.last_reply) continue;
    // Stored before the conversion, so a reply that does not convert is logged once and not again
    // at every Check while it stays the same.
    watched.last_reply = reply;

    traxcomm::List events;
    std::string value;
    int rc = codec_->Dictionary().ConvertDeviceReply(watched.code, reply.c_str(), &value, &events);
    // A failed conversion is only logged: the loop below still runs over whatever events were left
    // in the list.
    if (rc != 0 && rc != traxcomm::codes::kConvertedWithEvents) {
      LogLine("status %d: the device reply \"%s\" does not convert (%d)", watched.code,
              reply.c_str(), rc);
    }
    traxcomm::ListIterator it(&events);
    for (auto* object = it.current(); object != nullptr; object = it.next()) {
      auto* event = dynamic_cast<EventRecord*>(object);
      if (event == nullptr) continue;
      std::string text = AlertText(*event);
      // AlertText has already logged why it returned nothing. This event is dropped, and the
      // remaining events of the reply still go out.
      if (text.empty()) continue;
      int clients = broadcaster_->Broadcast(text);
      LogLine("alert %d=%s to %d client(s)", event->Code(),
              event->Text() != nullptr ? event->Text() : "", clients);
      sent.push_back(text);
    }
    // Destroyed only after the loop, because the iterator and the log line's event->Text() still
    // read these objects.
    events.clearAndDestroy();
  }
  return sent;
}

std::string AlertWatcher::AlertText(const EventRecord& event) {
  // An extras list that is present but empty counts as no items, so message and group both get the
  // plain type.
  bool has_items = event.Extras() != nullptr && event.Extras()->count() > 0;
  Transaction alert(has_items ? traxcomm::kReadItemsMessage : traxcomm::kReadMessage);
  alert.SetSerial(++serial_);
  const char* text = event.Text();
  auto group = std::make_unique<TransactionGroup>(
      has_items ? traxcomm::kReadItemsMessage : traxcomm::kReadMessage, event.Code(),
      FieldSafe(text != nullptr ? text : "").c_str());
  if (has_items) {
    traxcomm::ListIterator it(event.Extras());
    for (auto* object = it.current(); object != nullptr; object = it.next()) {
      auto* extra = dynamic_cast<CodedValue*>(object);
      if (extra == nullptr) continue;
      group->AddItem(extra->code, FieldSafe(extra->text() != nullptr ? extra->text() : "").c_str());
    }
  }
  // The group's ownership moves to the alert here, so its items have to be added before this call.
  traxcomm::adoptGroup(&alert, std::move(group));
  if (codec_->Encode(&alert) != 0 || alert.Envelope() == nullptr ||
      alert.Envelope()->RequestText() == nullptr) {
    LogLine("alert %d cannot be encoded: not sent", event.Code());
    return std::string();
  }
  std::string message = alert.Envelope()->RequestText();
  if (message.size() > traxcomm::trax::kMaxMessageLength) {
    LogLine("alert %d would be %zu characters long: not sent", event.Code(), message.size());
    return std::string();
  }
  return message;
}

}  // namespace voltward
