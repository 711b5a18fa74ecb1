#include "platform/local_stream.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <afunix.h>
#include <aclapi.h>
// clang-format on

#include <cstring>

#include "platform/win32/socket_access.h"

namespace traxcomm {
namespace platform {

// On Windows a local stream is WinSock's AF_UNIX stream socket, which
// Windows 10 (1803) and later have. Where the system has none (Wine 8.0:
// socket(AF_UNIX, ...) fails with WSAEAFNOSUPPORT), localStreamsAvailable()
// is false: the library makes no local RPC link (a LOCAL entry gives 32)
// and voltwardd serves no local RPC.
namespace {

bool toAddress(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() > kMaxLocalPath) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

SOCKET makeSocket() {
  if (!win32::ensureWinsock()) return INVALID_SOCKET;
  return WSASocketA(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Only the server's user may open the socket file (connecting needs write
// access to it): a protected DACL with that user alone.
bool ownerOnly(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, &user[0], size, &size);
  CloseHandle(token);
  if (!ok) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(&user[0])->User.Sid;
  EXPLICIT_ACCESSA entry = {};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = static_cast<LPSTR>(sid);
  PACL acl = nullptr;
  if (SetEntriesInAclA(1, &entry, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::string name = path;
  DWORD r = SetNamedSecurityInfoA(&name[0], SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return r == ERROR_SUCCESS;
}

}  // namespace

bool localStreamsAvailable() {
  SOCKET s = makeSocket();
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

int connectLocalStream(const std::string& path, SocketId* out) {
  *out = kNoSocket;
  sockaddr_un address;
  if (!toAddress(path, &address)) return kSocketConnectFailed;
  SOCKET s = makeSocket();
  if (s == INVALID_SOCKET) return kSocketCreateFailed;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return kSocketConnectFailed;
  }
  *out = SocketAccess::of(s);
  return kSocketOk;
}

int listenLocalStream(const std::string& path, int backlog, SocketId* out) {
  *out = kNoSocket;
  sockaddr_un address;
  if (!toAddress(path, &address)) return kSocketBindFailed;
  SOCKET s = makeSocket();
  if (s == INVALID_SOCKET) return kSocketCreateFailed;
  std::string::size_type slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0 && !isSeparator(path[slash - 1])) {
    const std::string dir = path.substr(0, slash);
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      closesocket(s);
      return kSocketBindFailed;
    }
  }
  // A socket file left by a server that died is taken over; one that a
  // live server answers is not.
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SocketId probe;
    if (connectLocalStream(path, &probe) == kSocketOk) {
      closesocket(SocketAccess::fd(probe));
      closesocket(s);
      return kSocketBindFailed;
    }
    DeleteFileA(path.c_str());
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !ownerOnly(path)) {
    closesocket(s);
    DeleteFileA(path.c_str());
    return kSocketBindFailed;
  }
  u_long on = 1;
  if (listen(s, backlog) != 0 || ioctlsocket(s, FIONBIO, &on) != 0) {
    closesocket(s);
    DeleteFileA(path.c_str());
    return kSocketListenFailed;
  }
  *out = SocketAccess::of(s);
  return kSocketOk;
}

void removeLocalStream(const std::string& path) { DeleteFileA(path.c_str()); }

bool peerProcessId(SocketId socket, long* pid) {
  const SOCKET s = SocketAccess::fd(socket);
  ULONG peer = 0;
  DWORD length = 0;
  if (s == INVALID_SOCKET || WSAIoctl(s, SIO_AF_UNIX_GETPEERPID, nullptr, 0, &peer, sizeof peer,
                                      &length, nullptr, nullptr) != 0) {
    return false;
  }
  if (peer == 0) return false;
  *pid = static_cast<long>(peer);
  return true;
}

}  // namespace platform
}  // namespace traxcomm
