#ifndef TRAXCOMM_LINK_IPX_BINDERY_SOURCE_H_
#define TRAXCOMM_LINK_IPX_BINDERY_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/bindery_source.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"

namespace traxcomm {

class Configuration;

// How the IPX bindery runs (section [Discovery] of VOLTWARD.INI, see
// docs/discovery.md; the socket number is the service "VoltWardIpx", else
// item 221).
struct IpxBinderySettings : BinderySettings {
  bool enabled = false;
  std::uint16_t socketNumber = 26549;
  static IpxBinderySettings FromConfiguration(const Configuration* configuration);
};

// Discovery source D: the servers on the IPX network (the nodes that share
// this machine's SPX directory) that answer the client's queries on the IPX
// bindery, as "SPX" entries whose address is the server's IPX address.
//
// The listener broadcasts a query at the start and every queryIntervalMs
// from a dynamic socket number of its own and takes the answers there.
// Servers make no announcements on IPX: an entry is added when its server
// first answers (7045), changed when its address changes (7047) and dropped
// when it has not answered for expiryMs (7046) (see BinderySource).
//
// Every datagram is untrusted: one that does not decode, an answer to no
// recent query, a transport that is not SPX with an IPX address, or one
// beyond kMaxPerSecond is counted and dropped; the entries are bounded.
class IpxBinderySource final : public BinderySource {
 public:
  // `list` receives the changes (not owned; it owns this source).
  IpxBinderySource(const IpxBinderySettings& settings, AttributeObject* list);
  ~IpxBinderySource() override;

  // Opens the socket, starts the listener and waits answerWaitMs for the
  // first answers: 0, or the socket layer's code (117 without IPX, 127),
  // with nothing running.
  int Start();
  void Stop();

  // Where answers come back to (tests).
  platform::SocketAddress address() const { return address_; }

 private:
  void sendQuery(const std::string& text) override;
  platform::WaitResult listen(int timeoutMs) override;
  void drain(std::int64_t nowMs);
  void apply(const DiscoveryMessage& message, const Sender& from, std::int64_t nowMs,
             std::vector<Pending>* out) override TRAXCOMM_REQUIRES(mutex_);

  const IpxBinderySettings settings_;
  platform::SocketId socket_ = platform::kNoSocket;  // owned
  platform::SocketAddress address_;
  platform::SocketAddress local_;  // this machine's network and node
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_IPX_BINDERY_SOURCE_H_
