#include "platform/local_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/socket_access.h"

namespace traxcomm {
namespace platform {

namespace {

bool toAddress(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() > kMaxLocalPath) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

int connectFd(int fd, const sockaddr_un& address) {
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

bool localStreamsAvailable() { return true; }

int connectLocalStream(const std::string& path, SocketId* out) {
  *out = kNoSocket;
  sockaddr_un address;
  if (!toAddress(path, &address)) return kSocketConnectFailed;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kSocketCreateFailed;
  if (connectFd(fd, address) != 0) {
    ::close(fd);
    return kSocketConnectFailed;
  }
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

int listenLocalStream(const std::string& path, int backlog, SocketId* out) {
  *out = kNoSocket;
  sockaddr_un address;
  if (!toAddress(path, &address)) return kSocketBindFailed;
  // The directory: made for the server's user alone when it is missing; an
  // administrator who wants a group to connect makes it beforehand.
  std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return kSocketBindFailed;
  }
  // A socket file left by a server that died is taken over; one that a
  // live server answers is not.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return kSocketBindFailed;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return kSocketCreateFailed;
    const bool live = connectFd(probe, address) == 0;
    ::close(probe);
    if (live) return kSocketBindFailed;
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kSocketCreateFailed;
  // The file is made with no access for group and others, then opened to
  // exactly 0600: no moment in which another user could connect.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0) {
    ::close(fd);
    return kSocketBindFailed;
  }
  if (::listen(fd, backlog) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return kSocketListenFailed;
  }
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

void removeLocalStream(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

bool peerProcessId(SocketId socket, long* pid) {
  ucred credentials;
  socklen_t length = sizeof credentials;
  if (::getsockopt(SocketAccess::fd(socket), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return false;
  if (credentials.pid <= 0) return false;
  *pid = credentials.pid;
  return true;
}

}  // namespace platform
}  // namespace traxcomm
