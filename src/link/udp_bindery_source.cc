/*
 * Finds servers over UDP and keeps a table of them, one entry per server name and protocol. Start
 * opens a query socket and the announcement sockets, then starts the listener. Each round of
 * listen waits on them together and has drain pass what arrived to take, while sendQuery asks
 * through the same query socket. A decoded message reaches apply, which changes entries_ and
 * appends the resulting withdrawals, announcements and changes to a list of pending events. Stop
 * must end the listener before the sockets close.
 */
#include "link/udp_bindery_source.h"

#include <algorithm>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/text.h"
#include "platform/clock.h"
#include "transport/local_bindery.h"
#include "transport/socket_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

constexpr int kUdpServiceKind = 2;  // "VoltWardUdp", item 218

// The name is lower-cased and the protocol is not: "VW1" and "vw1" over TCP share the key
// "vw1|TCP". apply builds its search prefix the same way, so the two must change together.
std::string keyOf(const std::string& name, const std::string& protocol) {
  return lowerCased(name.c_str()) + "|" + protocol;
}

}  // namespace

UdpBinderySettings UdpBinderySettings::FromConfiguration(const Configuration* configuration) {
  UdpBinderySettings s;
  s.enabled = discovery_setting::yes(discovery_setting::text(configuration, "UdpDiscovery"), false);
  s.broadcast = discovery_setting::yes(discovery_setting::text(configuration, "Broadcast"), true);
  s.readTimings(configuration);
  // The lookup gives network byte order, while settings_.port is in host order. A result of 0
  // leaves the port already in s.
  std::uint16_t port = platform::fromNetworkOrder16(SocketChannel::lookupPort(kUdpServiceKind));
  if (port != 0) s.port = port;
  std::string servers = discovery_setting::text(configuration, "Servers");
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
    : BinderySource("udp bindery", settings, list), settings_(settings) {}

// The listener uses this class's sockets, which are already destroyed when the base destructor
// runs, so it has to end here.
UdpBinderySource::~UdpBinderySource() { Stop(); }

int UdpBinderySource::Start() {
  if (listenerRunning()) return codes::kOk;
  int r = queries_.open(nullptr, 0, false);
  if (r != 0) return r;
  std::vector<std::string> addresses = platform::broadcastAddresses(false);
  addresses.push_back("255.255.255.255");
  listening_.clear();  // a source started again hears on what is there now
  for (const std::string& address : addresses) {
    // One place is kept for queries_, which listen waits on too; more sockets would overrun its
    // ready array.
    if (announcements_.size() + 1 >= platform::kMaxWaitSockets) break;
    auto socket = std::make_unique<platform::DatagramSocket>();
    // An address that cannot be bound only costs its announcements.
    if (socket->open(address.c_str(), settings_.port, true) != 0) continue;
    announcements_.push_back(std::move(socket));
    listening_.push_back(address);
  }
  r = startListener();
  // Undoes the opening, so that a later Start does not append to leftover sockets.
  if (r != codes::kOk) {
    queries_.close();
    announcements_.clear();
    listening_.clear();
  }
  return r;
}

void UdpBinderySource::Stop() {
  stopListener();
  queries_.close();
  announcements_.clear();
}

platform::WaitResult UdpBinderySource::listen(int timeoutMs) {
  // ready[i] belongs to sockets[i], with the query socket at index 0. The plain pointers hold
  // because announcements_ changes only while no listener runs.
  std::vector<platform::DatagramSocket*> sockets = {&queries_};
  for (auto& socket : announcements_) sockets.push_back(socket.get());
  bool ready[platform::kMaxWaitSockets] = {};
  platform::WaitResult result =
      platform::waitDatagrams(sockets.data(), sockets.size(), ready, timeoutMs, interrupter());
  if (result == platform::WaitResult::kInterrupted || result == platform::WaitResult::kFailed) {
    return result;
  }
  std::int64_t now = platform::monotonicMilliseconds();
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (ready[i]) drain(sockets[i], now);
  }
  return result;
}

void UdpBinderySource::sendQuery(const std::string& text) {
  std::vector<std::string> targets = settings_.servers;
  if (settings_.broadcast) {
    for (const std::string& b : platform::broadcastAddresses(false)) targets.push_back(b);
  }
  // Send results are not looked at, so one target that fails does not keep the rest from being
  // asked.
  for (const std::string& target : targets) {
    queries_.sendTo(target.c_str(), settings_.port, text.data(), text.size());
  }
}

void UdpBinderySource::drain(platform::DatagramSocket* socket, std::int64_t nowMs) {
  // The spare byte lets a datagram over the limit show up as a size above kMaxDatagram.
  char buffer[platform::kMaxDatagram + 1];
  // The batch limit keeps one busy socket from holding up the others; what remains waits for the
  // next round.
  for (int i = 0; i < kDrainBatch; ++i) {
    std::size_t size = 0;
    std::string from;
    std::uint16_t fromPort = 0;
    bool truncated = false;
    if (socket->receive(buffer, sizeof buffer, &size, &from, &fromPort, &truncated) != 0) return;
    if (truncated || size > platform::kMaxDatagram) size = 0;  // decodes as kSize
    // A server on this computer answers from loopback.
    take(buffer, size, {from, platform::isLoopbackIpv4(from.c_str())}, nowMs);
  }
}

void UdpBinderySource::apply(const DiscoveryMessage& message, const Sender& sender,
                             std::int64_t nowMs, std::vector<Pending>* out) {
  const std::string& from = sender.address;
  switch (message.type) {
    case DiscoveryType::kQuery:
      return;  // for servers
    case DiscoveryType::kAnswer:
      if (!answersRecentQuery(message.serial)) {
        ++counters_.dropped[kUnsolicited];
        return;
      }
      break;
    default:
      break;
  }
  if (message.type == DiscoveryType::kStop) {
    // Only the protocols the message lists are withdrawn; the server's other entries stay.
    for (const DiscoveryTransport& t : message.transports) {
      auto it = entries_.find(keyOf(message.name, t.protocol));
      if (it == entries_.end()) continue;
      // The event is filled before the erase, which ends the life of it->second.
      out->push_back({codes::kServerWithdrawn, it->second});
      entries_.erase(it);
    }
    return;
  }
  if (message.type == DiscoveryType::kChange) {
    // The transports a change leaves out are withdrawn.
    std::string prefix = lowerCased(message.name.c_str()) + "|";
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The "|" ending the prefix keeps "vw1" from matching "vw10|TCP". If vw1 is held over TCP
      // and SPX and the change lists only TCP, the SPX entry goes, and TCP is handled by the loop
      // below.
      bool named = it->first.compare(0, prefix.size(), prefix) == 0;
      bool kept = std::any_of(
          message.transports.begin(), message.transports.end(),
          [&](const DiscoveryTransport& t) { return t.protocol == it->second.protocol; });
      if (named && !kept) {
        out->push_back({codes::kServerWithdrawn, it->second});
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
      // A TCP address needs a numeric IPv4 host and a request port other than 0. A refusal skips
      // this transport alone.
      if (!parseTcpEndpoint(address.c_str(), &endpoint) || endpoint.requestPort == 0 ||
          !platform::isIpv4Text(endpoint.host.c_str())) {
        ++counters_.dropped[kUnusable];
        continue;
      }
    }
    std::string key = keyOf(message.name, t.protocol);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // Room is asked for new entries only, so a held one is still refreshed when there is none.
      if (!roomFor(from)) continue;
      Held held;
      held.name = message.name;
      held.protocol = t.protocol;
      held.address = address;
      // The access test of a name that the network gave: a server on this
      // computer answers from loopback, any other is tested by its share.
      held.granted = hostGrantsAccess(sender.thisComputer ? "localhost" : message.name.c_str());
      held.seenMs = nowMs;
      held.sender = from;
      entries_[key] = held;
      out->push_back({codes::kServerAnnounced, held});
    } else {
      // A repeat renews the time; it raises an event only when the address differs.
      it->second.seenMs = nowMs;
      if (it->second.address != address) {
        it->second.address = address;
        out->push_back({codes::kServerAnnouncedChange, it->second});
      }
    }
  }
}

}  // namespace traxcomm
