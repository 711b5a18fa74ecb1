/*
 * Translates ServerRpc calls to and from NDR stubs for both the calling and the answering side.
 * callLong and callText build a request, send it through the binding and decode the answer, while
 * decodeArguments and the result encoders do a server's half. Both halves depend on the same
 * order: the client id, then the text for kPutRequest alone. The decoders also check that nothing
 * is left over after the last expected value.
 */
#include "transport/server_rpc.h"

namespace traxcomm {
namespace server_rpc {

namespace {

// `text` is used for kPutRequest only, which is why callText can pass null for it.
std::string requestStub(std::uint16_t procedure, const char* clientId, const char* text) {
  platform::rpc::NdrWriter ndr;
  ndr.putStringPointer(clientId);
  if (procedure == kPutRequest) ndr.putStringPointer(text);
  return ndr.bytes();
}

const std::uint8_t* bytesOf(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

const platform::rpc::Syntax& interfaceSyntax() {
  // Built once, on the first call; the language makes that initialisation thread-safe, and the
  // returned reference stays good afterwards.
  static const platform::rpc::Syntax syntax = [] {
    platform::rpc::Syntax s;
    platform::rpc::parseUuid("a33bc0b0-c483-11cf-9d43-0000c06304b8", s.uuid);
    s.major = 1;
    s.minor = 0;
    return s;
  }();
  return syntax;
}

bool returnsText(std::uint16_t procedure) {
  return procedure == kGetResponse || procedure == kGetAlert || procedure == kProcedure6;
}

platform::RpcStatus callLong(platform::RpcClientBinding& binding, std::uint16_t procedure,
                             const char* clientId, const char* text, std::int32_t* result) {
  std::string out;
  platform::RpcStatus s = binding.call(procedure, requestStub(procedure, clientId, text), &out);
  if (s != platform::RpcStatus::kOk) return s;
  // An answer that arrived but is not exactly one long becomes kBadReply, so kOk means that
  // *result was set.
  if (!decodeLongResult(out, result)) return platform::RpcStatus::kBadReply;
  return s;
}

platform::RpcStatus callText(platform::RpcClientBinding& binding, std::uint16_t procedure,
                             const char* clientId, std::string* text, bool* isNull) {
  std::string out;
  platform::RpcStatus s = binding.call(procedure, requestStub(procedure, clientId, nullptr), &out);
  if (s != platform::RpcStatus::kOk) return s;
  if (!decodeTextResult(out, text, isNull)) return platform::RpcStatus::kBadReply;
  return s;
}

bool decodeArguments(std::uint16_t procedure, const std::string& stub, std::string* clientId,
                     std::string* text) {
  platform::rpc::NdrReader ndr(bytesOf(stub), stub.size());
  bool isNull = false;
  // The outputs may already be partly written when a later check fails, so a caller may use them
  // only after true.
  if (!ndr.getStringPointer(clientId, &isNull) || isNull) return false;
  if (procedure == kPutRequest) {
    if (!ndr.getStringPointer(text, &isNull) || isNull) return false;
  }
  return ndr.atEnd();
}

std::string encodeLongResult(std::int32_t result) {
  platform::rpc::NdrWriter ndr;
  // The sign survives the trip as a bit pattern: -1 is written as 0xFFFFFFFF, and decodeLongResult
  // casts it back to -1.
  ndr.putLong(static_cast<std::uint32_t>(result));
  return ndr.bytes();
}

std::string encodeTextResult(const std::string* text) {
  platform::rpc::NdrWriter ndr;
  // An empty text still gives a pointer that is not null, so the receiver can tell it from no
  // text. c_str() also means that a text with an embedded zero byte ends there.
  ndr.putStringPointer(text != nullptr ? text->c_str() : nullptr);
  return ndr.bytes();
}

std::string encodeArguments(std::uint16_t procedure, const char* clientId, const char* text) {
  return requestStub(procedure, clientId, text);
}

bool decodeLongResult(const std::string& stub, std::int32_t* result) {
  platform::rpc::NdrReader ndr(bytesOf(stub), stub.size());
  std::uint32_t value = 0;
  // *result stays untouched when the stub is refused.
  if (!ndr.getLong(&value) || !ndr.atEnd()) return false;
  *result = static_cast<std::int32_t>(value);
  return true;
}

bool decodeTextResult(const std::string& stub, std::string* text, bool* isNull) {
  platform::rpc::NdrReader ndr(bytesOf(stub), stub.size());
  return ndr.getStringPointer(text, isNull) && ndr.atEnd();
}

}  // namespace server_rpc
}  // namespace traxcomm
