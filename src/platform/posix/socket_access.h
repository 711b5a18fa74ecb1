#ifndef TRAXCOMM_PLATFORM_POSIX_SOCKET_ACCESS_H_
#define TRAXCOMM_PLATFORM_POSIX_SOCKET_ACCESS_H_

// The POSIX backend's view of the socket layer's opaque handles: a SocketId
// and an Interrupter are file descriptors here. For the backend's own files
// only.

#include "platform/socket.h"

namespace traxcomm {
namespace platform {

struct SocketAccess {
  static int fd(SocketId socket) { return static_cast<int>(socket.value_); }
  static SocketId of(int fd) { return SocketId(fd); }
  static int fd(const Interrupter& interrupter) { return static_cast<int>(interrupter.handle_); }
};

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_POSIX_SOCKET_ACCESS_H_
