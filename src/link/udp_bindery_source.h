#ifndef TRAXCOMM_LINK_UDP_BINDERY_SOURCE_H_
#define TRAXCOMM_LINK_UDP_BINDERY_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/server_list.h"
#include "platform/datagram.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "transport/discovery_message.h"

namespace traxcomm {

class Configuration;
class ServerEntry;

// How the UDP bindery runs (section [Discovery] of VOLTWARD.INI, see
// docs/discovery.md; the port is the service "VoltWardUdp", else item 218).
struct UdpBinderySettings {
  bool enabled = false;
  std::uint16_t port = 6666;
  // Query by broadcast on every interface (loopback's included).
  bool broadcast = true;
  // Dotted addresses that each query is also sent to.
  std::vector<std::string> servers;
  int queryIntervalMs = 10000;
  // Start() waits this long for the answers to the first query, so that the
  // first read of the list has them.
  int answerWaitMs = 500;
  // An entry neither answered nor announced for this long is dropped (a
  // server that died without its stop announcement).
  int expiryMs() const { return 3 * queryIntervalMs + answerWaitMs; }

  static constexpr std::size_t kMaxEntries = 256;
  // Entries one sender address may hold: a flood of made-up names from one
  // address cannot crowd the others out.
  static constexpr std::size_t kMaxPerSender = 16;
  // Datagrams handled per second; the rest are read and dropped.
  static constexpr int kMaxPerSecond = 2000;

  static UdpBinderySettings FromConfiguration(const Configuration* configuration);
};

// Discovery source C: the servers that answer the client's queries on the
// UDP bindery or announce themselves there, as "TCP" (or whatever protocol
// they name) entries.
//
// A listener thread queries at the start and every queryIntervalMs, takes
// answers (on its own port) and announcements (on the shared discovery
// port), and keeps one entry per name and protocol. Every change is made to
// the source's entries first and then delivered to `list`'s Update as 7045
// (a new entry), 7046 (withdrawn: a stop, or expired) or 7047 (changed),
// named by a handle of EntryHandles, so that a removal is not undone by the
// source still holding the name.
//
// Every datagram is untrusted: one that does not decode, an answer to no
// query of ours, or one beyond kMaxPerSecond is counted and dropped; the
// entries are bounded by kMaxEntries.
class UdpBinderySource final : public ServerSource {
 public:
  // Why datagrams were dropped (indexes of counters()).
  enum Drop {
    kMalformed = 0,  // did not decode
    kUnsolicited,    // an answer to no query of this source
    kFlood,          // beyond kMaxPerSecond
    kFull,           // a new entry beyond kMaxEntries, or kMaxPerSender of its sender
    kUnusable,       // a transport address that does not parse
    kDropCount,
  };
  struct Counters {
    std::uint64_t received = 0;
    std::uint64_t dropped[kDropCount] = {};
    std::uint64_t faults[static_cast<int>(DiscoveryFault::kCount)] = {};
  };

  // `list` receives the announcements (not owned; it owns this source).
  UdpBinderySource(const UdpBinderySettings& settings, AttributeObject* list);
  UdpBinderySource(const UdpBinderySource&) = delete;
  UdpBinderySource& operator=(const UdpBinderySource&) = delete;
  // Stops the listener thread.
  ~UdpBinderySource() override;

  // Opens the sockets, starts the listener and waits answerWaitMs for the
  // first answers: 0, or the socket layer's code (117), with nothing
  // running.
  int Start();
  // Stops the listener; may be called more than once.
  void Stop();

  // The entries now held, one per name (the protocol the list prefers), or
  // null for none. Owned by the source; called under the list's lock.
  AddressList* first() override;

  Counters counters() const;
  // The port answers come back to (tests).
  std::uint16_t answerPort() const { return queries_.port(); }
  // The broadcast addresses announcements are heard on (tests).
  std::vector<std::string> listening() const { return listening_; }
  // How many entries are held (tests).
  std::size_t entryCount() const;

 private:
  struct Held {
    std::string name;  // as announced
    std::string protocol;
    std::string address;  // "*" replaced by the sender
    bool granted = false;
    std::string sender;  // the address it was heard from
    std::int64_t seenMs = 0;
  };
  struct Pending {
    int code;
    Held entry;
  };

  static void runEntry(void* self);
  void run();
  void sendQuery(std::int64_t nowMs);
  void drain(platform::DatagramSocket* socket, std::int64_t nowMs);
  void take(const char* data, std::size_t size, const std::string& from, std::int64_t nowMs);
  // Changes the entries for a message; the events to deliver go to *out.
  void apply(const DiscoveryMessage& message, const std::string& from, std::int64_t nowMs,
             std::vector<Pending>* out) TRAXCOMM_REQUIRES(mutex_);
  void expire(std::int64_t nowMs, std::vector<Pending>* out) TRAXCOMM_REQUIRES(mutex_);
  void deliver(const std::vector<Pending>& events);
  static ServerEntry* makeEntry(const Held& held);

  const UdpBinderySettings settings_;
  AttributeObject* list_;  // not owned
  platform::DatagramSocket queries_;
  // One socket per broadcast address, bound to it on the discovery port:
  // they hear broadcasts only, so a query sent to this host's server is
  // never taken by a client.
  std::vector<std::unique_ptr<platform::DatagramSocket>> announcements_;
  std::vector<std::string> listening_;
  platform::Interrupter interrupter_;
  // The listener, started by the platform (so it blocks the stop signals
  // that a program's main thread takes); owned, joined by Stop.
  platform::ThreadHandle* thread_ = nullptr;
  std::atomic<bool> stop_{false};

  mutable platform::Mutex mutex_;
  platform::CondVar stopped_;
  // By lower-case name and protocol.
  std::map<std::string, Held> entries_ TRAXCOMM_GUARDED_BY(mutex_);
  Counters counters_ TRAXCOMM_GUARDED_BY(mutex_);

  // Listener thread only.
  std::uint32_t serial_ = 0;
  std::vector<std::uint32_t> recentSerials_;
  std::int64_t windowStartMs_ = 0;
  int windowCount_ = 0;

  AddressList* published_;  // owned, of owned ServerEntries; used under the list's lock
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_UDP_BINDERY_SOURCE_H_
