/*
 * Finds servers by broadcasting queries over IPX and turning the answers into held entries and
 * pending change notices. Start binds a socket before it starts the listener; listen waits on that
 * socket and drains it, and apply judges each decoded message. The entry map, the drop counters
 * and the listener come from the base class.
 */
#include "link/ipx_bindery_source.h"

#include <cstring>

#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/ipx.h"
#include "transport/socket_channel.h"
#include "traxcomm/codes.h"

namespace traxcomm {

IpxBinderySettings IpxBinderySettings::FromConfiguration(const Configuration* configuration) {
  IpxBinderySettings s;
  s.enabled = discovery_setting::yes(discovery_setting::text(configuration, "IpxDiscovery"), false);
  s.readTimings(configuration);
  // The lookup gives the port in network byte order; a result of 0 leaves the default, 26549, in
  // place.
  std::uint16_t number = platform::fromNetworkOrder16(SocketChannel::lookupPort(kIpxKind));
  if (number != 0) s.socketNumber = number;
  return s;
}

IpxBinderySource::IpxBinderySource(const IpxBinderySettings& settings, AttributeObject* list)
    : BinderySource("ipx bindery", settings, list), settings_(settings) {}

IpxBinderySource::~IpxBinderySource() { Stop(); }

int IpxBinderySource::Start() {
  if (listenerRunning()) return codes::kOk;
  int r = platform::createSocket(platform::kFamilyIpx, platform::kTypeDatagram,
                                 platform::kProtocolIpx, &socket_);
  if (r != 0) return r;
  platform::SocketAddress any;
  any.family = platform::kFamilyIpx;
  if (platform::bindSocket(socket_, any, 14) != 0 ||
      platform::boundAddress(socket_, &address_) != 0 || platform::localIpxAddress(&local_) != 0) {
    // Resetting the id after the close keeps a later Stop from closing the same socket again.
    platform::closeSocket(socket_);
    socket_ = platform::kNoSocket;
    return codes::kSocketBindFailed;
  }
  r = startListener();
  if (r != codes::kOk) {
    platform::closeSocket(socket_);
    socket_ = platform::kNoSocket;
  }
  return r;
}

void IpxBinderySource::Stop() {
  // The listener ends first, because listen waits on and reads from the socket that is closed
  // next.
  stopListener();
  if (socket_ != platform::kNoSocket) platform::closeSocket(socket_);
  socket_ = platform::kNoSocket;
}

platform::WaitResult IpxBinderySource::listen(int timeoutMs) {
  platform::WaitResult result = platform::waitReadable(socket_, timeoutMs, interrupter());
  if (result == platform::WaitResult::kReady) drain(platform::monotonicMilliseconds());
  return result;
}

void IpxBinderySource::sendQuery(const std::string& text) {
  // Every node of this network.
  platform::SocketAddress all = local_;
  // Bytes 0 to 3 keep the local network number; bytes 4 to 9, the node, become all ones, the IPX
  // broadcast node.
  std::memset(all.data + 4, 0xff, 6);
  platform::setIpxSocketNumber(&all, settings_.socketNumber);
  platform::sendIpxDatagram(socket_, all, text.data(), text.size());
}

// Reads until a receive fails or the batch is used up. The sender counts as this computer when the
// first ten address bytes, network and node, match; the socket number after them is left out,
// since another program here has a different one.
void IpxBinderySource::drain(std::int64_t nowMs) {
  // The spare byte lets a datagram one byte over the limit show up as too large.
  char buffer[kDiscoveryMaxDatagram + 1];
  for (int i = 0; i < kDrainBatch; ++i) {
    std::size_t size = 0;
    platform::SocketAddress from;
    bool truncated = false;
    if (platform::receiveIpxDatagram(socket_, buffer, sizeof buffer, &size, &from, &truncated) !=
        0) {
      return;
    }
    if (truncated || size > kDiscoveryMaxDatagram) size = 0;  // decodes as kSize
    // An answer from this node is this computer's.
    take(buffer, size,
         {platform::ipxAddressText(from), std::memcmp(from.data, local_.data, 10) == 0}, nowMs);
  }
}

void IpxBinderySource::apply(const DiscoveryMessage& message, const Sender& from,
                             std::int64_t nowMs, std::vector<Pending>* out) {
  if (message.type != DiscoveryType::kAnswer || !answersRecentQuery(message.serial)) {
    ++counters_.dropped[kUnsolicited];
    return;
  }
  const std::string& sender = from.address;
  std::string address;
  for (const DiscoveryTransport& t : message.transports) {
    // "*" stands for the address the answer came from. If several SPX transports are listed, the
    // last one wins.
    if (t.protocol == "SPX") address = t.address == "*" ? sender : t.address;
  }
  platform::SocketAddress parsed;
  if (address.empty() || !platform::parseIpxAddressText(address.c_str(), &parsed)) {
    ++counters_.dropped[kUnusable];
    return;
  }
  // Writing the parsed address back in one form keeps a mere difference in spelling from counting
  // as a change below.
  address = platform::ipxAddressText(parsed);  // lower case
  const std::string key = lowerCased(message.name.c_str());
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Refreshed even when the address is the same, since this time is what keeps the entry from
    // expiring.
    it->second.seenMs = nowMs;
    if (it->second.address != address) {
      it->second.address = address;
      it->second.sender = sender;
      out->push_back({codes::kServerAnnouncedChange, it->second});
    }
    return;
  }
  // Asked for new names only, so a server already held is still refreshed when there is no room
  // for more.
  if (!roomFor(sender)) return;
  Held held;
  held.name = message.name;
  held.protocol = "SPX";
  held.address = address;
  held.sender = sender;
  held.seenMs = nowMs;
  // The access test of a name that the network gave: an answer from this
  // node is this computer's, any other is tested by its share.
  held.granted = hostGrantsAccess(from.thisComputer ? "localhost" : message.name.c_str());
  entries_[key] = held;
  out->push_back({codes::kServerAnnounced, held});
}

}  // namespace traxcomm
