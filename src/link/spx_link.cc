#include "link/spx_link.h"

#include <memory>
#include <utility>

#include "transport/socket_channel.h"

namespace traxcomm {

SpxLink::SpxLink(AttributeObject* owner, const char* serverName, const char* ipxAddress,
                 const LinkTimings& timings)
    : PolledLink(owner, serverName, timings),
      ipxAddress_(ipxAddress != nullptr ? ipxAddress : "") {}

int SpxLink::CreateChannel(int kind) {
  std::unique_ptr<TransportChannel>& slot = kind == 1 ? requestChannel_ : alertChannel_;
  // A channel made before keeps its object and gets a new socket: the alert
  // thread reopens its channel so, while others may hold the pointer.
  auto* channel = dynamic_cast<SpxChannel*>(slot.get());
  if (channel == nullptr) {
    auto made = std::make_unique<SpxChannel>(kind == 1 ? kSpxRequestKind : kSpxAlertKind,
                                             ipxAddress_.c_str());
    channel = made.get();
    slot = std::move(made);
  }
  int r = channel->createSocket();
  if (r != 0) return r;
  return channel->bindLocal();
}

}  // namespace traxcomm
