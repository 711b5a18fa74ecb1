/*
 * Makes RPC calls over a local stream socket, one at a time for each binding. The constructor
 * turns the string binding into a socket path; call() connects and binds if no socket is open,
 * sends the request fragments, then reads PDUs until the assembler has the whole answer. The
 * reading steps share buffer_, which holds just the latest PDU, so each must be decoded before the
 * next read.
 */
#include "platform/rpc_client.h"

#include <cstring>

#include "platform/deadline.h"
#include "platform/environment.h"
#include "platform/local_stream.h"

namespace traxcomm {
namespace platform {

namespace {

// The endpoint becomes a file name under rpcDirectory(). Without "/" and a leading ".", it can't
// name another directory, "." or "..".
bool endpointNameOk(const char* endpoint) {
  std::size_t n = std::strlen(endpoint);
  if (n == 0 || n > 64) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = endpoint[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return endpoint[0] != '.';
}

}  // namespace

bool composeStringBinding(const char* protocolSequence, const char* endpoint, std::string* out) {
  if (protocolSequence == nullptr || endpoint == nullptr) return false;
  if (std::strcmp(protocolSequence, "ncalrpc") != 0 || !endpointNameOk(endpoint)) return false;
  *out = std::string("ncalrpc:[") + endpoint + "]";
  return true;
}

RpcClientBinding::RpcClientBinding(const std::string& stringBinding, const rpc::Syntax& interface,
                                   int callMs)
    : interface_(interface), callMs_(callMs) {
  const std::string prefix = "ncalrpc:[";
  // The prefix has 9 characters, so "ncalrpc:[]" with 10 is refused and "ncalrpc:[A]" with 11 goes
  // on to yield "A". Each early return leaves path_ empty, which is what valid() tests.
  if (stringBinding.size() <= prefix.size() + 1 ||
      stringBinding.compare(0, prefix.size(), prefix) != 0 || stringBinding.back() != ']')
    return;
  std::string endpoint =
      stringBinding.substr(prefix.size(), stringBinding.size() - prefix.size() - 1);
  if (!endpointNameOk(endpoint.c_str())) return;
  path_ = rpcDirectory() + "/" + endpoint;
}

RpcClientBinding::~RpcClientBinding() {
  MutexLock hold(&mutex_);
  drop();
}

// Resetting socket_ makes a repeated drop harmless and tells the next call() to connect again.
void RpcClientBinding::drop() {
  if (socket_ != kNoSocket) closeSocket(socket_);
  socket_ = kNoSocket;
}

RpcStatus RpcClientBinding::sendPdu(const std::vector<std::uint8_t>& pdu) {
  if (sendAll(socket_, pdu.data(), pdu.size()) != 0) return RpcStatus::kBroken;
  return RpcStatus::kOk;
}

RpcStatus RpcClientBinding::readPdu(rpc::Header* header) {
  // Each PDU must come whole within the call time of the start of its read.
  const Deadline deadline(callMs_);
  buffer_.resize(rpc::kHeaderSize);
  std::size_t have = 0;
  std::size_t want = rpc::kHeaderSize;
  // Runs in two stages: want is first the header size, then the full fragment length once the
  // header is parsed. Asking for no more than want - have leaves bytes of a following PDU in the
  // socket.
  while (have < want) {
    if (deadline.passed()) return RpcStatus::kTimedOut;
    WaitResult w = waitReadable(socket_, deadline.leftMs(), nullptr);
    if (w == WaitResult::kTimedOut) return RpcStatus::kTimedOut;
    if (w != WaitResult::kReady) return RpcStatus::kBroken;
    std::size_t got = 0;
    if (receiveSome(socket_, buffer_.data() + have, want - have, &got) != 0) {
      return RpcStatus::kBroken;
    }
    have += got;
    if (have == rpc::kHeaderSize && want == rpc::kHeaderSize) {
      if (rpc::parseHeader(buffer_.data(), have, header) != rpc::HeaderCheck::kOk)
        return RpcStatus::kBadReply;
      // frag_length is 16 bits: at most 64 KiB is ever allocated.
      want = header->fragLength;
      buffer_.resize(want);
    }
  }
  return RpcStatus::kOk;
}

RpcStatus RpcClientBinding::connectAndBind() {
  if (connectLocalStream(path_, &socket_) != 0) return RpcStatus::kNoServer;
  rpc::Bind bind;
  rpc::Bind::Context context;
  // call() passes the same context id, 0, to encodeRequest.
  context.id = 0;
  context.abstract = interface_;
  context.transfers.push_back(rpc::ndrSyntax());
  bind.contexts.push_back(context);
  RpcStatus s = sendPdu(rpc::encodeBind(nextCallId_++, bind));
  rpc::Header header;
  if (s == RpcStatus::kOk) s = readPdu(&header);
  if (s != RpcStatus::kOk) return s;
  if (header.type == rpc::kBindNak) return RpcStatus::kBindRefused;
  rpc::BindAck ack;
  if (header.type != rpc::kBindAck || !rpc::decodeBindAck(buffer_.data(), buffer_.size(), &ack) ||
      ack.results.size() != 1)
    return RpcStatus::kBadReply;
  if (ack.results[0].result != 0 || ack.results[0].transfer != rpc::ndrSyntax())
    return RpcStatus::kBindRefused;
  // Request fragments must fit what the server can receive, capped at our own limit.
  maxXmit_ = ack.maxRecv < rpc::kMaxFragment ? ack.maxRecv : rpc::kMaxFragment;
  return RpcStatus::kOk;
}

RpcStatus RpcClientBinding::call(std::uint16_t opnum, const std::string& in, std::string* out,
                                 std::uint32_t* faultStatus) {
  // path_ is set only in the constructor, so this test needs no lock.
  if (!valid()) return RpcStatus::kNoServer;
  // Held for the whole exchange, so that requests and answers of several threads can't mix on the
  // connection.
  MutexLock hold(&mutex_);
  out->clear();
  RpcStatus s = RpcStatus::kOk;
  if (socket_ == kNoSocket) {
    s = connectAndBind();
    if (s != RpcStatus::kOk) {
      drop();
      return s;
    }
  }
  // Bind and requests draw from one counter: on a new binding the bind takes 1 and the first
  // request 2.
  const std::uint32_t callId = nextCallId_++;
  for (const auto& pdu : rpc::encodeRequest(callId, 0, opnum, in, maxXmit_)) {
    s = sendPdu(pdu);
    if (s != RpcStatus::kOk) {
      drop();
      return s;
    }
  }
  rpc::CallAssembler assembler;
  for (;;) {
    rpc::Header header;
    s = readPdu(&header);
    if (s == RpcStatus::kOk && header.callId != callId) s = RpcStatus::kBadReply;
    if (s == RpcStatus::kOk && header.type == rpc::kFault) {
      std::uint32_t status = 0;
      if (!rpc::decodeFault(buffer_.data(), buffer_.size(), &status)) {
        s = RpcStatus::kBadReply;
      } else {
        if (faultStatus != nullptr) *faultStatus = status;
        // A fault is a complete answer, so the stream is still in step and the socket can serve
        // the next call.
        return RpcStatus::kFault;
      }
    }
    rpc::Fragment fragment;
    if (s == RpcStatus::kOk && !rpc::decodeResponse(buffer_.data(), buffer_.size(), &fragment))
      s = RpcStatus::kBadReply;
    if (s == RpcStatus::kOk) {
      rpc::CallAssembler::Step step = assembler.add(fragment);
      if (step == rpc::CallAssembler::Step::kDone) {
        *out = assembler.stub();
        return RpcStatus::kOk;
      }
      if (step == rpc::CallAssembler::Step::kBad) s = RpcStatus::kBadReply;
    }
    if (s != RpcStatus::kOk) {
      // Part of an answer may still be unread; on a kept connection the next call would take it
      // for its own.
      drop();
      return s;
    }
  }
}

}  // namespace platform
}  // namespace traxcomm
