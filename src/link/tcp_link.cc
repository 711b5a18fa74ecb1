#include "link/tcp_link.h"

#include "transport/socket_channel.h"

namespace traxcomm {

TcpLink::TcpLink(AttributeObject* owner, const char* serverName, const LinkTimings& timings)
    : PolledLink(owner, serverName, timings) {}

int TcpLink::CreateChannel(int kind) {
  TransportChannel*& slot = kind == 1 ? requestChannel_ : alertChannel_;
  // A channel made before keeps its object and gets a new socket: the alert
  // thread reopens its channel so, while others may hold the pointer.
  auto* channel = dynamic_cast<TcpChannel*>(slot);
  if (channel == nullptr) {
    delete slot;
    channel = new TcpChannel(kind == 1 ? kTcpRequestKind : kTcpAlertKind, serverName_);
    slot = channel;  // owned
  }
  int r = channel->createSocket();
  if (r != 0) return r;
  return channel->bindLocal();
}

}  // namespace traxcomm
