// Feeds arbitrary bytes to the decoder of the UDP bindery's datagrams, as a
// datagram from the network. Whatever arrives, the decoder must stay inside
// the bytes it was given and answer with a reason; a message it accepts
// must encode again to a datagram that decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/discovery_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past them is caught.
  std::string datagram(reinterpret_cast<const char*>(data), size);
  auto* exact = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  if (size > 0) datagram.copy(exact, size);
  traxcomm::DiscoveryMessage message;
  traxcomm::DiscoveryFault fault = traxcomm::decodeDiscovery(exact, size, &message);
  std::free(exact);
  if (fault >= traxcomm::DiscoveryFault::kCount) std::abort();
  if (fault != traxcomm::DiscoveryFault::kNone) return 0;
  std::string again = traxcomm::encodeDiscovery(message);
  if (again.empty() || again.size() > traxcomm::kDiscoveryMaxDatagram) std::abort();
  traxcomm::DiscoveryMessage back;
  if (traxcomm::decodeDiscovery(again.data(), again.size(), &back) !=
          traxcomm::DiscoveryFault::kNone ||
      back.type != message.type || back.serial != message.serial || back.name != message.name ||
      back.transports != message.transports) {
    std::abort();
  }
  return 0;
}
