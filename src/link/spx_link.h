#ifndef TRAXCOMM_LINK_SPX_LINK_H_
#define TRAXCOMM_LINK_SPX_LINK_H_

#include <string>

#include "link/polled_link.h"

namespace traxcomm {

// A polled link over two SPX connections to the server at an IPX address:
// the request channel (service "VoltWardSpxS", default socket number 26547)
// and the alert channel ("VoltWardSpxA", default 26548).
class SpxLink final : public PolledLink {
 public:
  // `ipxAddress` is the server's IPX address text ("0000a1b2:00c0ffee0102");
  // one that does not parse makes Connect fail with 128.
  SpxLink(AttributeObject* owner, const char* serverName, const char* ipxAddress,
          const LinkTimings& timings = LinkTimings());

  // Kind 1 makes the request channel, any other kind the alert channel (a
  // channel that exists keeps its object and gets a new socket); the result
  // is that of creating the socket, else of binding it locally.
  [[nodiscard]] int CreateChannel(int kind) override;

  const char* ipxAddress() const { return ipxAddress_.c_str(); }

 private:
  const std::string ipxAddress_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_SPX_LINK_H_
