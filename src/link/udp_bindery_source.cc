#include "link/udp_bindery_source.h"

#include <traxcomm/event_record.h>

#include <algorithm>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/text.h"
#include "core/thread.h"
#include "link/entry_handles.h"
#include "platform/clock.h"
#include "transport/address_list.h"
#include "transport/local_bindery.h"
#include "transport/server_entry.h"
#include "transport/socket_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

constexpr int kAnnounced = codes::kServerAnnounced;
constexpr int kWithdrawn = codes::kServerWithdrawn;
constexpr int kChanged = codes::kServerAnnouncedChange;
constexpr const char kSection[] = "Discovery";
constexpr int kUdpServiceKind = 2;  // "VoltWardUdp", item 218
// Datagrams read at one wake-up before the thread looks at its clock again.
constexpr int kDrainBatch = 64;
// Answers are taken for the last few queries only.
constexpr std::size_t kRecentQueries = 4;

std::string configured(const Configuration* configuration, const char* key) {
  char value[kConfigValueSize] = {};
  if (configuration == nullptr || configuration->getValue(kSection, key, value) != 0) return "";
  return value;
}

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

std::string keyOf(const std::string& name, const std::string& protocol) {
  return lowerCased(name.c_str()) + "|" + protocol;
}

}  // namespace

UdpBinderySettings UdpBinderySettings::FromConfiguration(const Configuration* configuration) {
  UdpBinderySettings s;
  s.enabled = yes(configured(configuration, "UdpDiscovery"), false);
  s.broadcast = yes(configured(configuration, "Broadcast"), true);
  s.queryIntervalMs =
      milliseconds(configured(configuration, "QueryIntervalMs"), 100, 3600000, s.queryIntervalMs);
  s.answerWaitMs =
      milliseconds(configured(configuration, "AnswerWaitMs"), 0, 10000, s.answerWaitMs);
  std::uint16_t port = platform::fromNetworkOrder16(SocketChannel::lookupPort(kUdpServiceKind));
  if (port != 0) s.port = port;
  std::string servers = configured(configuration, "Servers");
  std::string word;
  for (std::size_t i = 0; i <= servers.size(); ++i) {
    char c = i < servers.size() ? servers[i] : ' ';
    if (c == ' ' || c == ',' || c == '\t') {
      std::string dotted;
      if (!word.empty() && platform::resolveIpv4(word.c_str(), &dotted) == 0) {
        s.servers.push_back(dotted);
      }
      word.clear();
    } else {
      word += c;
    }
  }
  return s;
}

UdpBinderySource::UdpBinderySource(const UdpBinderySettings& settings, AttributeObject* list)
    : settings_(settings), list_(list), published_(new AddressList()) {}

UdpBinderySource::~UdpBinderySource() {
  Stop();
  published_->clearAndDestroy();
  delete published_;
  published_ = nullptr;
}

int UdpBinderySource::Start() {
  if (thread_ != nullptr) return codes::kOk;
  int r = queries_.open(nullptr, 0, false);
  if (r != 0) return r;
  std::vector<std::string> addresses = platform::broadcastAddresses(false);
  addresses.push_back("255.255.255.255");
  for (const std::string& address : addresses) {
    if (announcements_.size() + 1 >= platform::kMaxWaitSockets) break;
    auto socket = std::make_unique<platform::DatagramSocket>();
    // An address that cannot be bound only costs its announcements.
    if (socket->open(address.c_str(), settings_.port, true) != 0) continue;
    announcements_.push_back(std::move(socket));
    listening_.push_back(address);
  }
  thread_ = platform::startThread(ThreadRunner::kStackBytes, &UdpBinderySource::runEntry, this);
  if (thread_ == nullptr) {
    queries_.close();
    announcements_.clear();
    listening_.clear();
    return codes::kThreadNotStarted;
  }
  // The answers to the first query have a moment to come in before anyone
  // reads the list. (Not in first(): the list's lock is held there, and the
  // listener needs it to deliver what it hears.)
  const std::int64_t until = platform::monotonicMilliseconds() + settings_.answerWaitMs;
  platform::MutexLock hold(&mutex_);
  for (;;) {
    if (stop_.load()) break;
    std::int64_t left = until - platform::monotonicMilliseconds();
    if (left <= 0) break;
    stopped_.WaitFor(&mutex_, left);
  }
  return codes::kOk;
}

void UdpBinderySource::Stop() {
  {
    platform::MutexLock hold(&mutex_);
    stop_ = true;
  }
  stopped_.SignalAll();
  interrupter_.raise();
  platform::ThreadHandle* thread = thread_;
  thread_ = nullptr;
  platform::joinThread(thread);
  queries_.close();
  announcements_.clear();
}

void UdpBinderySource::runEntry(void* self) {
  platform::setCurrentThreadName("udp bindery");
  static_cast<UdpBinderySource*>(self)->run();
}

void UdpBinderySource::run() {
  std::int64_t nextQuery = platform::monotonicMilliseconds();
  std::vector<platform::DatagramSocket*> sockets = {&queries_};
  for (auto& socket : announcements_) sockets.push_back(socket.get());
  while (!stop_) {
    std::int64_t now = platform::monotonicMilliseconds();
    if (now >= nextQuery) {
      sendQuery(now);
      nextQuery = now + settings_.queryIntervalMs;
    }
    std::vector<Pending> events;
    {
      platform::MutexLock hold(&mutex_);
      expire(now, &events);
    }
    deliver(events);
    // Waking at least once a second keeps expiry prompt.
    int wait = static_cast<int>(std::min<std::int64_t>(nextQuery - now, 1000));
    bool ready[platform::kMaxWaitSockets] = {};
    platform::WaitResult result = platform::waitDatagrams(sockets.data(), sockets.size(), ready,
                                                          std::max(wait, 0), &interrupter_);
    if (result == platform::WaitResult::kInterrupted) break;
    if (result == platform::WaitResult::kFailed) {
      platform::sleepMilliseconds(100);
      continue;
    }
    now = platform::monotonicMilliseconds();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (ready[i]) drain(sockets[i], now);
    }
  }
}

void UdpBinderySource::sendQuery(std::int64_t /*nowMs*/) {
  DiscoveryMessage query;
  query.type = DiscoveryType::kQuery;
  query.serial = ++serial_;
  recentSerials_.push_back(query.serial);
  if (recentSerials_.size() > kRecentQueries) recentSerials_.erase(recentSerials_.begin());
  std::string text = encodeDiscovery(query);
  std::vector<std::string> targets = settings_.servers;
  if (settings_.broadcast) {
    for (const std::string& b : platform::broadcastAddresses(false)) targets.push_back(b);
  }
  for (const std::string& target : targets) {
    queries_.sendTo(target.c_str(), settings_.port, text.data(), text.size());
  }
}

void UdpBinderySource::drain(platform::DatagramSocket* socket, std::int64_t nowMs) {
  char buffer[platform::kMaxDatagram + 1];
  for (int i = 0; i < kDrainBatch; ++i) {
    std::size_t size = 0;
    std::string from;
    std::uint16_t fromPort = 0;
    bool truncated = false;
    if (socket->receive(buffer, sizeof buffer, &size, &from, &fromPort, &truncated) != 0) return;
    if (nowMs - windowStartMs_ >= 1000) {
      windowStartMs_ = nowMs;
      windowCount_ = 0;
    }
    if (truncated || size > platform::kMaxDatagram) size = 0;  // decodes as kSize
    std::vector<Pending> events;
    {
      platform::MutexLock hold(&mutex_);
      ++counters_.received;
      DiscoveryMessage message;
      DiscoveryFault fault = DiscoveryFault::kNone;
      if (++windowCount_ > UdpBinderySettings::kMaxPerSecond) {
        ++counters_.dropped[kFlood];
      } else if ((fault = decodeDiscovery(buffer, size, &message)) != DiscoveryFault::kNone) {
        ++counters_.faults[static_cast<int>(fault)];
        ++counters_.dropped[kMalformed];
      } else {
        apply(message, from, nowMs, &events);
      }
    }
    // Delivered without the source's lock: the list takes its own lock and
    // then asks this source for its entries.
    deliver(events);
  }
}

void UdpBinderySource::apply(const DiscoveryMessage& message, const std::string& from,
                             std::int64_t nowMs, std::vector<Pending>* out) {
  switch (message.type) {
    case DiscoveryType::kQuery:
      return;  // for servers
    case DiscoveryType::kAnswer:
      if (std::find(recentSerials_.begin(), recentSerials_.end(), message.serial) ==
          recentSerials_.end()) {
        ++counters_.dropped[kUnsolicited];
        return;
      }
      break;
    default:
      break;
  }
  if (message.type == DiscoveryType::kStop) {
    for (const DiscoveryTransport& t : message.transports) {
      auto it = entries_.find(keyOf(message.name, t.protocol));
      if (it == entries_.end()) continue;
      out->push_back({kWithdrawn, it->second});
      entries_.erase(it);
    }
    return;
  }
  if (message.type == DiscoveryType::kChange) {
    // The transports a change leaves out are withdrawn.
    std::string prefix = lowerCased(message.name.c_str()) + "|";
    for (auto it = entries_.begin(); it != entries_.end();) {
      bool named = it->first.compare(0, prefix.size(), prefix) == 0;
      bool kept = std::any_of(
          message.transports.begin(), message.transports.end(),
          [&](const DiscoveryTransport& t) { return t.protocol == it->second.protocol; });
      if (named && !kept) {
        out->push_back({kWithdrawn, it->second});
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const DiscoveryTransport& t : message.transports) {
    std::string address = t.address;
    if (address.compare(0, 2, "*:") == 0 || address == "*") address.replace(0, 1, from);
    if (t.protocol == "TCP") {
      TcpEndpoint endpoint;
      if (!parseTcpEndpoint(address.c_str(), &endpoint) || endpoint.requestPort == 0 ||
          !platform::isIpv4Text(endpoint.host.c_str())) {
        ++counters_.dropped[kUnusable];
        continue;
      }
    }
    std::string key = keyOf(message.name, t.protocol);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      std::size_t ofSender = 0;
      for (const auto& item : entries_) ofSender += item.second.sender == from;
      if (entries_.size() >= UdpBinderySettings::kMaxEntries ||
          ofSender >= UdpBinderySettings::kMaxPerSender) {
        ++counters_.dropped[kFull];
        continue;
      }
      Held held;
      held.name = message.name;
      held.protocol = t.protocol;
      held.address = address;
      // The access test of a name that the network gave: a server on this
      // computer answers from loopback, any other is tested by its share.
      held.granted = hostGrantsAccess(
          platform::isLoopbackIpv4(from.c_str()) ? "localhost" : message.name.c_str());
      held.seenMs = nowMs;
      held.sender = from;
      entries_[key] = held;
      out->push_back({kAnnounced, held});
    } else {
      it->second.seenMs = nowMs;
      if (it->second.address != address) {
        it->second.address = address;
        out->push_back({kChanged, it->second});
      }
    }
  }
}

void UdpBinderySource::expire(std::int64_t nowMs, std::vector<Pending>* out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (nowMs - it->second.seenMs > settings_.expiryMs()) {
      out->push_back({kWithdrawn, it->second});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

ServerEntry* UdpBinderySource::makeEntry(const Held& held) {
  auto* entry = new ServerEntry(held.name.c_str());
  entry->setAddress(held.address.c_str());
  entry->setProtocol(held.protocol.c_str());
  entry->setAccess(held.granted ? "grant" : "deny");
  return entry;
}

void UdpBinderySource::deliver(const std::vector<Pending>& events) {
  if (list_ == nullptr) return;
  for (const Pending& p : events) {
    ServerEntry* entry = makeEntry(p.entry);
    {
      ScopedEntryHandle handle(*entry);
      EventRecord event(p.code, handle.text().c_str());
      list_->Update(&event);
    }
    delete entry;
  }
}

AddressList* UdpBinderySource::first() {
  platform::MutexLock hold(&mutex_);
  published_->clearAndDestroy();
  // One entry per name, of the protocol the list prefers.
  for (const auto& item : entries_) ServerList::AddPreferred(published_, makeEntry(item.second));
  return published_->count() > 0 ? published_ : nullptr;
}

UdpBinderySource::Counters UdpBinderySource::counters() const {
  platform::MutexLock hold(&mutex_);
  return counters_;
}

std::size_t UdpBinderySource::entryCount() const {
  platform::MutexLock hold(&mutex_);
  return entries_.size();
}

}  // namespace traxcomm
