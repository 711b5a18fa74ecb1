#include "platform/named_pipe.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/deadline.h"
#include "platform/environment.h"
#include "platform/posix/socket_access.h"

namespace traxcomm {
namespace platform {

// On POSIX a pipe is a SOCK_SEQPACKET Unix-domain socket: it keeps message
// boundaries, and a connect to a listener whose backlog is full fails with
// EAGAIN at once, which is the busy answer.
namespace {

constexpr int kBusyRetryMs = 10;

std::string lower(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// One name of a pipe path: not empty, no separator or control character,
// neither "." nor "..".
bool safeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (isSeparator(c) || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The pipe directory without a trailing separator, made absolute and free
// of symbolic links where it exists, so that the server's and the client's
// texts of one socket path are the same.
std::string pipeDir() {
  std::string dir = pipeDirectory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) != nullptr) return resolved;
  return dir;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool toSockaddr(const std::string& path, sockaddr_un* out) {
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof out->sun_path) return false;
  std::memcpy(out->sun_path, path.data(), path.size());
  return true;
}

// poll() on one descriptor (and an interrupter), EINTR retried against the
// time left. 1 ready, 0 timed out or interrupted, -1 failed.
int pollOne(int fd, short events, int timeoutMs, const Interrupter* interrupter, short* revents) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    pollfd fds[2];
    fds[0] = {fd, events, 0};
    nfds_t count = 1;
    if (interrupter != nullptr && interrupter->valid()) {
      fds[1] = {SocketAccess::fd(*interrupter), POLLIN, 0};
      count = 2;
    }
    int n = ::poll(fds, count, deadline.leftMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 2 && fds[1].revents != 0) return 0;
    if (n == 0) return 0;
    if (revents != nullptr) *revents = fds[0].revents;
    return 1;
  }
}

// The size of the next message on `fd` without taking it: >= 0 the size,
// -1 nothing waits, -2 the peer closed, -3 failed.
long long peekSize(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return n;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -3;
  // An empty message and the peer's close both read as 0 bytes; the close
  // also shows as a hang-up.
  pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0) return -2;
  return 0;
}

// Takes the next message into buffer (capacity at least its size).
long long takeMessage(int fd, void* buffer, std::size_t capacity) {
  char dummy;
  ssize_t n;
  do {
    n = ::recv(fd, capacity > 0 ? buffer : &dummy, capacity > 0 ? capacity : 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -3;
  return n;
}

bool mkdirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string::size_type slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !mkdirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0770) == 0 || errno == EEXIST;
}

// True when a listener answers at `path` (a connect succeeds or is busy).
bool answers(const std::string& path) {
  sockaddr_un address;
  if (!toSockaddr(path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  bool yes = r == 0 || errno == EAGAIN;
  ::close(fd);
  return yes;
}

// True when /proc/net/unix lists a listening socket bound to `path`; the
// answer is unknown (-1) when the table cannot be read.
int listedAsListening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  if (!table) return -1;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    char flags[32] = {};
    char type[32] = {};
    char state[32] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %31s %31s %31s %*s %n", flags, type, state,
                    &consumed) != 3 ||
        consumed <= 0) {
      continue;
    }
    const std::string bound = line.substr(static_cast<std::size_t>(consumed));
    if (bound != path) continue;
    // __SO_ACCEPTCON (0x10000): it listens.
    if ((std::strtoul(flags, nullptr, 16) & 0x10000u) != 0) return 1;
  }
  return 0;
}

}  // namespace

int pipeHostDirectory(const char* host, std::string* out) {
  out->clear();
  std::string h = host != nullptr ? host : "";
  if (h.empty() || h == ".") {
    *out = pipeDir();
    return 0;
  }
  if (!safeName(h)) return codes::kBadAddress;
  *out = pipeDir() + "/" + lower(h);
  return 0;
}

int pipeSocketPath(const char* pipePath, std::string* out) {
  out->clear();
  if (pipePath == nullptr) return codes::kBadAddress;
  const std::string text = pipePath;
  if (text.size() < 2 || !isSeparator(text[0]) || !isSeparator(text[1])) return codes::kBadAddress;
  std::string::size_type hostEnd = text.find_first_of("\\/", 2);
  if (hostEnd == std::string::npos) return codes::kBadAddress;
  const std::string host = text.substr(2, hostEnd - 2);
  std::string::size_type pipeEnd = text.find_first_of("\\/", hostEnd + 1);
  if (pipeEnd == std::string::npos) return codes::kBadAddress;
  if (lower(text.substr(hostEnd + 1, pipeEnd - hostEnd - 1)) != "pipe") return codes::kBadAddress;
  const std::string name = text.substr(pipeEnd + 1);
  if (!safeName(name)) return codes::kBadAddress;
  if (host != "." && !safeName(host)) return codes::kBadAddress;
  std::string dir;
  int r = pipeHostDirectory(host.c_str(), &dir);
  if (r != 0) return r;
  std::string path = dir + "/" + lower(name);
  sockaddr_un address;
  if (!toSockaddr(path, &address)) return codes::kBadAddress;
  *out = path;
  return 0;
}

bool pipeServed(const char* pipePath) {
  std::string path;
  if (pipeSocketPath(pipePath, &path) != 0) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // The table of listening sockets answers without a connection; a socket
  // bound under another spelling of the path is not found there, and is
  // asked directly.
  if (listedAsListening(path) == 1) return true;
  return answers(path);
}

std::vector<std::string> pipeHosts() {
  std::vector<std::string> hosts;
  const std::string dir = pipeDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return hosts;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!safeName(name) || lower(name) != name) continue;
    std::string path = dir;
    path += '/';
    path += name;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) hosts.push_back(name);
  }
  ::closedir(d);
  return hosts;
}

// --- PipeEnd -----------------------------------------------------------------

// A socket is all that a POSIX pipe end needs.
struct PipeEnd::Connection {};

PipeEnd::PipeEnd() = default;

PipeEnd::~PipeEnd() { close(); }

PipeOpen PipeEnd::connect(const char* pipePath) {
  close();
  std::string path;
  sockaddr_un address;
  if (pipeSocketPath(pipePath, &path) != 0 || !toSockaddr(path, &address)) return PipeOpen::kFailed;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PipeOpen::kFailed;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    socket_ = SocketAccess::of(fd);
    return PipeOpen::kOpened;
  }
  const int error = errno;
  ::close(fd);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ENOTSOCK:
    case EPROTOTYPE:
      return PipeOpen::kNotFound;
    case EAGAIN:
      return PipeOpen::kBusy;
    case EACCES:
    case EPERM:
      return PipeOpen::kDenied;
    default:
      return PipeOpen::kFailed;
  }
}

PipeOpen PipeEnd::open(const char* pipePath, int busyWaitMs) {
  std::int64_t busySince = -1;
  for (;;) {
    PipeOpen r = connect(pipePath);
    if (r != PipeOpen::kBusy) return r;
    const std::int64_t now = nowMs();
    if (busySince < 0) busySince = now;
    // Whole milliseconds: the wait is over only when more than busyWaitMs
    // have passed, so it is never cut short by the rounding.
    if (now - busySince > busyWaitMs) return PipeOpen::kBusy;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
  }
}

int PipeEnd::write(const void* data, std::size_t size, int timeoutMs) {
  const int fd = SocketAccess::fd(socket_);
  if (fd < 0 || (data == nullptr && size > 0)) return kSocketSendFailed;
  const Deadline deadline(timeoutMs);
  char empty = 0;
  for (;;) {
    ssize_t n = ::send(fd, size > 0 ? data : &empty, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == size ? kSocketOk : kSocketSendFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kSocketSendFailed;
    if (deadline.passed()) return kSocketTimedOut;
    const int left = deadline.leftMs();
    short revents = 0;
    int p = pollOne(fd, POLLOUT, left, nullptr, &revents);
    if (p < 0) return kSocketSendFailed;
    if (p == 0) return kSocketTimedOut;
    if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLOUT) == 0) return kSocketSendFailed;
  }
}

int PipeEnd::read(void* buffer, std::size_t capacity, std::size_t* received, bool* more,
                  int timeoutMs, const Interrupter* interrupter) {
  *received = 0;
  *more = false;
  const int fd = SocketAccess::fd(socket_);
  if (fd < 0) return kSocketReceiveFailed;
  if (left() > 0) {
    std::size_t n = std::min(capacity, left());
    std::memcpy(buffer, held_.data() + heldAt_, n);
    heldAt_ += n;
    *received = n;
    *more = left() > 0;
    if (!*more) dropLeft();
    return kSocketOk;
  }
  for (;;) {
    long long size = peekSize(fd);
    if (size == -2) return kSocketPeerClosed;
    if (size == -3) return kSocketReceiveFailed;
    if (size == -1) {
      short revents = 0;
      int p = pollOne(fd, POLLIN, timeoutMs, interrupter, &revents);
      if (p < 0) return kSocketReceiveFailed;
      if (p == 0) return kSocketTimedOut;
      if ((revents & POLLNVAL) != 0) return kSocketReceiveFailed;
      continue;  // a message, a close or an error: the peek says which
    }
    const auto whole = static_cast<std::size_t>(size);
    if (whole > kMaxPipeMessage) {
      (void)takeMessage(fd, nullptr, 0);  // dropped whole
      return kSocketReceiveFailed;
    }
    if (whole <= capacity) {
      long long n = takeMessage(fd, buffer, capacity);
      if (n < 0) return kSocketReceiveFailed;
      *received = static_cast<std::size_t>(n);
      return kSocketOk;
    }
    held_.resize(whole);
    long long n = takeMessage(fd, &held_[0], whole);
    if (n < 0) {
      dropLeft();
      return kSocketReceiveFailed;
    }
    held_.resize(static_cast<std::size_t>(n));
    heldAt_ = 0;
    return read(buffer, capacity, received, more, 0, nullptr);
  }
}

void PipeEnd::dropLeft() {
  std::string().swap(held_);
  heldAt_ = 0;
}

void PipeEnd::shutdown() {
  const int fd = SocketAccess::fd(socket_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void PipeEnd::close() {
  const int fd = SocketAccess::fd(socket_);
  if (fd >= 0) ::close(fd);
  socket_ = kNoSocket;
  dropLeft();
}

// --- Server side -------------------------------------------------------------

int listenPipe(const char* pipePath, int backlog, SocketId* out) {
  *out = kNoSocket;
  std::string path;
  // Only this computer's pipes are served here.
  if (pipePath == nullptr || std::strlen(pipePath) < 4 || pipePath[2] != '.' ||
      !isSeparator(pipePath[3]))
    return codes::kBadAddress;
  if (pipeSocketPath(pipePath, &path) != 0) return codes::kBadAddress;
  sockaddr_un address;
  if (!toSockaddr(path, &address)) return codes::kBadAddress;
  if (!mkdirs(pipeDir())) return kSocketBindFailed;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket that nobody serves is left from a server that died; any
    // other file, or a live server, keeps its place.
    if (!S_ISSOCK(st.st_mode) || answers(path)) return kSocketBindFailed;
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kSocketCreateFailed;
  // Owner and group only, from the moment the file exists.
  mode_t old = ::umask(0117);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (r != 0) {
    ::close(fd);
    return kSocketBindFailed;
  }
  if (::chmod(path.c_str(), 0660) != 0 || ::listen(fd, backlog) != 0) {
    ::unlink(path.c_str());
    ::close(fd);
    return kSocketListenFailed;
  }
  *out = SocketAccess::of(fd);
  return kSocketOk;
}

void removePipe(const char* pipePath) {
  std::string path;
  if (pipeSocketPath(pipePath, &path) != 0) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

int nextPipeMessageSize(SocketId socket, std::size_t* size) {
  *size = 0;
  const int fd = SocketAccess::fd(socket);
  if (fd < 0) return kSocketReceiveFailed;
  long long n = peekSize(fd);
  if (n == -1) return kSocketTimedOut;
  if (n == -2) return kSocketPeerClosed;
  if (n < 0) return kSocketReceiveFailed;
  *size = static_cast<std::size_t>(n);
  return kSocketOk;
}

int receivePipeMessage(SocketId socket, void* buffer, std::size_t capacity, std::size_t* received) {
  *received = 0;
  const int fd = SocketAccess::fd(socket);
  if (fd < 0) return kSocketReceiveFailed;
  long long size = peekSize(fd);
  if (size == -1) return kSocketTimedOut;
  if (size == -2) return kSocketPeerClosed;
  if (size < 0 || static_cast<std::size_t>(size) > capacity) return kSocketReceiveFailed;
  long long n = takeMessage(fd, buffer, capacity);
  if (n < 0) return n == -1 ? kSocketTimedOut : kSocketReceiveFailed;
  *received = static_cast<std::size_t>(n);
  return kSocketOk;
}

int dropPipeMessage(SocketId socket) {
  const int fd = SocketAccess::fd(socket);
  if (fd < 0) return kSocketReceiveFailed;
  return takeMessage(fd, nullptr, 0) >= 0 ? kSocketOk : kSocketReceiveFailed;
}

}  // namespace platform
}  // namespace traxcomm
