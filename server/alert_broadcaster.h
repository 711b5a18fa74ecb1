#ifndef TRAXCOMM_SERVER_ALERT_BROADCASTER_H_
#define TRAXCOMM_SERVER_ALERT_BROADCASTER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace voltward {

// The connected alert clients, each with a bounded queue of alerts not yet
// taken for sending.
//
// Broadcasting only queues: it never waits for a client. The server's loop
// takes what is queued for a client (Take) when the client's connection can
// take more, so a client that reads slowly holds up nobody but itself. A
// client with a full queue has fallen too far behind: it is dropped and
// logged, and its next Take says so, so that the server closes it.
//
// Every client sees the same alerts, so the queues are one list of the last
// queue-limit alerts and, for each client, the place of the next one it has
// to take: a client costs a few bytes however many alerts wait for it.
//
// The broadcaster never opens or closes a socket: a socket's owner adds it,
// removes it before closing it, and keeps it open until then. Thread-safe.
class AlertBroadcaster final {
 public:
  // A client as the server names it: a number that tells its connection
  // apart from the other open ones (the socket's number).
  using ClientId = long long;

  // Alerts queued for one client at most. Alerts come a few at a time, and
  // the connection itself holds many: a client this far behind no longer
  // reads.
  static constexpr std::size_t kDefaultQueueLimit = 1024;

  explicit AlertBroadcaster(std::size_t queue_limit = kDefaultQueueLimit);
  AlertBroadcaster(const AlertBroadcaster&) = delete;
  AlertBroadcaster& operator=(const AlertBroadcaster&) = delete;

  // A new client takes the alerts broadcast from now on.
  void Add(ClientId socket);
  void Remove(ClientId socket);
  // Clients that take alerts (dropped ones not counted).
  std::size_t count() const;

  // Queues `text` for every client; returns how many took it.
  int Broadcast(const std::string& text);
  // Moves into *ready (emptied first) the clients whose queue has filled
  // from empty, or that were dropped, since they last took: each once, in the
  // order it happened. A client with alerts left after a Take is not named
  // again until it has taken everything: its owner comes back for the rest.
  void TakeReady(std::vector<ClientId>* ready);
  // Appends the alerts queued for `socket` to *out, oldest first and whole,
  // as long as *out stays within `max_bytes` (the first one always goes).
  // False when the client was dropped (or is not known): its owner closes
  // it.
  bool Take(ClientId socket, std::string* out,
            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  // Alerts queued for `socket` (0 for a client not known).
  std::size_t queued(ClientId socket) const;
  // True when the client was dropped: its owner closes it.
  bool dropped(ClientId socket) const;

 private:
  struct Client {
    std::uint64_t next = 0;  // the sequence number of its next alert
    bool dropped = false;
    bool ready = false;  // named in ready_
  };

  const std::size_t queue_limit_;
  mutable traxcomm::platform::Mutex mutex_;
  // The last queue_limit_ alerts; the front one has sequence number first_,
  // and end_ is the number the next alert gets.
  std::deque<std::string> alerts_ TRAXCOMM_GUARDED_BY(mutex_);
  std::uint64_t first_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  std::uint64_t end_ TRAXCOMM_GUARDED_BY(mutex_) = 0;
  std::unordered_map<ClientId, Client> clients_ TRAXCOMM_GUARDED_BY(mutex_);
  std::vector<ClientId> ready_ TRAXCOMM_GUARDED_BY(mutex_);
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_ALERT_BROADCASTER_H_
