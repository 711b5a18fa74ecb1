#ifndef TRAXCOMM_PLATFORM_RPC_WIRE_H_
#define TRAXCOMM_PLATFORM_RPC_WIRE_H_

// The bytes of connection-oriented DCE/RPC 5.0 as the local RPC run time
// speaks them (docs/rpc-wire.md): the 16-byte common header, the bind,
// bind_ack, bind_nak, request, response and fault PDUs, and NDR 2.0 in the
// little-endian data representation for the types a call needs (32-bit
// longs, full and unique pointers to NUL-ended 8-bit strings).
//
// Portable: standard C++ only. Every decoder takes untrusted bytes, checks
// every length against what it holds before it reads or allocates, and
// answers false for anything it does not take; none throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace traxcomm {
namespace platform {
namespace rpc {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMinorVersion = 0;
constexpr std::size_t kHeaderSize = 16;
// Offset of the stub in a request or response PDU (header and body, no
// object UUID): 8-aligned, so NDR alignment counts from the stub's start.
constexpr std::size_t kRequestStubOffset = 24;
constexpr std::size_t kResponseStubOffset = 24;

// PDU types.
constexpr std::uint8_t kRequest = 0;
constexpr std::uint8_t kResponse = 2;
constexpr std::uint8_t kFault = 3;
constexpr std::uint8_t kBind = 11;
constexpr std::uint8_t kBindAck = 12;
constexpr std::uint8_t kBindNak = 13;
// A further context on a bound connection; answered as a bind is.
constexpr std::uint8_t kAlterContext = 14;
constexpr std::uint8_t kAlterContextResp = 15;

// Header flags.
constexpr std::uint8_t kFirstFragment = 0x01;
constexpr std::uint8_t kLastFragment = 0x02;
constexpr std::uint8_t kObjectUuid = 0x80;

// The fragment size each side offers in its bind and its bind_ack; a
// fragment is never longer than the smaller of what both sides take.
constexpr std::uint16_t kMaxFragment = 5840;
// The least fragment size a peer may ask for (the protocol's floor).
constexpr std::uint16_t kMinFragment = 1432;
// The most stub bytes one call carries, all its fragments together: far
// above a TRAX message of 65,535 characters with its NDR framing, and the
// bound that keeps a hostile peer from having memory allocated.
constexpr std::size_t kMaxCallStub = 128 * 1024;

// Fault statuses.
constexpr std::uint32_t kFaultOpRangeError = 0x1c010002;      // nca_s_op_rng_error
constexpr std::uint32_t kFaultUnknownInterface = 0x1c010003;  // nca_s_unk_if
constexpr std::uint32_t kFaultProtocolError = 0x1c01000b;     // nca_proto_error
constexpr std::uint32_t kFaultBadStubData = 0x000006f7;       // rpc_x_bad_stub_data
constexpr std::uint32_t kFaultAccessDenied = 0x00000005;      // access denied

// bind_nak reasons.
constexpr std::uint16_t kRejectNotSpecified = 0;
constexpr std::uint16_t kRejectProtocolVersion = 4;

// An interface or transfer syntax: a UUID in its wire order (the first
// three fields little-endian) and a version.
struct Syntax {
  std::uint8_t uuid[16] = {};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  bool operator==(const Syntax& other) const;
  bool operator!=(const Syntax& other) const { return !(*this == other); }
};
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into the wire order. False
// for any other text.
bool parseUuid(const char* text, std::uint8_t out[16]);
// NDR 2.0: 8a885d04-1ceb-11c9-9fe8-08002b104860 version 2.0.
const Syntax& ndrSyntax();

struct Header {
  std::uint8_t version = 0;
  std::uint8_t minor = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t drep[4] = {};
  std::uint16_t fragLength = 0;
  std::uint16_t authLength = 0;
  std::uint32_t callId = 0;
};

enum class HeaderCheck {
  kOk,
  kShort,       // fewer than 16 bytes
  kBadVersion,  // not 5.0
  kBadDrep,     // not little-endian ASCII IEEE
  kBadLength,   // frag_length below 16 (a 16-bit length bounds it above)
  kAuth,        // carries authentication, which this run time does not do
};
// Reads and checks a common header from the first bytes of `data`.
HeaderCheck parseHeader(const std::uint8_t* data, std::size_t size, Header* out);

// The PDUs, each encoded whole (header included) or decoded from one whole
// fragment (`data`, `size` = its frag_length).
struct Bind {
  std::uint16_t maxXmit = kMaxFragment;
  std::uint16_t maxRecv = kMaxFragment;
  std::uint32_t assocGroup = 0;
  // The presentation contexts proposed: id, interface, transfer syntaxes.
  struct Context {
    std::uint16_t id = 0;
    Syntax abstract;
    std::vector<Syntax> transfers;
  };
  std::vector<Context> contexts;
};
std::vector<std::uint8_t> encodeBind(std::uint32_t callId, const Bind& bind);
// Takes a bind or an alter_context (same body).
bool decodeBind(const std::uint8_t* data, std::size_t size, Bind* out);

struct BindAck {
  std::uint16_t maxXmit = kMaxFragment;
  std::uint16_t maxRecv = kMaxFragment;
  std::uint32_t assocGroup = 0;
  std::string secondaryAddress;  // without its NUL
  // One result per proposed context: 0 accepted, 2 provider rejection;
  // reason 1 abstract syntax or 2 transfer syntaxes not supported.
  struct Result {
    std::uint16_t result = 0;
    std::uint16_t reason = 0;
    Syntax transfer;
  };
  std::vector<Result> results;
};
// `type` kBindAck, or kAlterContextResp for the answer to an alter_context.
std::vector<std::uint8_t> encodeBindAck(std::uint32_t callId, const BindAck& ack,
                                        std::uint8_t type = kBindAck);
bool decodeBindAck(const std::uint8_t* data, std::size_t size, BindAck* out);

std::vector<std::uint8_t> encodeBindNak(std::uint32_t callId, std::uint16_t reason);
bool decodeBindNak(const std::uint8_t* data, std::size_t size, std::uint16_t* reason);

// A request or response: the fragments of one call's stub, each at most
// `maxFragment` bytes long (at least kMinFragment is used).
std::vector<std::vector<std::uint8_t>> encodeRequest(std::uint32_t callId, std::uint16_t context,
                                                     std::uint16_t opnum, const std::string& stub,
                                                     std::uint16_t maxFragment);
std::vector<std::vector<std::uint8_t>> encodeResponse(std::uint32_t callId, std::uint16_t context,
                                                      const std::string& stub,
                                                      std::uint16_t maxFragment);
struct Fragment {
  Header header;
  std::uint16_t context = 0;
  std::uint16_t opnum = 0;  // requests only
  const std::uint8_t* stub = nullptr;
  std::size_t stubSize = 0;
};
// Decodes one request fragment (an object UUID, when flagged, is skipped).
bool decodeRequest(const std::uint8_t* data, std::size_t size, Fragment* out);
bool decodeResponse(const std::uint8_t* data, std::size_t size, Fragment* out);

std::vector<std::uint8_t> encodeFault(std::uint32_t callId, std::uint16_t context,
                                      std::uint32_t status);
bool decodeFault(const std::uint8_t* data, std::size_t size, std::uint32_t* status);

// NDR 2.0, little-endian, aligned from the start of the stub.
class NdrWriter {
 public:
  void align(std::size_t to);
  void putLong(std::uint32_t value);
  // A full ([ptr]) or unique pointer to a NUL-ended 8-bit string: its
  // referent id (0 for null), then the conformant varying array (maximum
  // count, offset 0, actual count, the bytes with their NUL).
  void putStringPointer(const char* text);
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  std::uint32_t nextReferent_ = 0x00020000;
};

class NdrReader {
 public:
  NdrReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool getLong(std::uint32_t* value);
  // A string pointer as putStringPointer writes it: *isNull for referent 0.
  // False for an offset other than 0, an actual count above the maximum or
  // above the bytes left, a count of 0, or a string whose last byte is not
  // its only NUL.
  bool getStringPointer(std::string* text, bool* isNull);
  // True when every byte was read, but for at most 7 bytes of padding to
  // the next 8-byte boundary, which some marshalling engines add at the end
  // of a stub.
  bool atEnd() const { return size_ - at_ < 8; }

 private:
  bool align(std::size_t to);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Joins the fragments of one call as they arrive, within kMaxCallStub.
class CallAssembler {
 public:
  enum class Step { kMore, kDone, kBad };
  // Adds one fragment's stub: kBad for a middle fragment before a first one,
  // another call id, or a stub beyond kMaxCallStub; kDone with the last.
  Step add(const Fragment& fragment);
  const std::string& stub() const { return stub_; }
  std::uint16_t opnum() const { return opnum_; }
  std::uint16_t context() const { return context_; }
  std::uint32_t callId() const { return callId_; }
  void reset();

 private:
  bool started_ = false;
  std::uint32_t callId_ = 0;
  std::uint16_t opnum_ = 0;
  std::uint16_t context_ = 0;
  std::string stub_;
};

}  // namespace rpc
}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_RPC_WIRE_H_
