#ifndef TRAXCOMM_LINK_TCP_LINK_H_
#define TRAXCOMM_LINK_TCP_LINK_H_

#include <cstdint>

#include "link/polled_link.h"

namespace traxcomm {

// A polled link over two TCP connections to the server: the request channel
// (service "VoltWardTcpS", default port 6667) and the alert channel
// ("VoltWardTcpA", default 6668).
class TcpLink final : public PolledLink {
 public:
  // `serverName` is a host name or a dotted IPv4 address. The ports (host
  // byte order) replace the configured ones when not 0: a listed server
  // names its own.
  TcpLink(AttributeObject* owner, const char* serverName,
          const LinkTimings& timings = LinkTimings(), std::uint16_t requestPort = 0,
          std::uint16_t alertPort = 0);

  // Kind 1 makes the request channel, any other kind the alert channel (a
  // channel that exists keeps its object and gets a new socket); the result
  // is that of creating the socket, else of binding it locally.
  [[nodiscard]] int CreateChannel(int kind) override;

 private:
  std::uint16_t requestPort_;
  std::uint16_t alertPort_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_TCP_LINK_H_
