#ifndef TRAXCOMM_SERVER_ALERT_BROADCASTER_H_
#define TRAXCOMM_SERVER_ALERT_BROADCASTER_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace voltward {

// The connected alert clients, and the sending of one alert to all of them.
//
// The broadcaster never opens or closes a socket: a socket's owner adds it,
// removes it before closing it, and keeps it open until then. A client
// whose send fails is shut down (not closed), so that its owner sees the
// connection end and removes it. Thread-safe.
class AlertBroadcaster final {
 public:
  AlertBroadcaster() = default;
  AlertBroadcaster(const AlertBroadcaster&) = delete;
  AlertBroadcaster& operator=(const AlertBroadcaster&) = delete;

  void Add(traxcomm::platform::SocketId socket);
  void Remove(traxcomm::platform::SocketId socket);
  std::size_t count() const;

  // Sends `text` to every client as one write each; returns how many took
  // it.
  int Broadcast(const std::string& text);

 private:
  mutable std::mutex mutex_;
  std::vector<traxcomm::platform::SocketId> clients_;  // not owned
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_ALERT_BROADCASTER_H_
