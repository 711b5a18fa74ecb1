#include "link/tcp_link.h"

#include "transport/socket_channel.h"

namespace traxcomm {

TcpLink::TcpLink(AttributeObject* owner, const char* serverName) : PolledLink(owner, serverName) {}

TcpLink::~TcpLink() { StopThreads(); }

int TcpLink::CreateChannel(int kind) {
  TcpChannel* channel;
  if (kind == 1) {
    delete requestChannel_;
    channel = new TcpChannel(kTcpRequestKind, serverName_);
    requestChannel_ = channel;  // owned
  } else {
    delete alertChannel_;
    channel = new TcpChannel(kTcpAlertKind, serverName_);
    alertChannel_ = channel;  // owned
  }
  int r = channel->createSocket();
  if (r != 0) return r;
  return channel->bindLocal();
}

}  // namespace traxcomm
