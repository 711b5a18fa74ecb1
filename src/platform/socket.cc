// The portable part of the socket layer: the fault table of the test seam
// and the rule for the reserved domain "invalid".

#include "platform/socket.h"

#include <atomic>
#include <cstring>

#include "platform/backend.h"
#include "platform/testing.h"

namespace traxcomm {
namespace platform {
namespace {

constexpr int kFaultKinds = 7;
std::atomic<int> g_faults[kFaultKinds];

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

namespace backend {

bool socketFaultDue(SocketFault fault) {
  std::atomic<int>& pending = g_faults[static_cast<int>(fault)];
  int n = pending.load();
  while (n > 0) {
    if (pending.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Names under the reserved top-level domain "invalid" never exist (RFC 6761),
// so they are refused without asking the name service: looking one up never
// leaves the machine.
bool isReservedInvalidName(const char* name) {
  std::size_t length = std::strlen(name);
  if (length > 0 && name[length - 1] == '.') --length;  // a fully qualified name
  static const char kLabel[] = "invalid";
  const std::size_t label = sizeof kLabel - 1;
  if (length < label) return false;
  const char* tail = name + length - label;
  for (std::size_t i = 0; i < label; ++i) {
    if (lowerAscii(tail[i]) != kLabel[i]) return false;
  }
  return length == label || name[length - label - 1] == '.';
}

}  // namespace backend

void failNextSocketCalls(SocketFault fault, int times) {
  g_faults[static_cast<int>(fault)].store(times > 0 ? times : 0);
}

void clearSocketFaults() {
  for (std::atomic<int>& f : g_faults) f.store(0);
}

}  // namespace platform
}  // namespace traxcomm
