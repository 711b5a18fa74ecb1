#ifndef TRAXCOMM_LINK_TCP_LINK_H_
#define TRAXCOMM_LINK_TCP_LINK_H_

#include "link/polled_link.h"

namespace traxcomm {

// A polled link over two TCP connections to the server: the request channel
// (service "VoltWardTcpS", default port 6667) and the alert channel
// ("VoltWardTcpA", default 6668).
class TcpLink final : public PolledLink {
 public:
  // `serverName` is a host name or a dotted IPv4 address.
  TcpLink(AttributeObject* owner, const char* serverName,
          const LinkTimings& timings = LinkTimings());

  // Kind 1 makes the request channel, any other kind the alert channel (a
  // channel that exists keeps its object and gets a new socket); the result
  // is that of creating the socket, else of binding it locally.
  [[nodiscard]] int CreateChannel(int kind) override;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_TCP_LINK_H_
