/*
 * Makes the server findable through a bindery file on this computer, through announcements and
 * query answers over UDP, and through query answers over IPX. Start sets these parts up one after
 * another, and a part that cannot be set up is logged without holding back the others. Each socket
 * gets its own answering thread; both threads wait on the one interrupter that Stop raises. They
 * read the name and addresses without a lock, so those must be settled before Start.
 */
#include "server/discovery_agent.h"

#include <vector>

#include "platform/clock.h"
#include "platform/ipx.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/thread.h"
#include "server/server_log.h"
#include "transport/local_bindery.h"
#include "transport/socket_channel.h"

namespace voltward {

namespace {

constexpr int kUdpServiceKind = 2;  // "VoltWardUdp", item 218
constexpr int kIpxServiceKind = 5;  // "VoltWardIpx", item 221
// The answering thread's stack: one datagram buffer and one answer.
constexpr std::size_t kAnswererStackBytes = 256 * 1024;

}  // namespace

DiscoveryAgent::DiscoveryAgent(const DiscoveryOptions& options,
                               const traxcomm::Configuration* configuration,
                               const std::string& bind_address, std::uint16_t request_port,
                               std::uint16_t alert_port)
    : options_(options),
      name_(options.name),
      bindery_path_(traxcomm::LocalBindery::ConfiguredPath(configuration)) {
  if (name_.empty() && !traxcomm::platform::computerName(&name_)) name_ = "localhost";
  bool everywhere = bind_address == "0.0.0.0" || bind_address.empty();
  loopback_only_ = traxcomm::platform::isLoopbackIpv4(bind_address.c_str());
  traxcomm::TcpEndpoint endpoint;
  // A server listening on every address is reached on this computer over
  // loopback, and from elsewhere at the address its datagrams come from.
  endpoint.host = everywhere ? "127.0.0.1" : bind_address;
  endpoint.requestPort = request_port;
  endpoint.alertPort = alert_port;
  tcp_address_ = traxcomm::formatTcpEndpoint(endpoint);
  // Bound to every address, the entry for this computer names loopback and the announced one "*";
  // bound to a single address, both carry that address.
  endpoint.host = everywhere ? "*" : bind_address;
  announced_address_ = traxcomm::formatTcpEndpoint(endpoint);
  // The option's port is already in host order, while lookupPort gives network order, so only that
  // branch converts. Only a negative option means "not set": a 0 is kept as given.
  port_ = options.port >= 0 ? static_cast<std::uint16_t>(options.port)
                            : traxcomm::platform::fromNetworkOrder16(
                                  traxcomm::SocketChannel::lookupPort(kUdpServiceKind));
}

DiscoveryAgent::~DiscoveryAgent() { Stop(); }

void DiscoveryAgent::SetSpx(const std::string& ipx_address) { spx_address_ = ipx_address; }

// Each part is guarded by its own state (entered_, ipx_socket_, socket_), so a repeated call sets
// up only what is not there yet.
void DiscoveryAgent::Start() {
  if (options_.bindery && !entered_) EnterBindery();
  if (options_.answer && !spx_address_.empty() && ipx_socket_ == traxcomm::platform::kNoSocket) {
    StartIpx();
  }
  if ((options_.answer || options_.announce) && !socket_.isOpen()) {
    // --server-name was checked when it was parsed, but a name taken from the computer was not, so
    // the check is needed here before the name goes into a datagram.
    if (!traxcomm::isDiscoveryName(name_)) {
      LogLine("the name %s cannot be announced: no UDP bindery", name_.c_str());
      return;
    }
    int r = socket_.open(nullptr, port_, true);
    if (r != 0) {
      LogLine("cannot open the UDP bindery on port %u (result %d)", static_cast<unsigned>(port_),
              r);
      return;
    }
    if (options_.answer) {
      answerer_ =
          traxcomm::platform::startThread(kAnswererStackBytes, &DiscoveryAgent::AnswerEntry, this);
      // Not fatal: the socket stays open, and the start can still be announced through it.
      if (answerer_ == nullptr) LogLine("cannot start answering the UDP bindery: no thread");
    }
    if (options_.announce) Announce(traxcomm::DiscoveryType::kStart);
    LogLine("UDP bindery on port %u as %s (%s%s)", static_cast<unsigned>(socket_.port()),
            name_.c_str(), options_.answer ? "answering" : "not answering",
            options_.announce ? ", announced" : "");
  }
}

// The order matters. The stop announcement needs the UDP socket open, and the threads use both
// sockets, so they are interrupted and joined before either socket is closed. Each step resets its
// own state, so the destructor can call this again after an explicit Stop. joinThread also gets
// null here when a thread was never started.
void DiscoveryAgent::Stop() {
  if (announced_) Announce(traxcomm::DiscoveryType::kStop);
  announced_ = false;
  interrupter_.raise();
  traxcomm::platform::ThreadHandle* answerer = answerer_;
  answerer_ = nullptr;
  traxcomm::platform::joinThread(answerer);
  traxcomm::platform::ThreadHandle* ipx_answerer = ipx_answerer_;
  ipx_answerer_ = nullptr;
  traxcomm::platform::joinThread(ipx_answerer);
  if (ipx_socket_ != traxcomm::platform::kNoSocket) {
    traxcomm::platform::closeSocket(ipx_socket_);
    ipx_socket_ = traxcomm::platform::kNoSocket;
  }
  socket_.close();
  if (entered_) LeaveBindery();
}

// Builds one record per transport by changing only protocol and address in the first one, so all
// of them share the name, access, process id and identity. They are added in a single call, and
// entered_ then stands for the whole set.
void DiscoveryAgent::EnterBindery() {
  traxcomm::BinderyRecord record;
  record.name = name_;
  record.protocol = "TCP";
  record.address = tcp_address_;
  record.access = "Granted";
  record.pid = traxcomm::platform::processId();
  record.identity = traxcomm::platform::ownIdentity();
  std::vector<traxcomm::BinderyRecord> records = {record};
  if (!pipe_address_.empty()) {
    record.protocol = "NMP";
    record.address = pipe_address_;
    records.push_back(record);
  }
  if (!spx_address_.empty()) {
    record.protocol = "SPX";
    record.address = spx_address_;
    records.push_back(record);
  }
  if (local_rpc_) {
    // The same server on this computer over local RPC, which a client of
    // this computer prefers to TCP.
    record.protocol = "LOCAL";
    record.address = "ncalrpc:[voltward]";
    records.push_back(record);
  }
  traxcomm::LocalBindery bindery(bindery_path_);
  int r = bindery.Add(records);
  if (r != 0) {
    LogLine("cannot enter %s in the local bindery %s (result %d)", name_.c_str(),
            bindery_path_.c_str(), r);
    return;
  }
  entered_ = true;
  LogLine("entered %s (TCP %s%s%s%s%s%s) in the local bindery %s", name_.c_str(),
          tcp_address_.c_str(), pipe_address_.empty() ? "" : ", NMP ", pipe_address_.c_str(),
          spx_address_.empty() ? "" : ", SPX ", spx_address_.c_str(), local_rpc_ ? ", LOCAL" : "",
          bindery_path_.c_str());
}

void DiscoveryAgent::LeaveBindery() {
  // Cleared before the removal is tried, so a failure is logged once and a later Stop does not try
  // again.
  entered_ = false;
  traxcomm::LocalBindery bindery(bindery_path_);
  // Goes by process id and not by name, so this one call covers the records of every transport.
  int r = bindery.RemoveProcess(traxcomm::platform::processId());
  if (r != 0) {
    LogLine("cannot remove %s from the local bindery %s (result %d)", name_.c_str(),
            bindery_path_.c_str(), r);
  }
}

// Shared by the announcements, which pass a new serial each time, and the UDP answers, which pass
// back the serial of the query.
traxcomm::DiscoveryMessage DiscoveryAgent::Describe(traxcomm::DiscoveryType type,
                                                    std::uint32_t serial) const {
  traxcomm::DiscoveryMessage message;
  message.type = type;
  message.serial = serial;
  message.name = name_;
  message.transports.push_back({"TCP", announced_address_});
  return message;
}

// Encodes the message once, so every target gets the same serial. The results of the sends are
// ignored: one target that cannot be reached does not keep the others from being told.
void DiscoveryAgent::Announce(traxcomm::DiscoveryType type) {
  std::string text = traxcomm::encodeDiscovery(Describe(type, ++serial_));
  if (text.empty()) return;
  std::vector<std::string> targets = traxcomm::platform::broadcastAddresses(loopback_only_);
  for (const std::string& target : targets) {
    socket_.sendTo(target.c_str(), port_, text.data(), text.size());
  }
  for (const std::string& target : options_.announce_to) {
    // Without a colon, find returns npos and host is the whole target, so the sizes match and
    // port_ stays. For "A.B.C.D:7000" host has 7 characters, and the text from position 8 on is
    // the port.
    std::string host = target.substr(0, target.find(':'));
    std::uint16_t port = port_;
    if (host.size() != target.size()) {
      // stoul throws on text that is not a number. The parsing of --announce-to lets only 1 to
      // 65535 through, so neither that nor a loss in the cast happens with its values.
      port = static_cast<std::uint16_t>(std::stoul(target.substr(host.size() + 1)));
    }
    socket_.sendTo(host.c_str(), port, text.data(), text.size());
  }
  // Reached only when the text could be encoded, so Stop announces a stop only after a start got
  // this far.
  announced_ = type == traxcomm::DiscoveryType::kStart;
}

void DiscoveryAgent::AnswerEntry(void* self) {
  traxcomm::platform::setCurrentThreadName("discovery");
  static_cast<DiscoveryAgent*>(self)->AnswerLoop();
}

// Runs on the answering thread until the interrupter is raised. It waits without a timeout, then
// reads what has arrived and answers the queries among it.
void DiscoveryAgent::AnswerLoop() {
  traxcomm::platform::DatagramSocket* sockets[] = {&socket_};
  char buffer[traxcomm::platform::kMaxDatagram + 1];
  long long window_start = 0;
  int answered = 0;
  for (;;) {
    bool ready = false;
    auto result = traxcomm::platform::waitDatagrams(sockets, 1, &ready, -1, &interrupter_);
    if (result == traxcomm::platform::WaitResult::kInterrupted) return;
    if (result != traxcomm::platform::WaitResult::kReady) {
      // A wait that keeps failing at once would spin this thread; the pause holds it to about ten
      // tries a second.
      traxcomm::platform::sleepMilliseconds(100);
      continue;
    }
    // The batch is bounded so that a steady stream of datagrams cannot keep the thread from
    // returning to the wait, where it notices a stop.
    for (int batch = 0; batch < 64; ++batch) {
      std::size_t size = 0;
      std::string from;
      std::uint16_t from_port = 0;
      bool truncated = false;
      // Any non-zero result ends the batch, and the wait above decides what happens next.
      if (socket_.receive(buffer, sizeof buffer, &size, &from, &from_port, &truncated) != 0) break;
      traxcomm::DiscoveryMessage query;
      if (truncated ||
          traxcomm::decodeDiscovery(buffer, size, &query) != traxcomm::DiscoveryFault::kNone ||
          query.type != traxcomm::DiscoveryType::kQuery) {
        continue;  // announcements of other servers, and anything else
      }
      // A server that listens on loopback serves this computer only.
      if (loopback_only_ && !traxcomm::platform::isLoopbackIpv4(from.c_str())) continue;
      long long now = traxcomm::platform::monotonicMilliseconds();
      // The first query that comes a second or more after window_start opens a new window. If 250
      // acceptable queries fall into one window, the first 200 are answered and the other 50 are
      // dropped without a reply.
      if (now - window_start >= 1000) {
        window_start = now;
        answered = 0;
      }
      if (++answered > kMaxAnswersPerSecond) continue;
      std::string text =
          traxcomm::encodeDiscovery(Describe(traxcomm::DiscoveryType::kAnswer, query.serial));
      // Sent to the port the query came from, not to port_, so a client may ask from a port of its
      // own.
      socket_.sendTo(from.c_str(), from_port, text.data(), text.size());
    }
  }
}

void DiscoveryAgent::StartIpx() {
  namespace platform = traxcomm::platform;
  if (!traxcomm::isDiscoveryName(name_)) {
    LogLine("the name %s cannot be announced: no IPX bindery", name_.c_str());
    return;
  }
  const std::uint16_t number =
      platform::fromNetworkOrder16(traxcomm::SocketChannel::lookupPort(kIpxServiceKind));
  platform::SocketId socket = platform::kNoSocket;
  int r = platform::createSocket(platform::kFamilyIpx, platform::kTypeDatagram,
                                 platform::kProtocolIpx, &socket);
  platform::SocketAddress local;
  local.family = platform::kFamilyIpx;
  platform::setIpxSocketNumber(&local, number);
  // A lookup that yields 0 is never bound and is reported like a failed bind. The branch below
  // serves these cases and a failed createSocket alike, which is why it tests for kNoSocket before
  // closing.
  if (r == 0 && (number == 0 || platform::bindSocket(socket, local, 14) != 0)) {
    r = platform::kSocketBindFailed;
  }
  if (r != 0) {
    if (socket != platform::kNoSocket) platform::closeSocket(socket);
    LogLine("cannot open the IPX bindery on socket %u (result %d)", static_cast<unsigned>(number),
            r);
    return;
  }
  // Stored before the thread starts, because IpxAnswerLoop reads it right away. If no thread can
  // be started, the socket stays here for Stop to close, and a repeated Start does not try again
  // before that.
  ipx_socket_ = socket;
  ipx_answerer_ = platform::startThread(kAnswererStackBytes, &DiscoveryAgent::IpxAnswerEntry, this);
  if (ipx_answerer_ == nullptr) {
    LogLine("cannot start answering the IPX bindery: no thread");
    return;
  }
  LogLine("IPX bindery on socket %u as %s (SPX %s)", static_cast<unsigned>(number), name_.c_str(),
          spx_address_.c_str());
}

void DiscoveryAgent::IpxAnswerEntry(void* self) {
  traxcomm::platform::setCurrentThreadName("ipx bindery");
  static_cast<DiscoveryAgent*>(self)->IpxAnswerLoop();
}

// Works like AnswerLoop but keeps its own window and count, so queries on one bindery do not use
// up the answers of the other. The answer is built here and not by Describe, because it carries
// the SPX transport in place of TCP.
void DiscoveryAgent::IpxAnswerLoop() {
  namespace platform = traxcomm::platform;
  char buffer[platform::kMaxDatagram + 1];
  long long window_start = 0;
  int answered = 0;
  for (;;) {
    auto result = platform::waitReadable(ipx_socket_, -1, &interrupter_);
    if (result == platform::WaitResult::kInterrupted) return;
    if (result != platform::WaitResult::kReady) {
      platform::sleepMilliseconds(100);
      continue;
    }
    for (int batch = 0; batch < 64; ++batch) {
      std::size_t size = 0;
      platform::SocketAddress from;
      bool truncated = false;
      if (platform::receiveIpxDatagram(ipx_socket_, buffer, sizeof buffer, &size, &from,
                                       &truncated) != 0) {
        break;
      }
      traxcomm::DiscoveryMessage query;
      // The buffer has one byte to spare, so a datagram over the limit can show up as a size above
      // kMaxDatagram and is refused here.
      if (truncated || size > platform::kMaxDatagram ||
          traxcomm::decodeDiscovery(buffer, size, &query) != traxcomm::DiscoveryFault::kNone ||
          query.type != traxcomm::DiscoveryType::kQuery || platform::ipxSocketNumber(from) == 0) {
        continue;  // anything but a query that can be answered
      }
      long long now = platform::monotonicMilliseconds();
      if (now - window_start >= 1000) {
        window_start = now;
        answered = 0;
      }
      if (++answered > kMaxAnswersPerSecond) continue;
      traxcomm::DiscoveryMessage answer;
      answer.type = traxcomm::DiscoveryType::kAnswer;
      answer.serial = query.serial;
      answer.name = name_;
      answer.transports.push_back({"SPX", spx_address_});
      std::string text = traxcomm::encodeDiscovery(answer);
      platform::sendIpxDatagram(ipx_socket_, from, text.data(), text.size());
    }
  }
}

}  // namespace voltward
