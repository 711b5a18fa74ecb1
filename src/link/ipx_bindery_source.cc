#include "link/ipx_bindery_source.h"

#include <traxcomm/event_record.h>

#include <algorithm>
#include <cstring>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/text.h"
#include "core/thread.h"
#include "link/entry_handles.h"
#include "platform/clock.h"
#include "platform/ipx.h"
#include "transport/address_list.h"
#include "transport/server_entry.h"
#include "transport/socket_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

constexpr int kAnnounced = codes::kServerAnnounced;
constexpr int kWithdrawn = codes::kServerWithdrawn;
constexpr int kChanged = codes::kServerAnnouncedChange;
constexpr const char kSection[] = "Discovery";
constexpr int kDrainBatch = 64;
constexpr std::size_t kRecentQueries = 4;

std::string configured(const Configuration* configuration, const char* key) {
  char value[kConfigValueSize] = {};
  if (configuration == nullptr || configuration->getValue(kSection, key, value) != 0) return "";
  return value;
}

bool yes(const std::string& text) {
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

}  // namespace

IpxBinderySettings IpxBinderySettings::FromConfiguration(const Configuration* configuration) {
  IpxBinderySettings s;
  s.enabled = yes(configured(configuration, "IpxDiscovery"));
  s.queryIntervalMs =
      milliseconds(configured(configuration, "QueryIntervalMs"), 100, 3600000, s.queryIntervalMs);
  s.answerWaitMs =
      milliseconds(configured(configuration, "AnswerWaitMs"), 0, 10000, s.answerWaitMs);
  std::uint16_t number = platform::fromNetworkOrder16(SocketChannel::lookupPort(kIpxKind));
  if (number != 0) s.socketNumber = number;
  return s;
}

IpxBinderySource::IpxBinderySource(const IpxBinderySettings& settings, AttributeObject* list)
    : settings_(settings), list_(list), published_(new AddressList()) {}

IpxBinderySource::~IpxBinderySource() {
  Stop();
  published_->clearAndDestroy();
  delete published_;
  published_ = nullptr;
}

int IpxBinderySource::Start() {
  if (thread_ != nullptr) return codes::kOk;
  int r = platform::createSocket(platform::kFamilyIpx, platform::kTypeDatagram,
                                 platform::kProtocolIpx, &socket_);
  if (r != 0) return r;
  platform::SocketAddress any;
  any.family = platform::kFamilyIpx;
  if (platform::bindSocket(socket_, any, 14) != 0 ||
      platform::boundAddress(socket_, &address_) != 0 || platform::localIpxAddress(&local_) != 0) {
    platform::closeSocket(socket_);
    socket_ = platform::kNoSocket;
    return codes::kSocketBindFailed;
  }
  stop_ = false;
  thread_ = platform::startThread(ThreadRunner::kStackBytes, &IpxBinderySource::runEntry, this);
  if (thread_ == nullptr) {
    platform::closeSocket(socket_);
    socket_ = platform::kNoSocket;
    return codes::kThreadNotStarted;
  }
  // The answers to the first query have a moment to come in before anyone
  // reads the list (not in first(): the list's lock is held there).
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

void IpxBinderySource::Stop() {
  {
    platform::MutexLock hold(&mutex_);
    stop_ = true;
  }
  stopped_.SignalAll();
  interrupter_.raise();
  platform::ThreadHandle* thread = thread_;
  thread_ = nullptr;
  platform::joinThread(thread);
  if (socket_ != platform::kNoSocket) platform::closeSocket(socket_);
  socket_ = platform::kNoSocket;
}

void IpxBinderySource::runEntry(void* self) {
  platform::setCurrentThreadName("ipx bindery");
  static_cast<IpxBinderySource*>(self)->run();
}

void IpxBinderySource::run() {
  std::int64_t nextQuery = platform::monotonicMilliseconds();
  while (!stop_) {
    std::int64_t now = platform::monotonicMilliseconds();
    if (now >= nextQuery) {
      sendQuery();
      nextQuery = now + settings_.queryIntervalMs;
    }
    std::vector<Pending> events;
    {
      platform::MutexLock hold(&mutex_);
      expire(now, &events);
    }
    deliver(events);
    int wait = static_cast<int>(std::min<std::int64_t>(nextQuery - now, 1000));
    platform::WaitResult result = platform::waitReadable(socket_, std::max(wait, 0), &interrupter_);
    if (result == platform::WaitResult::kInterrupted) break;
    if (result == platform::WaitResult::kFailed) {
      platform::sleepMilliseconds(100);
      continue;
    }
    if (result == platform::WaitResult::kReady) drain(platform::monotonicMilliseconds());
  }
}

void IpxBinderySource::sendQuery() {
  DiscoveryMessage query;
  query.type = DiscoveryType::kQuery;
  query.serial = ++serial_;
  recentSerials_.push_back(query.serial);
  if (recentSerials_.size() > kRecentQueries) recentSerials_.erase(recentSerials_.begin());
  std::string text = encodeDiscovery(query);
  // Every node of this network.
  platform::SocketAddress all = local_;
  std::memset(all.data + 4, 0xff, 6);
  platform::setIpxSocketNumber(&all, settings_.socketNumber);
  platform::sendIpxDatagram(socket_, all, text.data(), text.size());
}

void IpxBinderySource::drain(std::int64_t nowMs) {
  char buffer[kDiscoveryMaxDatagram + 1];
  for (int i = 0; i < kDrainBatch; ++i) {
    std::size_t size = 0;
    platform::SocketAddress from;
    bool truncated = false;
    if (platform::receiveIpxDatagram(socket_, buffer, sizeof buffer, &size, &from, &truncated) !=
        0) {
      return;
    }
    if (nowMs - windowStartMs_ >= 1000) {
      windowStartMs_ = nowMs;
      windowCount_ = 0;
    }
    if (truncated || size > kDiscoveryMaxDatagram) size = 0;  // decodes as kSize
    std::vector<Pending> events;
    {
      platform::MutexLock hold(&mutex_);
      ++counters_.received;
      DiscoveryMessage message;
      if (++windowCount_ > IpxBinderySettings::kMaxPerSecond) {
        ++counters_.dropped[kFlood];
      } else if (decodeDiscovery(buffer, size, &message) != DiscoveryFault::kNone) {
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

void IpxBinderySource::apply(const DiscoveryMessage& message, const platform::SocketAddress& from,
                             std::int64_t nowMs, std::vector<Pending>* out) {
  if (message.type != DiscoveryType::kAnswer ||
      std::find(recentSerials_.begin(), recentSerials_.end(), message.serial) ==
          recentSerials_.end()) {
    ++counters_.dropped[kUnsolicited];
    return;
  }
  const std::string sender = platform::ipxAddressText(from);
  std::string address;
  for (const DiscoveryTransport& t : message.transports) {
    if (t.protocol == "SPX") address = t.address == "*" ? sender : t.address;
  }
  platform::SocketAddress parsed;
  if (address.empty() || !platform::parseIpxAddressText(address.c_str(), &parsed)) {
    ++counters_.dropped[kUnusable];
    return;
  }
  address = platform::ipxAddressText(parsed);  // lower case
  const std::string key = lowerCased(message.name.c_str());
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.seenMs = nowMs;
    if (it->second.address != address) {
      it->second.address = address;
      it->second.sender = sender;
      out->push_back({kChanged, it->second});
    }
    return;
  }
  std::size_t ofSender = 0;
  for (const auto& item : entries_) ofSender += item.second.sender == sender;
  if (entries_.size() >= IpxBinderySettings::kMaxEntries ||
      ofSender >= IpxBinderySettings::kMaxPerSender) {
    ++counters_.dropped[kFull];
    return;
  }
  Held held;
  held.name = message.name;
  held.address = address;
  held.sender = sender;
  held.seenMs = nowMs;
  // The access test of a name that the network gave: an answer from this
  // node is this computer's, any other is tested by its share.
  const bool thisNode = std::memcmp(from.data, local_.data, 10) == 0;
  held.granted = hostGrantsAccess(thisNode ? "localhost" : message.name.c_str());
  entries_[key] = held;
  out->push_back({kAnnounced, held});
}

void IpxBinderySource::expire(std::int64_t nowMs, std::vector<Pending>* out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (nowMs - it->second.seenMs > settings_.expiryMs()) {
      out->push_back({kWithdrawn, it->second});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

ServerEntry* IpxBinderySource::makeEntry(const Held& held) {
  auto* entry = new ServerEntry(held.name.c_str());
  entry->setAddress(held.address.c_str());
  entry->setProtocol("SPX");
  entry->setAccess(held.granted ? "grant" : "deny");
  return entry;
}

void IpxBinderySource::deliver(const std::vector<Pending>& events) {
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

AddressList* IpxBinderySource::first() {
  platform::MutexLock hold(&mutex_);
  published_->clearAndDestroy();
  for (const auto& item : entries_) published_->append(makeEntry(item.second));
  return published_->count() > 0 ? published_ : nullptr;
}

IpxBinderySource::Counters IpxBinderySource::counters() const {
  platform::MutexLock hold(&mutex_);
  return counters_;
}

std::size_t IpxBinderySource::entryCount() const {
  platform::MutexLock hold(&mutex_);
  return entries_.size();
}

}  // namespace traxcomm
