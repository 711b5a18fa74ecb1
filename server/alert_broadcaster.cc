/*
 * Fans alert texts out to many clients from one shared deque, in which each client holds only the
 * sequence number of its next alert. Broadcast appends a text and names in ready_ the clients that
 * need attention; the owner collects those names with TakeReady, then calls Take for each to copy
 * texts out and advance its position. A dropped client stays in the map until Remove. One mutex
 * guards all of this state.
 */
#include "server/alert_broadcaster.h"

#include <algorithm>

#include "server/server_log.h"

namespace voltward {

namespace platform = traxcomm::platform;

// A limit of 0 becomes 1; otherwise Broadcast would drop even a client with nothing waiting.
AlertBroadcaster::AlertBroadcaster(std::size_t queue_limit)
    : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

void AlertBroadcaster::Add(ClientId socket) {
  traxcomm::platform::MutexLock lock(&mutex_);
  Client client;
  client.next = end_;
  clients_[socket] = client;
}

void AlertBroadcaster::Remove(ClientId socket) {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto it = clients_.find(socket);
  if (it == clients_.end()) return;
  // A set ready flag means the id is in ready_, so find cannot return end(), which erase must not
  // be given.
  if (it->second.ready) ready_.erase(std::find(ready_.begin(), ready_.end(), socket));
  clients_.erase(it);
}

std::size_t AlertBroadcaster::count() const {
  traxcomm::platform::MutexLock lock(&mutex_);
  return static_cast<std::size_t>(std::count_if(
      clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.second.dropped; }));
}

int AlertBroadcaster::Broadcast(const std::string& text) {
  traxcomm::platform::MutexLock lock(&mutex_);
  int queued = 0;
  for (auto& entry : clients_) {
    Client& client = entry.second;
    if (client.dropped) continue;
    const std::uint64_t waiting = end_ - client.next;
    // With a limit of 2, a client at 0 when end_ is 2 is dropped; one at 1 stays, and the trim
    // below moves first_ to 1, still within its reach.
    if (waiting >= queue_limit_) {
      LogLine("alert client %lld: %llu alerts not taken, dropping it", entry.first,
              static_cast<unsigned long long>(waiting));
      client.dropped = true;
    } else {
      ++queued;
      // Its owner has yet to finish the earlier alerts, so naming it again is needless.
      if (waiting > 0) continue;
    }
    // The queue has just filled from empty, or the client has to go.
    if (!client.ready) {
      client.ready = true;
      ready_.push_back(entry.first);
    }
  }
  alerts_.push_back(text);
  ++end_;
  // A client still served is at most queue_limit_ behind, so older alerts
  // are nobody's any more.
  if (alerts_.size() > queue_limit_) {
    alerts_.pop_front();
    ++first_;
  }
  return queued;
}

void AlertBroadcaster::TakeReady(std::vector<ClientId>* ready) {
  ready->clear();
  traxcomm::platform::MutexLock lock(&mutex_);
  ready->swap(ready_);
  for (ClientId socket : *ready) {
    auto it = clients_.find(socket);
    if (it != clients_.end()) it->second.ready = false;
  }
}

bool AlertBroadcaster::Take(ClientId socket, std::string* out, std::size_t max_bytes) {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto it = clients_.find(socket);
  // Must precede the indexing below: a dropped client's next may lie before first_, and the
  // unsigned subtraction would wrap.
  if (it == clients_.end() || it->second.dropped) return false;
  Client& client = it->second;
  bool first = true;
  for (; client.next < end_; ++client.next) {
    const std::string& text = alerts_[static_cast<std::size_t>(client.next - first_)];
    // Text already in *out counts too. From empty with max_bytes 10, texts of 6 and 5 bytes yield
    // only the first; next stays on the second.
    if (!first && out->size() + text.size() > max_bytes) break;
    out->append(text);
    first = false;
  }
  return true;
}

std::size_t AlertBroadcaster::queued(ClientId socket) const {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto it = clients_.find(socket);
  return it == clients_.end() ? 0 : static_cast<std::size_t>(end_ - it->second.next);
}

bool AlertBroadcaster::dropped(ClientId socket) const {
  traxcomm::platform::MutexLock lock(&mutex_);
  auto it = clients_.find(socket);
  return it != clients_.end() && it->second.dropped;
}

}  // namespace voltward
