#ifndef TRAXCOMM_LINK_BINDERY_SOURCE_H_
#define TRAXCOMM_LINK_BINDERY_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "link/server_list.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "transport/discovery_message.h"

namespace traxcomm {

class Configuration;
class ServerEntry;

// The items of section [Discovery] of VOLTWARD.INI that both network
// binderies read (docs/discovery.md).
namespace discovery_setting {
// The item's text, or "" when it (or the configuration) is missing.
std::string text(const Configuration* configuration, const char* key);
// "yes", "on", "true" or "1" (any case); `otherwise` for an empty text.
bool yes(const std::string& text, bool otherwise);
// A decimal count of milliseconds in [low, high], else `otherwise`.
int milliseconds(const std::string& text, int low, int high, int otherwise);
}  // namespace discovery_setting

// What both network binderies share of their settings.
struct BinderySettings {
  int queryIntervalMs = 10000;
  // Start() waits this long for the answers to the first query, so that the
  // first read of the list has them.
  int answerWaitMs = 500;
  // An entry not heard from for this long is dropped (a server that died
  // without a word).
  int expiryMs() const { return 3 * queryIntervalMs + answerWaitMs; }

  static constexpr std::size_t kMaxEntries = 256;
  // Entries one sender may hold: a flood of made-up names from one sender
  // cannot crowd the others out.
  static constexpr std::size_t kMaxPerSender = 16;
  // Datagrams handled per second; the rest are read and dropped.
  static constexpr int kMaxPerSecond = 2000;

  // QueryIntervalMs and AnswerWaitMs, each left as it is when the item is
  // missing or out of range.
  void readTimings(const Configuration* configuration);
};

// What a network bindery shares with the other: a listener thread that
// queries at the start and every query interval, the entries it heard with
// their expiry, and the delivery of every change to the server list.
//
// Every change is made to the entries first and then delivered to `list`'s
// Update as 7045 (a new entry), 7046 (withdrawn, or expired) or 7047
// (changed), named by a handle of EntryHandles, so that a removal is not
// undone by the source still holding the name. Events are delivered without
// the source's lock: the list takes its own lock and then asks the source
// for its entries.
//
// A derived source keeps only its transport: it opens it and calls
// startListener, sends the queries and waits for and reads the datagrams
// that come in, handing each to take(), and decides in apply() what a
// decoded message changes. It calls stopListener in its Stop, and Stop in
// its destructor (the listener calls its transport until it is joined).
class BinderySource : public ServerSource {
 public:
  // Why datagrams were dropped (indexes of Counters::dropped).
  enum Drop {
    kMalformed = 0,  // did not decode
    kUnsolicited,    // an answer to no recent query of this source
    kFlood,          // beyond BinderySettings::kMaxPerSecond
    kFull,           // a new entry beyond the entries or the sender's share
    kUnusable,       // no transport address this source can use
    kDropCount,
  };
  struct Counters {
    std::uint64_t received = 0;
    std::uint64_t dropped[kDropCount] = {};
    std::uint64_t faults[static_cast<int>(DiscoveryFault::kCount)] = {};
  };

  BinderySource(const BinderySource&) = delete;
  BinderySource& operator=(const BinderySource&) = delete;
  ~BinderySource() override;

  // The entries now held, one per name (the protocol the list prefers), or
  // null for none. Owned by the source; called under the list's lock.
  AddressList* first() final;

  Counters counters() const;
  // How many entries are held (tests).
  std::size_t entryCount() const;

 protected:
  struct Held {
    std::string name;  // as announced
    std::string protocol;
    std::string address;
    bool granted = false;
    std::string sender;  // the address it was heard from
    std::int64_t seenMs = 0;
  };
  struct Pending {
    int code;
    Held entry;
  };
  // Where a datagram came from.
  struct Sender {
    std::string address;  // as text
    bool thisComputer;    // sent by this computer
  };
  // Datagrams a wake-up reads before the listener looks at its clock again.
  static constexpr int kDrainBatch = 64;

  // `list` receives the changes (not owned; it owns this source); the
  // listener thread is called `threadName`; `timings` gives its query
  // interval, the wait for the first answers and the expiry.
  BinderySource(const char* threadName, const BinderySettings& timings, AttributeObject* list);

  // Starts the listener and waits answerWaitMs for the first answers: 0, or
  // 127 when no thread starts. The transport is open before.
  int startListener();
  // Stops the listener and joins it; may be called more than once.
  void stopListener();
  bool listenerRunning() const { return thread_ != nullptr; }
  // Ends the transport's waits when the listener is stopped.
  const platform::Interrupter* interrupter() const { return &interrupter_; }

  // Listener thread: sends the encoded query `text` out.
  virtual void sendQuery(const std::string& text) = 0;
  // Listener thread: waits up to `timeoutMs` for datagrams and hands what
  // came to take(); kInterrupted ends the listener, kFailed pauses it.
  virtual platform::WaitResult listen(int timeoutMs) = 0;
  // What a decoded message from `from` changes; the events go to *out.
  virtual void apply(const DiscoveryMessage& message, const Sender& from, std::int64_t nowMs,
                     std::vector<Pending>* out) TRAXCOMM_REQUIRES(mutex_) = 0;

  // Listener thread: one datagram of `size` bytes (0 for one cut short),
  // counted, held to BinderySettings::kMaxPerSecond, decoded, applied and delivered.
  void take(const char* data, std::size_t size, const Sender& from, std::int64_t nowMs);
  // Whether `serial` is one of the last few queries of this source.
  bool answersRecentQuery(std::uint32_t serial) const;
  // Whether a new entry of `sender` fits; counts kFull when not.
  bool roomFor(const std::string& sender) TRAXCOMM_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::map<std::string, Held> entries_ TRAXCOMM_GUARDED_BY(mutex_);
  Counters counters_ TRAXCOMM_GUARDED_BY(mutex_);

 private:
  static void runEntry(void* self);
  void run();
  void query();
  void expire(std::int64_t nowMs, std::vector<Pending>* out) TRAXCOMM_REQUIRES(mutex_);
  void deliver(const std::vector<Pending>& events);
  static ServerEntry* makeEntry(const Held& held);

  const char* const threadName_;
  const BinderySettings timings_;
  AttributeObject* list_;  // not owned
  platform::Interrupter interrupter_;
  // The listener, started by the platform (so it blocks the stop signals
  // that a program's main thread takes); owned, joined by stopListener.
  platform::ThreadHandle* thread_ = nullptr;
  std::atomic<bool> stop_{false};
  platform::CondVar stopped_;

  // Listener thread only.
  std::uint32_t serial_ = 0;
  std::vector<std::uint32_t> recentSerials_;
  std::int64_t windowStartMs_ = 0;
  int windowCount_ = 0;

  AddressList* published_;  // owned, of owned ServerEntries; used under the list's lock
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_BINDERY_SOURCE_H_
