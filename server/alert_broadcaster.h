#ifndef TRAXCOMM_SERVER_ALERT_BROADCASTER_H_
#define TRAXCOMM_SERVER_ALERT_BROADCASTER_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace voltward {

// The connected alert clients, each with a bounded queue of alerts not yet
// sent to it.
//
// Broadcasting only queues: it never waits for a client. Each client's own
// thread takes what is queued for it (Take) and writes it, so a client that
// reads slowly holds up nobody but itself. A client whose queue is full has
// fallen too far behind: it is dropped, logged and shut down (not closed),
// so that its thread sees the connection end and removes it.
//
// The broadcaster never opens or closes a socket: a socket's owner adds it,
// removes it before closing it, and keeps it open until then. Thread-safe.
class AlertBroadcaster final {
 public:
  // Alerts queued for one client at most. Alerts come a few at a time, and
  // the connection itself holds many: a client this far behind no longer
  // reads.
  static constexpr std::size_t kDefaultQueueLimit = 1024;

  explicit AlertBroadcaster(std::size_t queue_limit = kDefaultQueueLimit)
      : queue_limit_(queue_limit) {}
  AlertBroadcaster(const AlertBroadcaster&) = delete;
  AlertBroadcaster& operator=(const AlertBroadcaster&) = delete;

  // `wake` (not owned; it must outlive the client's Remove) is raised
  // whenever alerts are queued for the client while its queue was empty.
  void Add(traxcomm::platform::SocketId socket, traxcomm::platform::Interrupter* wake);
  void Remove(traxcomm::platform::SocketId socket);
  // Clients that take alerts (dropped ones not counted).
  std::size_t count() const;

  // Queues `text` for every client; returns how many took it.
  int Broadcast(const std::string& text);
  // Moves everything queued for `socket` into *out, in order. False when
  // the client was dropped (or is not known): its thread should end.
  bool Take(traxcomm::platform::SocketId socket, std::string* out);

 private:
  struct Client {
    traxcomm::platform::SocketId socket;
    traxcomm::platform::Interrupter* wake;  // not owned
    std::deque<std::string> queue;
    bool dropped = false;
  };

  const std::size_t queue_limit_;
  mutable traxcomm::platform::Mutex mutex_;
  std::vector<Client> clients_ TRAXCOMM_GUARDED_BY(mutex_);
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_ALERT_BROADCASTER_H_
