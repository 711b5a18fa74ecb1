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
// The installed protocols as bits (kTcpInstalled ...): 0 when networking
// cannot start or nothing is installed. Any thread may call it.
int availableProtocols();

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_NETWORKING_H_
