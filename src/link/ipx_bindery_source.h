#ifndef TRAXCOMM_LINK_IPX_BINDERY_SOURCE_H_
#define TRAXCOMM_LINK_IPX_BINDERY_SOURCE_H_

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

// How the IPX bindery runs (section [Discovery] of VOLTWARD.INI, see
// docs/discovery.md; the socket number is the service "VoltWardIpx", else
// item 221).
struct IpxBinderySettings {
  bool enabled = false;
  std::uint16_t socketNumber = 26549;
  int queryIntervalMs = 10000;
  // Start() waits this long for the answers to the first query.
  int answerWaitMs = 500;
  // An entry not answered for this long is dropped.
  int expiryMs() const { return 3 * queryIntervalMs + answerWaitMs; }

  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxPerSender = 16;
  static constexpr int kMaxPerSecond = 2000;

  static IpxBinderySettings FromConfiguration(const Configuration* configuration);
};

// Discovery source D: the servers on the IPX network (the nodes that share
// this machine's SPX directory) that answer the client's queries on the IPX
// bindery, as "SPX" entries whose address is the server's IPX address.
//
// A listener thread broadcasts a query at the start and every
// queryIntervalMs from a dynamic socket number of its own and takes the
// answers there. Servers make no announcements on IPX: an entry is added
// when its server first answers (7045), changed when its address changes
// (7047) and dropped when it has not answered for expiryMs (7046), each
// change made to the source before it is delivered to `list`'s Update.
//
// Every datagram is untrusted: one that does not decode, an answer to no
// recent query, a transport that is not SPX with an IPX address, or one
// beyond kMaxPerSecond is counted and dropped; the entries are bounded.
class IpxBinderySource final : public ServerSource {
 public:
  enum Drop {
    kMalformed = 0,  // did not decode
    kUnsolicited,    // no answer to a recent query of this source
    kFlood,          // beyond kMaxPerSecond
    kFull,           // a new entry beyond kMaxEntries, or kMaxPerSender of its sender
    kUnusable,       // no SPX transport with an IPX address
    kDropCount,
  };
  struct Counters {
    std::uint64_t received = 0;
    std::uint64_t dropped[kDropCount] = {};
  };

  // `list` receives the changes (not owned; it owns this source).
  IpxBinderySource(const IpxBinderySettings& settings, AttributeObject* list);
  IpxBinderySource(const IpxBinderySource&) = delete;
  IpxBinderySource& operator=(const IpxBinderySource&) = delete;
  ~IpxBinderySource() override;

  // Opens the socket, starts the listener and waits answerWaitMs for the
  // first answers: 0, or the socket layer's code (117 without IPX, 127),
  // with nothing running.
  int Start();
  void Stop();

  AddressList* first() override;

  Counters counters() const;
  std::size_t entryCount() const;
  // Where answers come back to (tests).
  platform::SocketAddress address() const { return address_; }

 private:
  struct Held {
    std::string name;
    std::string address;
    bool granted = false;
    std::string sender;  // the IPX address text it was heard from
    std::int64_t seenMs = 0;
  };
  struct Pending {
    int code;
    Held entry;
  };

  static void runEntry(void* self);
  void run();
  void sendQuery();
  void drain(std::int64_t nowMs);
  void apply(const DiscoveryMessage& message, const platform::SocketAddress& from,
             std::int64_t nowMs, std::vector<Pending>* out) TRAXCOMM_REQUIRES(mutex_);
  void expire(std::int64_t nowMs, std::vector<Pending>* out) TRAXCOMM_REQUIRES(mutex_);
  void deliver(const std::vector<Pending>& events);
  static ServerEntry* makeEntry(const Held& held);

  const IpxBinderySettings settings_;
  AttributeObject* list_;                            // not owned
  platform::SocketId socket_ = platform::kNoSocket;  // owned
  platform::SocketAddress address_;
  platform::SocketAddress local_;  // this machine's network and node
  platform::Interrupter interrupter_;
  platform::ThreadHandle* thread_ = nullptr;  // owned, joined by Stop
  std::atomic<bool> stop_{false};

  mutable platform::Mutex mutex_;
  platform::CondVar stopped_;
  std::map<std::string, Held> entries_ TRAXCOMM_GUARDED_BY(mutex_);  // by lower-case name
  Counters counters_ TRAXCOMM_GUARDED_BY(mutex_);

  // Listener thread only.
  std::uint32_t serial_ = 0;
  std::vector<std::uint32_t> recentSerials_;
  std::int64_t windowStartMs_ = 0;
  int windowCount_ = 0;

  AddressList* published_;  // owned, of owned ServerEntries; used under the list's lock
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_IPX_BINDERY_SOURCE_H_
