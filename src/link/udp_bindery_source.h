#ifndef TRAXCOMM_LINK_UDP_BINDERY_SOURCE_H_
#define TRAXCOMM_LINK_UDP_BINDERY_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/bindery_source.h"
#include "platform/datagram.h"
#include "platform/thread_annotations.h"

namespace traxcomm {

class Configuration;

// How the UDP bindery runs (section [Discovery] of VOLTWARD.INI, see
// docs/discovery.md; the port is the service "VoltWardUdp", else item 218).
struct UdpBinderySettings : BinderySettings {
  bool enabled = false;
  std::uint16_t port = 6666;
  // Query by broadcast on every interface (loopback's included).
  bool broadcast = true;
  // Dotted addresses that each query is also sent to.
  std::vector<std::string> servers;
  static UdpBinderySettings FromConfiguration(const Configuration* configuration);
};

// Discovery source C: the servers that answer the client's queries on the
// UDP bindery or announce themselves there, as "TCP" (or whatever protocol
// they name) entries.
//
// The listener queries at the start and every queryIntervalMs, takes
// answers (on its own port) and announcements (on the shared discovery
// port), and keeps one entry per name and protocol (see BinderySource for
// the events).
//
// Every datagram is untrusted: one that does not decode, an answer to no
// query of ours, or one beyond kMaxPerSecond is counted and dropped; the
// entries are bounded by kMaxEntries.
class UdpBinderySource final : public BinderySource {
 public:
  // `list` receives the announcements (not owned; it owns this source).
  UdpBinderySource(const UdpBinderySettings& settings, AttributeObject* list);
  // Stops the listener thread.
  ~UdpBinderySource() override;

  // Opens the sockets, starts the listener and waits answerWaitMs for the
  // first answers: 0, or the socket layer's code (117), with nothing
  // running.
  int Start();
  // Stops the listener; may be called more than once.
  void Stop();

  // The port answers come back to (tests).
  std::uint16_t answerPort() const { return queries_.port(); }
  // The broadcast addresses announcements are heard on (tests).
  std::vector<std::string> listening() const { return listening_; }

 private:
  void sendQuery(const std::string& text) override;
  platform::WaitResult listen(int timeoutMs) override;
  void drain(platform::DatagramSocket* socket, std::int64_t nowMs);
  void apply(const DiscoveryMessage& message, const Sender& from, std::int64_t nowMs,
             std::vector<Pending>* out) override TRAXCOMM_REQUIRES(mutex_);

  const UdpBinderySettings settings_;
  platform::DatagramSocket queries_;
  // One socket per broadcast address, bound to it on the discovery port:
  // they hear broadcasts only, so a query sent to this host's server is
  // never taken by a client.
  std::vector<std::unique_ptr<platform::DatagramSocket>> announcements_;
  std::vector<std::string> listening_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_UDP_BINDERY_SOURCE_H_
