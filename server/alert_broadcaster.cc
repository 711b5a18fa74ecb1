#include "server/alert_broadcaster.h"

#include <algorithm>

#include "server/server_log.h"

namespace voltward {

namespace platform = traxcomm::platform;

void AlertBroadcaster::Add(platform::SocketId socket, platform::Interrupter* wake) {
  traxcomm::platform::MutexLock lock(&mutex_);
  clients_.push_back(Client{socket, wake, {}, false});
}

void AlertBroadcaster::Remove(platform::SocketId socket) {
  traxcomm::platform::MutexLock lock(&mutex_);
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [socket](const Client& client) { return client.socket == socket; }),
                 clients_.end());
}

std::size_t AlertBroadcaster::count() const {
  traxcomm::platform::MutexLock lock(&mutex_);
  return static_cast<std::size_t>(std::count_if(
      clients_.begin(), clients_.end(), [](const Client& client) { return !client.dropped; }));
}

int AlertBroadcaster::Broadcast(const std::string& text) {
  traxcomm::platform::MutexLock lock(&mutex_);
  int queued = 0;
  for (Client& client : clients_) {
    if (client.dropped) continue;
    if (client.queue.size() >= queue_limit_) {
      LogLine("alert client %lld: %zu alerts not taken, dropping it", client.socket.number(),
              client.queue.size());
      client.dropped = true;
      client.queue.clear();
      // Ends a send that the client's thread may be stuck in.
      platform::shutdownSocket(client.socket);
      continue;
    }
    client.queue.push_back(text);
    // The thread takes the whole queue when woken: one wake-up per batch.
    if (client.queue.size() == 1) client.wake->raise();
    ++queued;
  }
  return queued;
}

bool AlertBroadcaster::Take(platform::SocketId socket, std::string* out) {
  traxcomm::platform::MutexLock lock(&mutex_);
  for (Client& client : clients_) {
    if (client.socket != socket) continue;
    if (client.dropped) return false;
    for (const std::string& text : client.queue) out->append(text);
    client.queue.clear();
    return true;
  }
  return false;
}

}  // namespace voltward
