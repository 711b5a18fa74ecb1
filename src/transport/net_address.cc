/*
 * Turns a server name or address text into the form a transport connects to, and compares
 * addresses by that form. The host and pipe constructors call their own resolve at once, while the
 * IPX one only parses its text and opens no socket; a failure is left in `status`. Comparisons
 * read the canonical text alone, so an address that failed on construction has none and is the
 * same as no other. The free functions at the end wrap name lookups and turn a failed one into an
 * empty string.
 */
#include "transport/net_address.h"

#include <cstdio>
#include <cstring>

#include "config/config_manager.h"
#include "core/text.h"
#include "platform/process.h"
#include "traxcomm/codes.h"

namespace traxcomm {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `pairs` pairs of hexadecimal digits from `text` into `out`.
bool readHex(const char* text, int pairs, std::uint8_t* out) {
  for (int i = 0; i < pairs; ++i) {
    int high = hexValue(text[2 * i]);
    // A bad first digit settles the pair without reading the second character. "a1" gives 10 * 16
    // + 1 = 161. Pairs before a bad one are already in `out` when this returns false.
    int low = high < 0 ? -1 : hexValue(text[2 * i + 1]);
    if (low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// The pipe name of a configuration item when no configuration is loaded.
const char* defaultPipeName(int item) {
  return item == PipeAddress::kRequestPipeItem ? "\\PIPE\\SERVRCON" : "\\PIPE\\ALERTS";
}

}  // namespace

NetAddress::~NetAddress() = default;

// Stricter than compare: two addresses that both lack a canonical text compare as 0 but are not
// the same here.
bool NetAddress::sameAs(const NetAddress* other) const {
  return other != nullptr && canonical_ != nullptr && other->canonical_ != nullptr &&
         std::strcmp(canonical(), other->canonical()) == 0;
}

int NetAddress::compare(const NetAddress* other) const {
  const char* mine = canonical();
  const char* theirs = other != nullptr ? other->canonical() : nullptr;
  if (mine == nullptr || theirs == nullptr) {
    // At least one pointer is null at this point, so they are equal just when both are.
    if (mine == theirs) return 0;
    return mine == nullptr ? -1 : 1;
  }
  // strcmp compares as unsigned char.
  int r = std::strcmp(mine, theirs);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

HostAddress::HostAddress(const char* name) { status = resolve(name); }

// `given_` changes before the lookup, so after a failed repeat call it holds the new name while
// `canonical_` still holds the earlier result.
int HostAddress::resolve(const char* name) {
  replaceText(given_, name);
  std::string dotted;
  int r = platform::resolveIpv4(name, &dotted);
  if (r != 0) return codes::kNameUnknown;
  replaceText(canonical_, dotted.c_str());
  return 0;
}

PipeAddress::PipeAddress(const char* serverName) { status = resolve(serverName); }

int PipeAddress::resolve(const char* serverName) {
  replaceText(given_, serverName);
  std::string path;
  int r = pathFor(serverName, kRequestPipeItem, &path);
  // A failure clears the canonical text here, so a path from an earlier name is not kept beside
  // the new `given_`.
  replaceText(canonical_, r == 0 ? path.c_str() : nullptr);
  return r;
}

bool PipeAddress::isSafeServerName(const char* serverName) {
  if (serverName == nullptr) return true;
  if (std::strcmp(serverName, "..") == 0) return false;
  for (const char* p = serverName; *p != '\0'; ++p) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

int PipeAddress::pathFor(const char* serverName, int item, std::string* path) {
  if (!isSafeServerName(serverName)) return codes::kBadAddress;
  if (item != kRequestPipeItem && item != kAlertPipeItem) return codes::kBadAddress;
  std::string computer;
  platform::computerName(&computer);
  std::string result = "\\\\";
  // The comparison is byte for byte: this computer's name in other letter case takes the "\\NAME"
  // form, not "\\.".
  if (serverName != nullptr && serverName[0] != '\0' && computer != serverName) {
    result += serverName;
  } else {
    result += ".";
  }
  ConfigManager* config = configManager();
  if (config != nullptr) {
    char value[kConfigValueSize] = {};
    int r = config->getValueByCode(item, value);
    // Two result codes let `value` stand; any other falls back to the built-in pipe name.
    result += (r == 0 || r == codes::kDefaultUsed) ? value : defaultPipeName(item);
  } else {
    result += defaultPipeName(item);
  }
  // With "\PIPE\SERVRCON" (14 characters) and the two leading backslashes, a server name may have
  // up to 51 - 16 = 35 characters.
  if (result.size() > kMaxPathLength) return codes::kBadAddress;
  *path = result;
  return 0;
}

IpxAddress::IpxAddress(const char* text) {
  sockAddr_.family = platform::kFamilyIpx;
  replaceText(given_, text);
  platform::SocketAddress parsed;
  if (!parse(text, &parsed)) {
    status = codes::kBadAddress;
    return;
  }
  sockAddr_ = parsed;
  replaceText(canonical_, format(sockAddr_).c_str());
}

int IpxAddress::resolve(const char* text) {
  replaceText(given_, text);
  // Reset before the steps that can fail, so the earlier address, with any socket number set on
  // it, does not outlast a failed call.
  sockAddr_ = platform::SocketAddress();
  platform::SocketId socket;
  int r = platform::createSocket(platform::kFamilyIpx, platform::kTypeDatagram,
                                 platform::kProtocolIpx, &socket);
  if (r != 0) return codes::kSocketCreateFailed;
  platform::SocketAddress any;
  any.family = platform::kFamilyIpx;
  // The socket exists only to be bound and asked for its address, so each path from here on closes
  // it.
  if (platform::bindSocket(socket, any, 14) != 0) {
    platform::closeSocket(socket);
    return codes::kSocketBindFailed;
  }
  platform::SocketAddress bound;
  if (platform::boundAddress(socket, &bound) == 0) {
    sockAddr_ = bound;
    replaceText(canonical_, format(sockAddr_).c_str());
  }
  platform::closeSocket(socket);
  return 0;
}

std::uint16_t IpxAddress::socketNumber() const {
  std::uint16_t port;
  // Bytes 10 and 11 follow the 4 network and 6 node bytes. They are copied as they stand, with no
  // change of byte order.
  std::memcpy(&port, sockAddr_.data + 10, 2);
  return port;
}

void IpxAddress::setSocketNumber(std::uint16_t networkOrderPort) {
  // The canonical text needs no update, because format leaves the socket number out.
  std::memcpy(sockAddr_.data + 10, &networkOrderPort, 2);
}

bool IpxAddress::parse(const char* text, platform::SocketAddress* out) {
  // 8 digits, the colon and 12 digits make 21. Checking the length first keeps text[8] and the
  // digit reads inside the text.
  if (text == nullptr || std::strlen(text) != 21 || text[8] != ':') return false;
  platform::SocketAddress address;
  address.family = platform::kFamilyIpx;
  // Filled in a local, since readHex may stop halfway and `*out` must then stay untouched.
  if (!readHex(text, 4, address.data) || !readHex(text + 9, 6, address.data + 4)) return false;
  *out = address;
  return true;
}

std::string IpxAddress::format(const platform::SocketAddress& address) {
  char text[32];
  const std::uint8_t* d = address.data;
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x:%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2],
                d[3], d[4], d[5], d[6], d[7], d[8], d[9]);
  return text;
}

bool isDottedAddress(const char* text) {
  if (text == nullptr || std::strchr(text, '.') == nullptr) return false;
  int parts = 0;
  const char* p = text;
  while (*p != '\0') {
    if (*p == '.') {
      ++p;
      continue;
    }
    long value = 0;
    int digits = 0;
    for (; *p != '\0' && *p != '.'; ++p) {
      if (*p < '0' || *p > '9') return false;
      // Growth stops once the value passes 255, so a long run of digits cannot overflow: "99999"
      // stays at 999 and is refused below.
      if (value <= 255) value = value * 10 + (*p - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
  }
  // Skipped dots do not count as parts: "1..2.3.4" passes, "1.2.3" does not.
  return parts == 4;
}

std::string hostNameOf(const char* dotted) {
  std::string name;
  if (platform::hostNameOfIpv4(dotted, &name) != 0) name.clear();
  return name;
}

std::string dottedAddressOf(const char* name) {
  std::string dotted;
  if (platform::resolveIpv4(name, &dotted) != 0) dotted.clear();
  return dotted;
}

}  // namespace traxcomm
