/*
 * Answers one client's RPC conversation from a byte buffer: input is cut into PDUs by frag_length,
 * and each goes to the bind path or the request path. A bind fixes the context id and the response
 * fragment size that later requests rely on, so it has to come first. Request fragments collect in
 * the assembler until the last one arrives, and only then is the handler called. Replies are
 * appended to the caller's string, where a protocol error may also leave a final nak or fault
 * before the session asks to be closed.
 */
#include "platform/rpc_server.h"

#include <utility>

namespace traxcomm {
namespace platform {

namespace {

void appendPdu(std::string* out, const std::vector<std::uint8_t>& pdu) {
  out->append(reinterpret_cast<const char*>(pdu.data()), pdu.size());
}

}  // namespace

RpcServerSession::RpcServerSession(const rpc::Syntax& interface, std::string secondaryAddress)
    : interface_(interface), secondaryAddress_(std::move(secondaryAddress)) {}

void RpcServerSession::append(const std::uint8_t* data, std::size_t size) {
  // Anything beyond room() is dropped, which would leave a gap in the PDU stream, so callers must
  // size their reads by room().
  std::size_t n = size < room() ? size : room();
  input_.insert(input_.end(), data, data + n);
}

// Leaves the output alone, so a nak or fault appended before this call can still be sent. Only the
// pointer is kept, so `why` must outlive the session, as a string literal does.
RpcServerSession::Next RpcServerSession::fail(const char* why) {
  closeReason_ = why;
  input_.clear();
  return Next::kClose;
}

RpcServerSession::Next RpcServerSession::next(RpcCallHandler& handler, std::string* out) {
  while (input_.size() >= rpc::kHeaderSize) {
    rpc::Header header;
    switch (rpc::parseHeader(input_.data(), input_.size(), &header)) {
      case rpc::HeaderCheck::kOk:
        break;
      case rpc::HeaderCheck::kShort:
        return Next::kNeedMore;
      case rpc::HeaderCheck::kBadVersion: {
        // Told which version is spoken, as the protocol asks.
        appendPdu(out, rpc::encodeBindNak(header.callId, rpc::kRejectProtocolVersion));
        return fail("a PDU of another protocol version");
      }
      case rpc::HeaderCheck::kBadDrep:
        return fail("a PDU in a data representation other than little-endian");
      case rpc::HeaderCheck::kBadLength:
        return fail("a PDU whose length is shorter than its header");
      case rpc::HeaderCheck::kAuth:
        return fail("a PDU with authentication, which is not offered");
    }
    // A partial PDU stays buffered. Its frag_length is at most 65535, below kMaxHeld, so there is
    // room left to complete it.
    if (input_.size() < header.fragLength) return Next::kNeedMore;
    // The PDU is whole: handle it, then drop its bytes.
    std::vector<std::uint8_t> pdu(input_.begin(), input_.begin() + header.fragLength);
    // Decoded request fragments point into the copy, not into input_, so this erase cannot disturb
    // them.
    input_.erase(input_.begin(), input_.begin() + header.fragLength);
    Next step;
    switch (header.type) {
      case rpc::kBind:
      case rpc::kAlterContext:
        step = onBind(header, pdu.data(), out);
        break;
      case rpc::kRequest:
        step = onRequest(header, pdu.data(), handler, out);
        break;
      default:
        return fail("a PDU of a type a server does not take");
    }
    // A fragment that does not finish its call gives kNeedMore, and the loop goes on to the next
    // held PDU.
    if (step != Next::kNeedMore) return step;
  }
  return Next::kNeedMore;
}

RpcServerSession::Next RpcServerSession::onBind(const rpc::Header& header, const std::uint8_t* pdu,
                                                std::string* out) {
  rpc::Bind bind;
  if (!rpc::decodeBind(pdu, header.fragLength, &bind)) return fail("a bind that does not parse");
  if (header.type == rpc::kBind && bound_) return fail("a second bind on one connection");
  if (header.type == rpc::kAlterContext && !bound_) return fail("an alter_context before a bind");
  rpc::BindAck ack;
  // A client that names no group (0) is given a fixed nonzero one; any other id is echoed.
  ack.assocGroup = bind.assocGroup != 0 ? bind.assocGroup : 0x12345;
  ack.secondaryAddress = secondaryAddress_;
  bool accepted = false;
  // Results are pushed in the order of the proposals, because a result carries no context id. Only
  // the first context that matches is accepted.
  for (const rpc::Bind::Context& c : bind.contexts) {
    rpc::BindAck::Result r;
    bool ndr = false;
    for (const rpc::Syntax& t : c.transfers) ndr = ndr || t == rpc::ndrSyntax();
    if (c.abstract != interface_) {
      r.result = 2;  // provider rejection
      r.reason = 1;  // abstract syntax not supported
    } else if (!ndr) {
      r.result = 2;
      r.reason = 2;  // proposed transfer syntaxes not supported
    } else if (!accepted) {
      accepted = true;
      context_ = c.id;
      r.transfer = rpc::ndrSyntax();
    } else {
      r.result = 2;
      r.reason = 2;
    }
    ack.results.push_back(r);
  }
  // An alter_context with nothing accepted is not fatal: its rejections are sent below and
  // context_ stays as it was.
  if (!accepted && header.type == rpc::kBind) {
    appendPdu(out, rpc::encodeBindNak(header.callId, rpc::kRejectNotSpecified));
    return fail("a bind to an interface that is not served");
  }
  if (header.type == rpc::kBind) {
    bound_ = true;
    // Clamps the client's limit to 1432..5840: 4280 is kept, 65535 becomes 5840 and 1000 becomes
    // 1432.
    std::uint16_t limit = bind.maxRecv < rpc::kMaxFragment ? bind.maxRecv : rpc::kMaxFragment;
    maxXmit_ = limit < rpc::kMinFragment ? rpc::kMinFragment : limit;
  }
  ack.maxXmit = maxXmit_;
  ack.maxRecv = rpc::kMaxFragment;
  appendPdu(out,
            rpc::encodeBindAck(header.callId, ack,
                               header.type == rpc::kBind ? rpc::kBindAck : rpc::kAlterContextResp));
  return Next::kOutput;
}

RpcServerSession::Next RpcServerSession::onRequest(const rpc::Header& header,
                                                   const std::uint8_t* pdu, RpcCallHandler& handler,
                                                   std::string* out) {
  if (!bound_) {
    appendPdu(out, rpc::encodeFault(header.callId, 0, rpc::kFaultProtocolError));
    return fail("a request before a bind");
  }
  rpc::Fragment fragment;
  if (!rpc::decodeRequest(pdu, header.fragLength, &fragment)) {
    appendPdu(out, rpc::encodeFault(header.callId, 0, rpc::kFaultProtocolError));
    return fail("a request that does not parse");
  }
  switch (assembler_.add(fragment)) {
    case rpc::CallAssembler::Step::kMore:
      return Next::kNeedMore;
    case rpc::CallAssembler::Step::kBad:
      appendPdu(out, rpc::encodeFault(header.callId, 0, rpc::kFaultProtocolError));
      return fail("request fragments out of order or beyond the largest call");
    case rpc::CallAssembler::Step::kDone:
      break;
  }
  // Checked once the call is whole, so a wrong context id costs the client one fault for the call,
  // and the connection stays open.
  if (assembler_.context() != context_) {
    appendPdu(out,
              rpc::encodeFault(header.callId, assembler_.context(), rpc::kFaultUnknownInterface));
    return Next::kOutput;
  }
  // The handler reads the assembler's own stub by reference, so the reset has to wait until it
  // returns.
  RpcAnswer answer = handler.call(assembler_.opnum(), assembler_.stub());
  assembler_.reset();
  if (answer.fault) {
    appendPdu(out, rpc::encodeFault(header.callId, context_, answer.status));
  } else {
    for (const auto& f : rpc::encodeResponse(header.callId, context_, answer.stub, maxXmit_))
      appendPdu(out, f);
  }
  return Next::kOutput;
}

}  // namespace platform
}  // namespace traxcomm
