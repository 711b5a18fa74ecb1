/*
 * Carries messages over TCP and SPX sockets, from finding the port to timed receives.
 * SocketChannel does the shared work; the subclasses add connecting, sending, default waiting
 * times and, for SPX, packet handling. socket_ tells every stage whether there is something to
 * work on: createSocket fills it, and close or a failed bind empties it. receive first tries a
 * short read when given a time, then waits in slices so that the stop signal is noticed, and takes
 * data through the virtual takeArrived on both paths.
 */
#include "transport/socket_channel.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "config/config_manager.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/ipx.h"
#include "transport/spx_packet.h"
#include "traxcomm/codes.h"

namespace traxcomm {
namespace {

// One service kind: the names for the service lookup, the configuration item to ask next, and the
// port text to fall back on.
struct ServiceKind {
  const char* service;
  const char* protocol;
  int item;
  const char* defaultPort;
};

// The row index is the service kind, so the order must match the constants in the header:
// kSpxRequestKind, 3, picks "VoltWardSpxS".
constexpr ServiceKind kServiceKinds[] = {
    {"VoltWardTcpS", "tcp", 216, "6667"},  {"VoltWardTcpA", "tcp", 217, "6668"},
    {"VoltWardUdp", "udp", 218, "6666"},   {"VoltWardSpxS", "spx", 219, "26547"},
    {"VoltWardSpxA", "spx", 220, "26548"}, {"VoltWardIpx", "ipx", 221, "26549"},
};

// Longest single wait of the slicing loops, and so roughly how long a stop signal set during a
// wait can go unnoticed.
constexpr int kAttemptMs = 1000;
// How long a receive with a time-out first waits in the kernel.
constexpr int kQuickWindowMs = 50;

const ServiceKind* serviceKind(int kind) {
  if (kind < 0 || kind >= static_cast<int>(sizeof kServiceKinds / sizeof kServiceKinds[0])) {
    return nullptr;
  }
  return &kServiceKinds[kind];
}

// A configured port text read as atoi would; 0 unless it names a port.
std::uint16_t portFromText(const char* text) {
  long value = 0;
  // 0 can stand for "no port" because the accepted range starts at 1; both open methods refuse a
  // port_ of 0.
  if (!readDecimal(text, 1, 65535, &value, DecimalTail::kAnything)) return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The port is looked up once, here. A later change of the configuration does not reach an existing
// channel; setPort does.
SocketChannel::SocketChannel(int kind, int family, int type, int protocol, int ipxAddressing,
                             std::unique_ptr<NetAddress> remote)
    : kind_(kind),
      family_(family),
      ipxAddressing_(ipxAddressing),
      type_(type),
      protocol_(protocol),
      port_(lookupPort(kind)),
      remote_(std::move(remote)) {
  if (family == platform::kFamilyIpx) {
    local_.family = platform::kFamilyIpx;  // network, node and socket number all zero
  } else {
    platform::makeIpv4Address(nullptr, 0, &local_);  // any address, port 0
  }
}

SocketChannel::~SocketChannel() {
  if (socket_ != platform::kNoSocket) close();
}

int SocketChannel::close() {
  if (socket_ == platform::kNoSocket) return kChannelNoSocket;
  platform::closeSocket(socket_);
  // Forgetting the id makes a second close answer kChannelNoSocket instead of closing an id that
  // the system may have given out again.
  socket_ = platform::kNoSocket;
  closed_ = 1;
  return 0;
}

int SocketChannel::receive(char* buffer, std::uint16_t* length, int timeoutMs) {
  if (length == nullptr) return kChannelReceiveFailed;
  // *length carries the capacity in and the count out, so it must be read before it is zeroed.
  const std::uint16_t capacity = *length;
  *length = 0;
  if (socket_ == platform::kNoSocket || buffer == nullptr) return kChannelReceiveFailed;
  // Nothing to read into: recv() would answer 0, which means a closed peer.
  if (capacity == 0) return 0;

  // A reply comes within microseconds of its request, and the rest of a
  // message that has begun to arrive is usually there already: one receive
  // that waits a short while in the kernel takes either without a poll
  // before it. Its window is kept well short of the caller's time, so that
  // the exact wait below still ends on time when the coarse timer of the
  // receive ends late.
  if (timeoutMs > 0 && !stopRequested()) {
    const long long start = platform::monotonicMilliseconds();
    std::size_t ready = 0;
    // A time of 500 ms gets the 50 ms window; one of 60 ms is below twice the window, so this call
    // only looks and the wait below does the timing.
    int r =
        takeArrived(buffer, capacity, &ready, timeoutMs >= 2 * kQuickWindowMs ? kQuickWindowMs : 0);
    if (r == platform::kSocketPeerClosed) return kChannelPeerClosed;
    if (r != 0) return kChannelReceiveFailed;
    if (ready > 0) {
      *length = static_cast<std::uint16_t>(ready);
      return 0;
    }
    // Whole milliseconds: the one taken off for the clock's steps keeps the
    // wait from ending early.
    long long spent = platform::monotonicMilliseconds() - start - 1;
    // With 500 ms given and 51 ms on the clock, spent is 50 and 450 ms remain. A spent of 0 or -1
    // leaves the time unchanged.
    if (spent > 0) timeoutMs -= static_cast<int>(spent);
    if (timeoutMs <= 0) return 0;
  }

  int attempts = 1;
  int attemptMs = 0;
  receiveWait(&attempts, &attemptMs);
  // A caller that gives a time (the rest of a message that has begun to
  // arrive, which the server must complete within it) gets that time, even
  // on a channel that otherwise only looks.
  int lastMs = attemptMs;
  if (timeoutMs > 0) {
    attemptMs = kAttemptMs;
    // Rounds up to whole slices and gives the last one the remainder: 2500 ms makes 3 attempts of
    // 1000, 1000 and 500 ms, and 2000 ms makes 2 of 1000 ms each.
    attempts = (timeoutMs + kAttemptMs - 1) / kAttemptMs;
    lastMs = timeoutMs - (attempts - 1) * kAttemptMs;
  }

  platform::WaitResult w = platform::WaitResult::kTimedOut;
  for (int i = 0; i < attempts; ++i) {
    w = platform::waitReadable(socket_, i + 1 == attempts ? lastMs : attemptMs, nullptr);
    if (w != platform::WaitResult::kTimedOut) break;
    if (stopRequested()) break;
  }
  // The data is not read in this case; it stays in the socket, and the caller sees 0 with *length
  // 0.
  if (w == platform::WaitResult::kReady && stopRequested()) w = platform::WaitResult::kTimedOut;
  if (w == platform::WaitResult::kTimedOut) return 0;
  if (w != platform::WaitResult::kReady) return kChannelReceiveFailed;

  std::size_t received = 0;
  // The wait has already found the socket readable, so the base class can use its plain read here.
  int r = takeArrived(buffer, capacity, &received, kKnownReadable);
  if (r == platform::kSocketPeerClosed) return kChannelPeerClosed;
  if (r != 0) return kChannelReceiveFailed;
  *length = static_cast<std::uint16_t>(received);
  return 0;
}

int SocketChannel::takeArrived(char* buffer, std::size_t capacity, std::size_t* received,
                               int waitMs) {
  *received = 0;
  if (waitMs == kKnownReadable) return platform::receiveSome(socket_, buffer, capacity, received);
  // armedWindowMs_ goes in by address so that the window last given to the socket is remembered
  // from one receive to the next.
  int r = waitMs > 0 ? platform::receiveWithin(socket_, buffer, capacity, waitMs, &armedWindowMs_,
                                               received)
                     : platform::receiveReady(socket_, buffer, capacity, received);
  // A time-out becomes 0 with nothing received, which lets receive tell "nothing yet" from a
  // failure.
  return r == platform::kSocketTimedOut ? 0 : r;
}

int SocketChannel::bindTo(const platform::SocketAddress& local) {
  if (platform::bindSocket(socket_, local, ipxAddressing_ == 1 ? 14 : 16) == 0) {
    closed_ = 0;
    return 0;
  }
  // The failed bind gives the socket up, so another try has to begin with createSocket.
  close();
  return kChannelBindFailed;
}

void SocketChannel::setStopSignal(Event* stopSignal) { stopSignal_.store(stopSignal); }

int SocketChannel::waitReadable() {
  if (socket_ == platform::kNoSocket) return kChannelReceiveFailed;
  platform::WaitResult w = platform::WaitResult::kTimedOut;
  for (int i = 0; i < 4; ++i) {
    w = platform::waitReadable(socket_, kAttemptMs, nullptr);
    if (w != platform::WaitResult::kTimedOut) break;
    if (stopRequested()) break;
  }
  // The signal outranks readiness: once it is set, this fails even if the socket has just become
  // readable, whereas receive answers 0 in that case.
  if (stopRequested()) return kChannelReceiveFailed;
  return w == platform::WaitResult::kReady ? 0 : kChannelReceiveFailed;
}

int SocketChannel::createSocket() {
  if (socket_ != platform::kNoSocket) close();
  // The remembered window belonged to the previous socket and says nothing about the new one.
  armedWindowMs_ = 0;
  if (platform::createSocket(family_, type_, protocol_, &socket_) != 0) {
    // Keeps the tests against kNoSocket valid whatever the failed call left in socket_.
    socket_ = platform::kNoSocket;
    return kChannelSocketFailed;
  }
  return 0;
}

bool SocketChannel::servicePort(int kind, std::uint16_t* port) {
  const ServiceKind* k = serviceKind(kind);
  return k != nullptr && platform::servicePort(k->service, k->protocol, port);
}

int SocketChannel::portItem(int kind) {
  const ServiceKind* k = serviceKind(kind);
  return k != nullptr ? k->item : 0;
}

std::uint16_t SocketChannel::lookupPort(int kind) {
  const ServiceKind* found = serviceKind(kind);
  if (found == nullptr) return 0;
  const ServiceKind& k = *found;
  std::uint16_t port = 0;
  // A service entry wins, and the configuration is then not consulted at all.
  if (servicePort(kind, &port)) return platform::toNetworkOrder16(port);
  char value[kConfigValueSize] = {};
  ConfigManager* config = configManager();
  // Having no configuration manager is treated like a missing item, which leads to the table's
  // default port.
  int r = config != nullptr ? config->getValueByCode(k.item, value) : codes::kNoSuchItem;
  // At most 63 characters of the configured text count.
  value[63] = '\0';
  // kDefaultUsed still counts as an answer in `value`; other errors select the table's text. A
  // configured text that is no port gives 0 and does not fall back to the default.
  port = portFromText((r == 0 || r == codes::kDefaultUsed) ? value : k.defaultPort);
  return platform::toNetworkOrder16(port);
}

bool SocketChannel::stopRequested() const {
  Event* signal = stopSignal_.load();
  // A channel without a signal counts as not asked to stop.
  return signal != nullptr && signal->test() != 0;
}

TcpChannel::TcpChannel(int kind, const char* serverName)
    : SocketChannel(kind, platform::kFamilyInet, platform::kTypeStream, platform::kProtocolDefault,
                    0, std::make_unique<HostAddress>(serverName)) {}

void SocketChannel::setPort(std::uint16_t port) { port_ = platform::toNetworkOrder16(port); }

int TcpChannel::reserved() { return 0; }

int TcpChannel::open() {
  const char* dotted = remote_ != nullptr ? remote_->canonical() : nullptr;
  if (socket_ == platform::kNoSocket || dotted == nullptr || port_ == 0) {
    return kChannelOpenFailed;
  }
  platform::SocketAddress address;
  // port_ is held in network order, so it is turned back to host order for this call.
  if (!platform::makeIpv4Address(dotted, platform::fromNetworkOrder16(port_), &address)) {
    return kChannelOpenFailed;
  }
  // A failed connect leaves the socket held; close or the destructor still has to release it.
  if (platform::connectSocket(socket_, address, 16) != 0) return kChannelOpenFailed;
  closed_ = 0;
  return 0;
}

int TcpChannel::send(const char* text) {
  if (text == nullptr) return codes::kMissingText;
  if (socket_ == platform::kNoSocket) return kChannelSendFailed;
  return platform::sendAll(socket_, text, std::strlen(text)) == 0 ? 0 : kChannelSendFailed;
}

int TcpChannel::bindLocal() { return bindTo(local_); }

void TcpChannel::receiveWait(int* attempts, int* attemptMs) const {
  if (kind_ == kTcpRequestKind) {
    *attempts = 10;
    *attemptMs = kAttemptMs;
  } else {
    *attempts = 1;
    *attemptMs = 0;
  }
}

SpxChannel::SpxChannel(int kind, const char* ipxAddress)
    : SocketChannel(kind, platform::kFamilyIpx, platform::kTypeSeqPacket, platform::kProtocolSpx, 1,
                    std::make_unique<IpxAddress>(ipxAddress)) {}

int SpxChannel::reserved() { return 0; }

int SpxChannel::open() {
  // The cast holds because the constructor creates remote_ as an IpxAddress.
  auto* remote = static_cast<IpxAddress*>(remote_.get());
  if (socket_ == platform::kNoSocket || remote == nullptr || remote->canonical() == nullptr ||
      port_ == 0) {
    return kChannelOpenFailed;
  }
  // The socket number must be in place before sockAddr() is taken for the connect. port_ is passed
  // as stored, in network order.
  remote->setSocketNumber(port_);
  if (platform::connectSocket(socket_, remote->sockAddr(), 16) != 0) return kChannelOpenFailed;
  closed_ = 0;
  return 0;
}

int SpxChannel::send(const char* text) {
  if (text == nullptr) return codes::kMissingText;
  if (socket_ == platform::kNoSocket) return kChannelSendFailed;
  const std::size_t size = std::strlen(text);
  char header[kSpxHeaderSize];
  // `body` is the offset where the second packet starts: if the prefix and its "|" take 5 bytes of
  // a 30-byte text, the second send carries the other 25.
  const std::size_t body = makeSpxHeader(text, size, header);
  // No length prefix: no TRAX message, and nothing a server could frame.
  if (body == 0) return kChannelSendFailed;
  if (platform::sendAll(socket_, header, sizeof header) != 0) return kChannelSendFailed;
  return platform::sendAll(socket_, text + body, size - body) == 0 ? 0 : kChannelSendFailed;
}

int SpxChannel::bindLocal() { return bindTo(local_); }

void SpxChannel::receiveWait(int* attempts, int* attemptMs) const {
  if (kind_ == kSpxRequestKind) {
    *attempts = 2;
    *attemptMs = kAttemptMs;
  } else {
    *attempts = 1;
    *attemptMs = 0;
  }
}

int SpxChannel::takeArrived(char* buffer, std::size_t capacity, std::size_t* received,
                            int /*waitMs*/) {
  *received = 0;
  bool tooLong = false;
  int r = platform::receivePacket(socket_, buffer, capacity, received, &tooLong);
  if (r == platform::kSocketTimedOut) return 0;
  if (r != 0) return r;
  // An oversized packet has filled the buffer, so it is reported as full and not examined as a
  // header.
  if (tooLong) {
    *received = capacity;
    return 0;
  }
  // A header packet arrives padded with zeros; cutting *received to the prefix keeps the padding
  // out of the message text. A prefix of 0 leaves the packet's length as it is.
  std::size_t prefix = spxHeaderPrefix(buffer, *received);
  if (prefix > 0) *received = prefix;
  return 0;
}

}  // namespace traxcomm
