#include "transport/networking.h"

#include "platform/socket.h"

namespace traxcomm {

int startNetworking() { return platform::startSockets(); }

void stopNetworking() { platform::stopSockets(); }

int probeNetworking() {
  int r = startNetworking();
  if (r == 0) stopNetworking();
  return r;
}

int availableProtocols() {
  if (probeNetworking() != 0) return 0;
  int bits = 0;
  int found = platform::availableSocketProtocols();
  if ((found & platform::kProtocolBitIpx) != 0) bits |= kIpxInstalled;
  if ((found & platform::kProtocolBitSpx) != 0) bits |= kSpxInstalled;
  if ((found & platform::kProtocolBitTcp) != 0) bits |= kTcpInstalled;
  if ((found & platform::kProtocolBitUdp) != 0) bits |= kUdpInstalled;
  return bits;
}

}  // namespace traxcomm
