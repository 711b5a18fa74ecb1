/*
 * Turns RPC PDUs and NDR values into bytes and back, with integers in little-endian order. Each
 * encoder begins with a header whose length is zero, appends its body, and has finish() write the
 * real length. The decoders check the header and the lengths before they read the fields at their
 * offsets. Call stubs are split into fragments for sending, and CallAssembler joins received ones
 * again under a size limit. NdrWriter and NdrReader handle what is inside a stub, and both count
 * alignment from its first byte.
 */
#include "platform/rpc_wire.h"

#include <cstring>

namespace traxcomm {
namespace platform {
namespace rpc {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Lowest byte first: 0x1c010003 goes out as 03 00 01 1c.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift; a top byte of 0x80 or more shifted by 24 as a plain int
// would not fit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void putSyntax(std::vector<std::uint8_t>& out, const Syntax& s) {
  out.insert(out.end(), s.uuid, s.uuid + 16);
  put16(out, s.major);
  put16(out, s.minor);
}
void getSyntax(const std::uint8_t* p, Syntax* s) {
  std::memcpy(s->uuid, p, 16);
  s->major = get16(p + 16);
  s->minor = get16(p + 18);
}

// The common header; frag_length is patched by finish().
std::vector<std::uint8_t> start(std::uint8_t type, std::uint8_t flags, std::uint32_t callId) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  out.push_back(kVersion);
  out.push_back(kMinorVersion);
  out.push_back(type);
  out.push_back(flags);
  // Little-endian integers, ASCII characters, IEEE floating point.
  out.push_back(0x10);
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  put16(out, 0);  // frag_length
  put16(out, 0);  // auth_length
  put32(out, callId);
  return out;
}
// Needs a vector begun by start(), as it overwrites bytes 8 and 9 in place. A 24-byte PDU gets
// 0x18 and 0x00 there.
void finish(std::vector<std::uint8_t>& out) {
  out[8] = static_cast<std::uint8_t>(out.size());
  out[9] = static_cast<std::uint8_t>(out.size() >> 8);
}
// The PDU's own length: the smaller of frag_length and what is held.
bool whole(const std::uint8_t* data, std::size_t size, std::uint8_t type, Header* h) {
  if (parseHeader(data, size, h) != HeaderCheck::kOk) return false;
  // Bytes after frag_length are allowed here, so callers must bound their reads by h->fragLength
  // and not by size.
  return h->type == type && h->fragLength <= size;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cuts a stub into PDUs that share one call id. With a limit of 5840 a fragment holds 5816 stub
// bytes, so a 10000-byte stub becomes fragments of 5816 and 4184 bytes.
std::vector<std::vector<std::uint8_t>> fragments(std::uint8_t type, std::uint32_t callId,
                                                 std::uint16_t context, std::uint16_t opnum,
                                                 const std::string& stub,
                                                 std::uint16_t maxFragment) {
  const std::size_t fixed = type == kRequest ? kRequestStubOffset : kResponseStubOffset;
  // Raising the limit to kMinFragment first keeps the subtraction from wrapping and room well
  // above zero, so the loop below advances.
  std::size_t room = (maxFragment < kMinFragment ? kMinFragment : maxFragment) - fixed;
  room -= room % 8;  // every fragment but the last carries a multiple of 8
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  // The body runs once even for an empty stub, which yields a single PDU flagged both first and
  // last.
  do {
    std::size_t n = stub.size() - at < room ? stub.size() - at : room;
    std::uint8_t flags = 0;
    if (at == 0) flags |= kFirstFragment;
    if (at + n == stub.size()) flags |= kLastFragment;
    std::vector<std::uint8_t> pdu = start(type, flags, callId);
    // Counts the bytes still to come, this fragment's included: 10000 and then 4184 in the example
    // above.
    put32(pdu, static_cast<std::uint32_t>(stub.size() - at));  // alloc_hint
    put16(pdu, context);
    if (type == kRequest) {
      put16(pdu, opnum);
    } else {
      pdu.push_back(0);  // cancel_count
      pdu.push_back(0);
    }
    pdu.insert(pdu.end(), stub.begin() + static_cast<std::ptrdiff_t>(at),
               stub.begin() + static_cast<std::ptrdiff_t>(at + n));
    finish(pdu);
    out.push_back(std::move(pdu));
    at += n;
  } while (at < stub.size());
  return out;
}

// Shared by requests and responses, whose stubs both begin at offset 24. The result borrows from
// `data`, so that buffer must outlive the Fragment.
bool decodeCall(const std::uint8_t* data, std::size_t size, std::uint8_t type, Fragment* out) {
  if (!whole(data, size, type, &out->header)) return false;
  std::size_t fixed = kRequestStubOffset;
  // The object UUID sits between the fixed fields and the stub, moving the stub from offset 24 to
  // 40.
  if (type == kRequest && (out->header.flags & kObjectUuid) != 0) fixed += 16;
  // Must precede the stubSize subtraction, which would wrap for a PDU shorter than its fixed part.
  if (out->header.fragLength < fixed) return false;
  out->context = get16(data + 20);
  out->opnum = type == kRequest ? get16(data + 22) : 0;
  out->stub = data + fixed;
  out->stubSize = out->header.fragLength - fixed;
  return true;
}

}  // namespace

bool Syntax::operator==(const Syntax& other) const {
  return std::memcmp(uuid, other.uuid, 16) == 0 && major == other.major && minor == other.minor;
}

// Reads the digits into a scratch array first, so `out` is untouched when the text is rejected.
bool parseUuid(const char* text, std::uint8_t out[16]) {
  if (text == nullptr || std::strlen(text) != 36) return false;
  std::uint8_t raw[16];
  int n = 0;
  // Digit groups have even lengths, so a pair never straddles a hyphen, and the 32 digits fill raw
  // exactly.
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // time_low, time_mid and time_hi_and_version go little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text starting 8a885d04-1ceb-11c9 becomes 04 5d 88 8a eb 1c c9 11; the last eight bytes keep
  // their order.
  for (int i = 0; i < 16; ++i) out[i] = raw[order[i]];
  return true;
}

const Syntax& ndrSyntax() {
  // Built once on first use; the returned reference stays valid for the rest of the program.
  static const Syntax ndr = [] {
    Syntax s;
    parseUuid("8a885d04-1ceb-11c9-9fe8-08002b104860", s.uuid);
    s.major = 2;
    s.minor = 0;
    return s;
  }();
  return ndr;
}

// Fills in all fields before judging them, so a caller can still use callId after kBadVersion to
// address its nak. frag_length is not compared with size: a PDU may still be arriving, and callers
// make that check.
HeaderCheck parseHeader(const std::uint8_t* data, std::size_t size, Header* out) {
  if (data == nullptr || size < kHeaderSize) return HeaderCheck::kShort;
  out->version = data[0];
  out->minor = data[1];
  out->type = data[2];
  out->flags = data[3];
  std::memcpy(out->drep, data + 4, 4);
  out->fragLength = get16(data + 8);
  out->authLength = get16(data + 10);
  out->callId = get32(data + 12);
  // Minor versions 0 and 1 both pass.
  if (out->version != kVersion || out->minor > 1) return HeaderCheck::kBadVersion;
  // Only little-endian integers with ASCII characters are spoken.
  if ((out->drep[0] & 0xf0) != 0x10 || (out->drep[0] & 0x0f) != 0) return HeaderCheck::kBadDrep;
  if (out->fragLength < kHeaderSize) return HeaderCheck::kBadLength;
  if (out->authLength != 0) return HeaderCheck::kAuth;
  return HeaderCheck::kOk;
}

std::vector<std::uint8_t> encodeBind(std::uint32_t callId, const Bind& bind) {
  std::vector<std::uint8_t> out = start(kBind, kFirstFragment | kLastFragment, callId);
  put16(out, bind.maxXmit);
  put16(out, bind.maxRecv);
  put32(out, bind.assocGroup);
  out.push_back(static_cast<std::uint8_t>(bind.contexts.size()));
  out.push_back(0);
  put16(out, 0);
  for (const Bind::Context& c : bind.contexts) {
    put16(out, c.id);
    out.push_back(static_cast<std::uint8_t>(c.transfers.size()));
    out.push_back(0);
    putSyntax(out, c.abstract);
    for (const Syntax& t : c.transfers) putSyntax(out, t);
  }
  finish(out);
  return out;
}

// Contexts start at offset 28, after the count byte at 24 and its padding. On false, `out` may
// hold part of the contexts and should not be used.
bool decodeBind(const std::uint8_t* data, std::size_t size, Bind* out) {
  Header h;
  if (parseHeader(data, size, &h) != HeaderCheck::kOk || h.fragLength > size ||
      (h.type != kBind && h.type != kAlterContext) || h.fragLength < 28)
    return false;
  const std::size_t end = h.fragLength;
  out->maxXmit = get16(data + 16);
  out->maxRecv = get16(data + 18);
  out->assocGroup = get32(data + 20);
  const std::size_t count = data[24];
  std::size_t at = 28;
  out->contexts.clear();
  for (std::size_t i = 0; i < count; ++i) {
    // A context takes 24 bytes before its transfer syntaxes: id, count and padding, then a 20-byte
    // abstract syntax. `at` never passes `end`, so the subtraction cannot wrap.
    if (end - at < 24) return false;
    Bind::Context c;
    c.id = get16(data + at);
    const std::size_t transfers = data[at + 2];
    getSyntax(data + at + 4, &c.abstract);
    at += 24;
    // Proves room for the whole list before the inner loop reads it; 50 bytes left allow at most 2
    // transfer syntaxes.
    if ((end - at) / 20 < transfers) return false;
    for (std::size_t t = 0; t < transfers; ++t) {
      Syntax s;
      getSyntax(data + at, &s);
      c.transfers.push_back(s);
      at += 20;
    }
    out->contexts.push_back(std::move(c));
  }
  return true;
}

std::vector<std::uint8_t> encodeBindAck(std::uint32_t callId, const BindAck& ack,
                                        std::uint8_t type) {
  std::vector<std::uint8_t> out = start(type, kFirstFragment | kLastFragment, callId);
  put16(out, ack.maxXmit);
  put16(out, ack.maxRecv);
  put32(out, ack.assocGroup);
  // The length counts the NUL, so an empty address is sent as length 1.
  put16(out, static_cast<std::uint16_t>(ack.secondaryAddress.size() + 1));
  out.insert(out.end(), ack.secondaryAddress.begin(), ack.secondaryAddress.end());
  out.push_back(0);
  while (out.size() % 4 != 0) out.push_back(0);
  // The padding before this count depends on the address: with 3 characters and a NUL it ends at
  // offset 30, and two zeros bring the count to 32.
  out.push_back(static_cast<std::uint8_t>(ack.results.size()));
  out.push_back(0);
  put16(out, 0);
  for (const BindAck::Result& r : ack.results) {
    put16(out, r.result);
    put16(out, r.reason);
    putSyntax(out, r.transfer);
  }
  finish(out);
  return out;
}

// Takes only kBindAck; the answer to an alter_context has another type and gives false.
bool decodeBindAck(const std::uint8_t* data, std::size_t size, BindAck* out) {
  Header h;
  if (!whole(data, size, kBindAck, &h) || h.fragLength < 26) return false;
  const std::size_t end = h.fragLength;
  out->maxXmit = get16(data + 16);
  out->maxRecv = get16(data + 18);
  out->assocGroup = get32(data + 20);
  const std::size_t addressLength = get16(data + 24);
  std::size_t at = 26;
  if (end - at < addressLength) return false;
  // Drops the NUL from the text; a length of 0 is read as an empty address.
  out->secondaryAddress.assign(reinterpret_cast<const char*>(data + at),
                               addressLength > 0 ? addressLength - 1 : 0);
  at += addressLength;
  at = (at + 3) & ~static_cast<std::size_t>(3);
  // Rounding up can step past `end`, so that is tested before the subtraction.
  if (at > end || end - at < 4) return false;
  const std::size_t count = data[at];
  at += 4;
  if ((end - at) / 24 < count) return false;
  out->results.clear();
  for (std::size_t i = 0; i < count; ++i) {
    BindAck::Result r;
    r.result = get16(data + at);
    r.reason = get16(data + at + 2);
    getSyntax(data + at + 4, &r.transfer);
    out->results.push_back(r);
    at += 24;
  }
  return true;
}

std::vector<std::uint8_t> encodeBindNak(std::uint32_t callId, std::uint16_t reason) {
  std::vector<std::uint8_t> out = start(kBindNak, kFirstFragment | kLastFragment, callId);
  put16(out, reason);
  out.push_back(1);  // one protocol version supported: 5.0
  out.push_back(kVersion);
  out.push_back(kMinorVersion);
  out.push_back(0);  // pad to 4
  out.push_back(0);
  out.push_back(0);
  finish(out);
  return out;
}

bool decodeBindNak(const std::uint8_t* data, std::size_t size, std::uint16_t* reason) {
  Header h;
  if (!whole(data, size, kBindNak, &h) || h.fragLength < 18) return false;
  *reason = get16(data + 16);
  return true;
}

std::vector<std::vector<std::uint8_t>> encodeRequest(std::uint32_t callId, std::uint16_t context,
                                                     std::uint16_t opnum, const std::string& stub,
                                                     std::uint16_t maxFragment) {
  return fragments(kRequest, callId, context, opnum, stub, maxFragment);
}

std::vector<std::vector<std::uint8_t>> encodeResponse(std::uint32_t callId, std::uint16_t context,
                                                      const std::string& stub,
                                                      std::uint16_t maxFragment) {
  // The opnum passed here is a dummy, since fragments() writes one only for requests.
  return fragments(kResponse, callId, context, 0, stub, maxFragment);
}

bool decodeRequest(const std::uint8_t* data, std::size_t size, Fragment* out) {
  return decodeCall(data, size, kRequest, out);
}

bool decodeResponse(const std::uint8_t* data, std::size_t size, Fragment* out) {
  return decodeCall(data, size, kResponse, out);
}

// Builds a 32-byte PDU with the status at offset 24, where decodeFault reads it.
std::vector<std::uint8_t> encodeFault(std::uint32_t callId, std::uint16_t context,
                                      std::uint32_t status) {
  std::vector<std::uint8_t> out = start(kFault, kFirstFragment | kLastFragment, callId);
  put32(out, 0);  // alloc_hint
  put16(out, context);
  out.push_back(0);  // cancel_count
  out.push_back(0);
  put32(out, status);
  put32(out, 0);  // reserved
  finish(out);
  return out;
}

bool decodeFault(const std::uint8_t* data, std::size_t size, std::uint32_t* status) {
  Header h;
  if (!whole(data, size, kFault, &h) || h.fragLength < 28) return false;
  *status = get32(data + 24);
  return true;
}

// `to` must not be zero. Padding is counted from the start of out_, which works because the stub
// begins at an 8-aligned offset in its PDU.
void NdrWriter::align(std::size_t to) {
  while (out_.size() % to != 0) out_.push_back('\0');
}

void NdrWriter::putLong(std::uint32_t value) {
  align(4);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// For "abc" as the first value this writes 0x00020000, 4, 0, 4 and then the four bytes 'a', 'b',
// 'c' and NUL. No padding follows the text; the next putLong adds it if needed.
void NdrWriter::putStringPointer(const char* text) {
  if (text == nullptr) {
    putLong(0);
    return;
  }
  putLong(nextReferent_);
  // Keeps the referent ids of separate strings distinct; a null pointer uses none up.
  nextReferent_ += 4;
  const std::uint32_t count = static_cast<std::uint32_t>(std::strlen(text) + 1);
  putLong(count);  // maximum count
  putLong(0);      // offset
  putLong(count);  // actual count
  out_.append(text, count);
}

bool NdrReader::align(std::size_t to) {
  // Rounds up to a multiple of `to`: position 21 becomes 24 for 4. The position stays put if that
  // lies past the end.
  std::size_t next = (at_ + to - 1) / to * to;
  if (next > size_) return false;
  at_ = next;
  return true;
}

bool NdrReader::getLong(std::uint32_t* value) {
  if (!align(4) || size_ - at_ < 4) return false;
  *value = get32(data_ + at_);
  at_ += 4;
  return true;
}

// Moves through the stub as it reads and does not go back on failure, so after false the reader
// should be abandoned.
bool NdrReader::getStringPointer(std::string* text, bool* isNull) {
  std::uint32_t referent = 0;
  if (!getLong(&referent)) return false;
  *isNull = referent == 0;
  text->clear();
  if (referent == 0) return true;
  std::uint32_t maximum = 0, offset = 0, actual = 0;
  if (!getLong(&maximum) || !getLong(&offset) || !getLong(&actual)) return false;
  // Ruling out a zero count and one beyond the remaining bytes is what makes the access to
  // bytes[actual - 1] valid.
  if (offset != 0 || actual == 0 || actual > maximum || actual > size_ - at_) return false;
  const char* bytes = reinterpret_cast<const char*>(data_ + at_);
  // A count of 1 with a lone NUL passes and gives an empty string, which stays distinct from null
  // through *isNull.
  if (bytes[actual - 1] != '\0' || std::memchr(bytes, '\0', actual - 1) != nullptr) return false;
  text->assign(bytes, actual - 1);
  at_ += actual;
  return true;
}

// Copies the stub bytes, so the fragment's buffer may go once this returns. The opnum and context
// kept for the call are those of its first fragment.
CallAssembler::Step CallAssembler::add(const Fragment& fragment) {
  const bool first = (fragment.header.flags & kFirstFragment) != 0;
  if (first) {
    // A first fragment discards whatever an unfinished call had gathered.
    reset();
    started_ = true;
    callId_ = fragment.header.callId;
    opnum_ = fragment.opnum;
    context_ = fragment.context;
  } else if (!started_ || fragment.header.callId != callId_) {
    reset();
    return Step::kBad;
  }
  // Written as a subtraction so that it cannot overflow; stub_ never exceeds the limit. With
  // 131000 bytes held, 72 more fit.
  if (fragment.stubSize > kMaxCallStub - stub_.size()) {
    reset();
    return Step::kBad;
  }
  stub_.append(reinterpret_cast<const char*>(fragment.stub), fragment.stubSize);
  if ((fragment.header.flags & kLastFragment) != 0) {
    // Ends the call but keeps its stub for the caller to read; a later fragment without the first
    // flag is then kBad.
    started_ = false;
    return Step::kDone;
  }
  return Step::kMore;
}

// Leaves the opnum, context and call id in place; the next first fragment overwrites them.
void CallAssembler::reset() {
  started_ = false;
  stub_.clear();
}

}  // namespace rpc
}  // namespace platform
}  // namespace traxcomm
