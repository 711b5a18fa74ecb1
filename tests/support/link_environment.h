#ifndef TRAXCOMM_TESTS_SUPPORT_LINK_ENVIRONMENT_H_
#define TRAXCOMM_TESTS_SUPPORT_LINK_ENVIRONMENT_H_

// What a link test needs around a TraxPeer: a temporary installation whose
// VOLTWARD.INI sends the TCP request and alert channels to the peer's ports,
// the process's configuration manager reading it, an observer that records
// the events it gets, and link timings short enough for tests.

#include <traxcomm/base_object.h>
#include <traxcomm/event_record.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "link/link_timings.h"
#include "support/temp_dir.h"
#include "support/trax_peer.h"

namespace traxtest {

// The product's link timings shortened, so that polling cycles, alert
// pauses and reconnecting take milliseconds. The reply waits stay long
// enough for any answer on a loaded machine; a test that waits one out
// gives a shorter one itself.
inline traxcomm::LinkTimings testTimings() {
  traxcomm::LinkTimings t;
  t.replyWaitMs = 5000;
  t.restOfMessageMs = 1000;
  t.pollIntervalMs = 100;
  t.downCheckMs = 100;
  t.alertPauseMs = 100;
  t.firstReopenPauseMs = 50;
  t.longestReopenPauseMs = 200;
  t.firstReconnectDelayMs = 20;
  t.maxReconnectDelayMs = 80;
  return t;
}

class LinkEnvironment {
 public:
  explicit LinkEnvironment(const TraxPeer& peer) {
    std::string ini = directory_.file("VOLTWARD.INI");
    std::ofstream out(ini);
    out << "[NetWork]\n"
        << "NETTCPSOCKETADDRESSPOLL=" << peer.requestPort() << "\n"
        << "NETTCPSOCKETADDRESSALERT=" << peer.alertPort() << "\n";
    out.close();
    config_ = new traxcomm::ConfigManager(ini.c_str());
  }
  LinkEnvironment(const LinkEnvironment&) = delete;
  LinkEnvironment& operator=(const LinkEnvironment&) = delete;
  ~LinkEnvironment() { delete config_; }

  const std::string& directory() const { return directory_.path(); }

 private:
  testsupport::TempDir directory_;
  traxcomm::ConfigManager* config_;  // owned
};

// One event as an observer saw it, and when.
struct SeenEvent {
  int code;
  std::string text;
  std::vector<std::pair<int, std::string>> extras;
  std::chrono::steady_clock::time_point at;
};

// Records every event delivered to it, from any thread.
class RecordingObserver final : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord* event) override {
    SeenEvent seen{event->Code(),
                   event->Text() != nullptr ? event->Text() : "",
                   {},
                   std::chrono::steady_clock::now()};
    traxcomm::ListIterator it(event->Extras());
    for (auto* e = event->Extras()->first(); e != nullptr; e = it.next()) {
      auto* pair = static_cast<traxcomm::CodedValue*>(e);
      seen.extras.emplace_back(pair->code, pair->text() != nullptr ? pair->text() : "");
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events_.push_back(seen);
    }
    changed_.notify_all();
    return 0;
  }

  std::vector<SeenEvent> events() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  // The events of `code`, in order.
  std::vector<SeenEvent> eventsOf(int code) const {
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : events()) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
  int count(int code, const std::string& text) const {
    int n = 0;
    for (const SeenEvent& e : events()) n += e.code == code && e.text == text ? 1 : 0;
    return n;
  }
  // Waits until at least `n` events of `code` have arrived.
  bool waitFor(int code, int n, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
      int seen = 0;
      for (const SeenEvent& e : events_) seen += e.code == code ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> events_;
};

}  // namespace traxtest

#endif  // TRAXCOMM_TESTS_SUPPORT_LINK_ENVIRONMENT_H_
