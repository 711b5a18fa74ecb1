/*
 * Starts and stops the platform's sockets and reports which protocols are installed, translating
 * between this module's bits and the platform's.
 */
#include "transport/networking.h"

#include "platform/socket.h"

namespace traxcomm {

int startNetworking() { return platform::startSockets(); }

void stopNetworking() { platform::stopSockets(); }

int probeNetworking() {
  int r = startNetworking();
  // Only a start that worked is undone; a failed one has nothing to balance.
  if (r == 0) stopNetworking();
  return r;
}

int availableProtocols(int wanted) {
  if (probeNetworking() != 0) return 0;
  // The two bit sets are matched by name, so their values may differ: `wanted` = 5 asks the
  // platform for IPX and TCP.
  int platformWanted = 0;
  if ((wanted & kIpxInstalled) != 0) platformWanted |= platform::kProtocolBitIpx;
  if ((wanted & kSpxInstalled) != 0) platformWanted |= platform::kProtocolBitSpx;
  if ((wanted & kTcpInstalled) != 0) platformWanted |= platform::kProtocolBitTcp;
  if ((wanted & kUdpInstalled) != 0) platformWanted |= platform::kProtocolBitUdp;
  int bits = 0;
  int found = platform::availableSocketProtocols(platformWanted);
  if ((found & platform::kProtocolBitIpx) != 0) bits |= kIpxInstalled;
  if ((found & platform::kProtocolBitSpx) != 0) bits |= kSpxInstalled;
  if ((found & platform::kProtocolBitTcp) != 0) bits |= kTcpInstalled;
  if ((found & platform::kProtocolBitUdp) != 0) bits |= kUdpInstalled;
  return bits;
}

}  // namespace traxcomm
