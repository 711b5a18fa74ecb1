#include "server/alert_broadcaster.h"

#include <algorithm>

#include "server/server_log.h"

namespace voltward {

namespace platform = traxcomm::platform;

void AlertBroadcaster::Add(platform::SocketId socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.push_back(socket);
}

void AlertBroadcaster::Remove(platform::SocketId socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), socket), clients_.end());
}

std::size_t AlertBroadcaster::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

int AlertBroadcaster::Broadcast(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int sent = 0;
  for (platform::SocketId socket : clients_) {
    if (platform::sendAll(socket, text.data(), text.size()) == platform::kSocketOk) {
      ++sent;
    } else {
      LogLine("alert client %d: send failed, dropping it", socket);
      platform::shutdownSocket(socket);
    }
  }
  return sent;
}

}  // namespace voltward
