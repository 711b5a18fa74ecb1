/*
 * Keeps a table of servers heard on the network through a listener thread that repeats queries,
 * drops entries gone silent and waits for datagrams. A datagram goes through take() to the derived
 * class's apply(), which changes the table under the mutex and collects events; deliver() sends
 * those to the server list after the mutex is released. The list reads the same table back through
 * first(). Query serials and the rate window belong to the listener thread and need no lock,
 * whereas entries and counters do.
 */
#include "link/bindery_source.h"

#include <traxcomm/event_record.h>

#include <algorithm>

#include "config/config_manager.h"
#include "core/text.h"
#include "core/thread.h"
#include "link/entry_handles.h"
#include "platform/clock.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

constexpr const char kSection[] = "Discovery";
// Answers are taken for the last few queries only.
constexpr std::size_t kRecentQueries = 4;

}  // namespace

namespace discovery_setting {

std::string text(const Configuration* configuration, const char* key) {
  char value[kConfigValueSize] = {};
  if (configuration == nullptr || configuration->getValue(kSection, key, value) != 0) return "";
  return value;
}

// An empty text takes the default, but any other unlisted word is false even when the default is
// true: "off" and "maybe" both give false.
bool yes(const std::string& text, bool otherwise) {
  if (text.empty()) return otherwise;
  for (const char* word : {"yes", "on", "true", "1"}) {
    if (equalIgnoringCase(text.c_str(), word)) return true;
  }
  return false;
}

int milliseconds(const std::string& text, int low, int high, int otherwise) {
  long value = 0;
  return readDecimal(text.c_str(), low, high, &value, DecimalTail::kBlanks)
             ? static_cast<int>(value)
             : otherwise;
}

}  // namespace discovery_setting

void BinderySettings::readTimings(const Configuration* configuration) {
  using discovery_setting::milliseconds;
  using discovery_setting::text;
  // The current value is also the fallback: with the default 10000, a text of "50" is under the
  // lower bound of 100 and leaves 10000.
  queryIntervalMs =
      milliseconds(text(configuration, "QueryIntervalMs"), 100, 3600000, queryIntervalMs);
  answerWaitMs = milliseconds(text(configuration, "AnswerWaitMs"), 0, 10000, answerWaitMs);
}

BinderySource::BinderySource(const char* threadName, const BinderySettings& timings,
                             AttributeObject* list)
    : threadName_(threadName), timings_(timings), list_(list), published_(new AddressList()) {}

BinderySource::~BinderySource() {
  stopListener();
  published_->clearAndDestroy();
  delete published_;
  published_ = nullptr;
}

int BinderySource::startListener() {
  // A source stopped before starts again: its stop is no longer asked for.
  stop_ = false;
  interrupter_.clear();
  thread_ = platform::startThread(ThreadRunner::kStackBytes, &BinderySource::runEntry, this);
  if (thread_ == nullptr) return codes::kThreadNotStarted;
  // The answers to the first query have a moment to come in before anyone
  // reads the list. (Not in first(): the list's lock is held there, and the
  // listener needs it to deliver what it hears.)
  const std::int64_t until = platform::monotonicMilliseconds() + timings_.answerWaitMs;
  platform::MutexLock hold(&mutex_);
  // The time left is worked out afresh on each pass, so an early wake-up neither shortens nor
  // lengthens the wait.
  for (;;) {
    if (stop_.load()) break;
    std::int64_t left = until - platform::monotonicMilliseconds();
    if (left <= 0) break;
    stopped_.WaitFor(&mutex_, left);
  }
  return codes::kOk;
}

void BinderySource::stopListener() {
  {
    // stop_ changes under the mutex so that startListener cannot test it, miss the signal and then
    // wait out its full time.
    platform::MutexLock hold(&mutex_);
    stop_ = true;
  }
  stopped_.SignalAll();
  interrupter_.raise();
  platform::ThreadHandle* thread = thread_;
  thread_ = nullptr;
  platform::joinThread(thread);
}

void BinderySource::runEntry(void* self) {
  auto* source = static_cast<BinderySource*>(self);
  platform::setCurrentThreadName(source->threadName_);
  source->run();
}

void BinderySource::run() {
  std::int64_t nextQuery = platform::monotonicMilliseconds();
  while (!stop_) {
    std::int64_t now = platform::monotonicMilliseconds();
    if (now >= nextQuery) {
      query();
      // Counted from now, not from the missed deadline, so a late pass does not set off a burst of
      // queries.
      nextQuery = now + timings_.queryIntervalMs;
    }
    std::vector<Pending> events;
    {
      platform::MutexLock hold(&mutex_);
      expire(now, &events);
    }
    deliver(events);
    // Waking at least once a second keeps expiry prompt.
    int wait = static_cast<int>(std::min<std::int64_t>(nextQuery - now, 1000));
    platform::WaitResult result = listen(std::max(wait, 0));
    if (result == platform::WaitResult::kInterrupted) break;
    // Without the pause, a transport that fails at once would make this loop spin.
    if (result == platform::WaitResult::kFailed) platform::sleepMilliseconds(100);
  }
}

void BinderySource::query() {
  DiscoveryMessage query;
  query.type = DiscoveryType::kQuery;
  query.serial = ++serial_;
  recentSerials_.push_back(query.serial);
  // After serial 5 is added, 1 goes and 2 to 5 remain, so an answer to query 1 no longer matches.
  if (recentSerials_.size() > kRecentQueries) recentSerials_.erase(recentSerials_.begin());
  sendQuery(encodeDiscovery(query));
}

bool BinderySource::answersRecentQuery(std::uint32_t serial) const {
  return std::find(recentSerials_.begin(), recentSerials_.end(), serial) != recentSerials_.end();
}

void BinderySource::take(const char* data, std::size_t size, const Sender& from,
                         std::int64_t nowMs) {
  if (nowMs - windowStartMs_ >= 1000) {
    windowStartMs_ = nowMs;
    windowCount_ = 0;
  }
  std::vector<Pending> events;
  {
    platform::MutexLock hold(&mutex_);
    ++counters_.received;
    DiscoveryMessage message;
    DiscoveryFault fault = DiscoveryFault::kNone;
    // Tested before decoding, so datagrams beyond the limit cost little; number 2,001 in a window
    // is the first one dropped.
    if (++windowCount_ > BinderySettings::kMaxPerSecond) {
      ++counters_.dropped[kFlood];
    } else if ((fault = decodeDiscovery(data, size, &message)) != DiscoveryFault::kNone) {
      ++counters_.faults[static_cast<int>(fault)];
      ++counters_.dropped[kMalformed];
    } else {
      apply(message, from, nowMs, &events);
    }
  }
  deliver(events);
}

bool BinderySource::roomFor(const std::string& sender) {
  std::size_t ofSender = 0;
  // The comparison adds 1 per entry of this sender: with 15 held a further one may fit, with 16 it
  // does not, however empty the table is.
  for (const auto& item : entries_) ofSender += item.second.sender == sender;
  if (entries_.size() < BinderySettings::kMaxEntries && ofSender < BinderySettings::kMaxPerSender)
    return true;
  ++counters_.dropped[kFull];
  return false;
}

void BinderySource::expire(std::int64_t nowMs, std::vector<Pending>* out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // With the default timings the limit is 3 times 10000 plus 500, or 30500 ms: an entry silent
    // for exactly that long stays, one at 30501 goes.
    if (nowMs - it->second.seenMs > timings_.expiryMs()) {
      out->push_back({codes::kServerWithdrawn, it->second});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller owns the result: deliver() deletes it, first() passes it to the published list.
ServerEntry* BinderySource::makeEntry(const Held& held) {
  auto* entry = new ServerEntry(held.name.c_str());
  entry->setAddress(held.address.c_str());
  entry->setProtocol(held.protocol.c_str());
  entry->setAccess(held.granted ? "grant" : "deny");
  return entry;
}

void BinderySource::deliver(const std::vector<Pending>& events) {
  if (list_ == nullptr) return;
  for (const Pending& p : events) {
    ServerEntry* entry = makeEntry(p.entry);
    {
      // The inner block ends the handle and the event before the entry they name is deleted.
      ScopedEntryHandle handle(*entry);
      EventRecord event(p.code, handle.text().c_str());
      list_->Update(&event);
    }
    delete entry;
  }
}

AddressList* BinderySource::first() {
  platform::MutexLock hold(&mutex_);
  // Destroys the entries of the previous call, so a result is good only until the next one.
  published_->clearAndDestroy();
  // One entry per name, of the protocol the list prefers.
  for (const auto& item : entries_) ServerList::AddPreferred(published_, makeEntry(item.second));
  return published_->count() > 0 ? published_ : nullptr;
}

BinderySource::Counters BinderySource::counters() const {
  platform::MutexLock hold(&mutex_);
  return counters_;
}

std::size_t BinderySource::entryCount() const {
  platform::MutexLock hold(&mutex_);
  return entries_.size();
}

}  // namespace traxcomm
