#include "link/tcp_link.h"

#include <memory>
#include <utility>

#include "transport/socket_channel.h"

namespace traxcomm {

TcpLink::TcpLink(AttributeObject* owner, const char* serverName, const LinkTimings& timings,
                 std::uint16_t requestPort, std::uint16_t alertPort)
    : PolledLink(owner, serverName, timings), requestPort_(requestPort), alertPort_(alertPort) {}

int TcpLink::CreateChannel(int kind) {
  std::unique_ptr<TransportChannel>& slot = kind == 1 ? requestChannel_ : alertChannel_;
  // A channel made before keeps its object and gets a new socket: the alert
  // thread reopens its channel so, while others may hold the pointer.
  auto* channel = dynamic_cast<TcpChannel*>(slot.get());
  if (channel == nullptr) {
    auto made =
        std::make_unique<TcpChannel>(kind == 1 ? kTcpRequestKind : kTcpAlertKind, serverName());
    channel = made.get();
    slot = std::move(made);
    std::uint16_t port = kind == 1 ? requestPort_ : alertPort_;
    if (port != 0) channel->setPort(port);
  }
  int r = channel->createSocket();
  if (r != 0) return r;
  return channel->bindLocal();
}

}  // namespace traxcomm
