#ifndef TRAXCOMM_TRANSPORT_NETWORKING_H_
#define TRAXCOMM_TRANSPORT_NETWORKING_H_

namespace traxcomm {

// Bits of availableProtocols.
constexpr int kIpxInstalled = 1;
constexpr int kSpxInstalled = 2;
constexpr int kTcpInstalled = 4;
constexpr int kUdpInstalled = 8;

// Starts networking for the session: 0, or 133. Every successful start is
// balanced by one stopNetworking.
int startNetworking();
// Ends one start of networking.
void stopNetworking();
// Starts networking and, when that worked, stops it again at once: the
// start's result.
int probeNetworking();
constexpr int kAllInstalled = kIpxInstalled | kSpxInstalled | kTcpInstalled | kUdpInstalled;
// The installed protocols among `wanted` as bits (kTcpInstalled ...): 0 when
// networking cannot start or none of them is installed. Only the wanted ones
// are probed. Any thread may call it.
int availableProtocols(int wanted = kAllInstalled);

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_NETWORKING_H_
