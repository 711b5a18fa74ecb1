// The POSIX facts behind environment.h: where an installation lives by
// default and which network interfaces are up.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/backend.h"

namespace traxcomm {
namespace platform {
namespace backend {

const char* standardInstallDirectory() { return "/opt/voltward"; }

bool probeNetworkInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (struct ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found = true;
  }
  ::freeifaddrs(list);
  return found;
}

void showSystemMessage(const char* /*caption*/, const char* /*text*/) {}

}  // namespace backend
}  // namespace platform
}  // namespace traxcomm
