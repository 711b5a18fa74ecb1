#include "platform/named_pipe.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winnetwk.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "platform/environment.h"
#include "platform/poller.h"
#include "platform/win32/pipe_access.h"
#include "platform/win32/setting_name.h"
#include "platform/win32/socket_access.h"

namespace traxcomm {
namespace platform {

// On Windows a pipe is the system's named pipe in message mode.
//
// Client (PipeEnd): CreateFileA with overlapped I/O; a busy pipe is waited
// for with WaitNamedPipeA. A read is one overlapped ReadFile of up to 64 KiB
// at a time: ERROR_MORE_DATA says the message goes on, and its parts are put
// together, so that a message larger than the caller's buffer is kept whole
// for the next reads, as on POSIX. A read whose wait ends stays pending and
// the next read goes on waiting for it: nothing that arrives is lost.
//
// Server (listenPipe): the instances are created with CreateNamedPipeA
// (unlimited instances, the first with FILE_FLAG_FIRST_PIPE_INSTANCE so that
// a pipe another server serves is refused) and connected with overlapped
// ConnectNamedPipe. One thread per process, started by the first listener,
// takes every completion of the server side's pipes from one I/O completion
// port: connections, messages read and writes done. Each listener and
// connection has a proxy SOCKET (pipe_access.h) that the thread makes
// readable on each change, so voltwardd's one poller (WSAPoll) waits on
// pipes and sockets together; no thread per client.
//
// Security: the instances' DACL allows the server's user full control and
// the members of its primary group reading and writing: the narrowest that
// lets a server and its clients meet (the 0660 of the POSIX sockets).
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Bytes of messages a server connection holds unread before it stops
// reading the pipe (the rest waits in the pipe's own buffer).
constexpr std::size_t kInboxLimit = PipeEnd::kMaxPipeMessage + kChunk;
// Bytes a server connection takes for sending before sendReady takes none.
constexpr std::size_t kDefaultOutputRoom = 256 * 1024;
constexpr DWORD kPipeBuffer = 64 * 1024;

std::string lower(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool safeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (isSeparator(c) || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isLocalPath(const char* pipePath) {
  return pipePath != nullptr && std::strlen(pipePath) >= 4 && isSeparator(pipePath[0]) &&
         isSeparator(pipePath[1]) && pipePath[2] == '.' && isSeparator(pipePath[3]);
}

// The DACL of the server's instances: its user, full control; its primary
// group, read and write.
class PipeSecurity {
 public:
  PipeSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    bool ok = query(token, TokenUser, &user_) && query(token, TokenPrimaryGroup, &group_);
    CloseHandle(token);
    if (!ok) return;
    PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    PSID groupSid = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(group_.data())->PrimaryGroup;
    const DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);
    acl_.resize(size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, userSid) ||
        (!EqualSid(userSid, groupSid) &&
         !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, groupSid)) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorOwner(&descriptor_, userSid, FALSE)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    valid_ = true;
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }

 private:
  static bool query(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<char>* out) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) return false;
    out->resize(size);
    return GetTokenInformation(token, what, out->data(), size, &size) != 0;
  }

  std::vector<char> user_;
  std::vector<char> group_;
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
  bool valid_ = false;
};

}  // namespace

// --- Paths ---------------------------------------------------------------------

namespace {

// This computer's pipes: "\\.\pipe", or, when VOLTWARD_PIPE_DIR is set,
// "\\.\pipe\voltward-<its text>" (separators and other signs as "_", at
// most its last 96 characters): the pipe directory of POSIX becomes a part
// of the names, so that servers and clients that share the variable meet
// and others (tests side by side) do not.
std::string localPipeRoot() {
  const std::string part = win32::settingNamePart(Setting::kPipeDir, 96);
  return part.empty() ? "\\\\.\\pipe" : "\\\\.\\pipe\\voltward-" + part;
}

}  // namespace

int pipeHostDirectory(const char* host, std::string* out) {
  out->clear();
  std::string h = host != nullptr ? host : "";
  if (h.empty() || h == ".") {
    *out = localPipeRoot();
    return 0;
  }
  if (!safeName(h)) return codes::kBadAddress;
  *out = "\\\\" + lower(h) + "\\pipe";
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
  // The system's longest pipe name is 256 characters.
  std::string path = dir + "\\" + lower(name);
  if (path.size() > 256) return codes::kBadAddress;
  *out = path;
  return 0;
}

bool pipeServed(const char* pipePath) {
  std::string name;
  if (pipeSocketPath(pipePath, &name) != 0) return false;
  // True at once when an instance is free; a pipe whose instances are all
  // busy runs out the wait (ERROR_SEM_TIMEOUT) and is served as well.
  if (WaitNamedPipeA(name.c_str(), 1)) return true;
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

namespace {

// The servers this computer holds network connections to (its mapped
// shares, "\\HOST\SHARE"): the Windows counterpart of the POSIX pipe
// directory's host directories. The whole neighbourhood is not asked, as a
// probe of each server's pipe would cost a network round trip.
void collectServers(std::set<std::string>* out) {
  HANDLE walk = nullptr;
  if (WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_ANY, 0, nullptr, &walk) != NO_ERROR) return;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    DWORD count = static_cast<DWORD>(-1);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD r = WNetEnumResourceA(walk, &count, buffer.data(), &size);
    if (r == ERROR_MORE_DATA) {
      buffer.resize(size);
      continue;
    }
    if (r != NO_ERROR) break;
    auto* items = reinterpret_cast<NETRESOURCEA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const char* remote = items[i].lpRemoteName;
      if (remote == nullptr || !isSeparator(remote[0]) || !isSeparator(remote[1])) continue;
      std::string name = remote + 2;
      name = lower(name.substr(0, name.find_first_of("\\/")));
      if (safeName(name)) out->insert(name);
    }
  }
  WNetCloseEnum(walk);
}

}  // namespace

std::vector<std::string> pipeHosts() {
  std::set<std::string> servers;
  collectServers(&servers);
  return std::vector<std::string>(servers.begin(), servers.end());
}

// --- PipeEnd ---------------------------------------------------------------------

struct PipeEnd::Connection {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE readEvent = nullptr;   // manual reset, the pending read's
  HANDLE writeEvent = nullptr;  // manual reset, a write's
  HANDLE stopEvent = nullptr;   // manual reset, raised by shutdown()
  OVERLAPPED readOv = {};
  bool readPending = false;
  std::vector<char> chunk = std::vector<char>(kChunk);
  std::string message;   // the parts of a message read so far
  bool tooLong = false;  // the message being read is dropped
  std::atomic<bool> shut{false};

  ~Connection() {
    if (handle != INVALID_HANDLE_VALUE) {
      CancelIoEx(handle, nullptr);
      if (readPending) {
        DWORD n = 0;
        GetOverlappedResult(handle, &readOv, &n, TRUE);
      }
      CloseHandle(handle);
    }
    for (HANDLE e : {readEvent, writeEvent, stopEvent}) {
      if (e != nullptr) CloseHandle(e);
    }
  }
};

PipeEnd::PipeEnd() = default;

PipeEnd::~PipeEnd() { close(); }

PipeOpen PipeEnd::connect(const char* pipePath) {
  close();
  std::string name;
  if (pipeSocketPath(pipePath, &name) != 0) return PipeOpen::kFailed;
  HANDLE h =
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
        return PipeOpen::kNotFound;
      case ERROR_PIPE_BUSY:
        return PipeOpen::kBusy;
      case ERROR_ACCESS_DENIED:
        return PipeOpen::kDenied;
      default:
        return PipeOpen::kFailed;
    }
  }
  auto c = std::make_unique<Connection>();
  c->handle = h;
  DWORD mode = PIPE_READMODE_MESSAGE;
  c->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  c->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  c->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr) || c->readEvent == nullptr ||
      c->writeEvent == nullptr || c->stopEvent == nullptr) {
    return PipeOpen::kFailed;
  }
  connection_ = std::move(c);
  return PipeOpen::kOpened;
}

PipeOpen PipeEnd::open(const char* pipePath, int busyWaitMs) {
  std::string name;
  if (pipeSocketPath(pipePath, &name) != 0) return PipeOpen::kFailed;
  std::int64_t busySince = -1;
  for (;;) {
    PipeOpen r = connect(pipePath);
    if (r != PipeOpen::kBusy) return r;
    const std::int64_t now = nowMs();
    if (busySince < 0) busySince = now;
    const std::int64_t waited = now - busySince;
    if (waited > busyWaitMs) return PipeOpen::kBusy;
    // Until an instance is free (another client may still take it first),
    // or the pipe goes, which the next attempt reports.
    const auto left = static_cast<DWORD>(busyWaitMs - waited + 1);
    if (!WaitNamedPipeA(name.c_str(), left) && GetLastError() != ERROR_SEM_TIMEOUT) Sleep(10);
  }
}

int PipeEnd::write(const void* data, std::size_t size, int timeoutMs) {
  Connection* c = connection_.get();
  if (c == nullptr || c->shut.load() || (data == nullptr && size > 0) || size > 0x7fffffff) {
    return kSocketSendFailed;
  }
  char empty = 0;
  OVERLAPPED ov = {};
  ResetEvent(c->writeEvent);
  ov.hEvent = c->writeEvent;
  DWORD n = 0;
  if (!WriteFile(c->handle, size > 0 ? data : &empty, static_cast<DWORD>(size), nullptr, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return kSocketSendFailed;
    HANDLE waits[2] = {c->writeEvent, c->stopEvent};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeoutMs < 0 ? INFINITE : timeoutMs);
    if (w != WAIT_OBJECT_0) {
      // Cancelled; a write that completed meanwhile still counts.
      CancelIoEx(c->handle, &ov);
      if (GetOverlappedResult(c->handle, &ov, &n, TRUE) && n == size) return kSocketOk;
      return w == WAIT_TIMEOUT ? kSocketTimedOut : kSocketSendFailed;
    }
  }
  if (!GetOverlappedResult(c->handle, &ov, &n, TRUE)) return kSocketSendFailed;
  return n == size ? kSocketOk : kSocketSendFailed;
}

int PipeEnd::read(void* buffer, std::size_t capacity, std::size_t* received, bool* more,
                  int timeoutMs, const Interrupter* interrupter) {
  *received = 0;
  *more = false;
  Connection* c = connection_.get();
  if (c == nullptr) return kSocketReceiveFailed;
  if (left() > 0) {
    std::size_t n = std::min(capacity, left());
    std::memcpy(buffer, held_.data() + heldAt_, n);
    heldAt_ += n;
    *received = n;
    *more = left() > 0;
    if (!*more) dropLeft();
    return kSocketOk;
  }
  if (c->shut.load()) return kSocketPeerClosed;
  const Deadline deadline(timeoutMs);
  for (;;) {
    if (!c->readPending) {
      std::memset(&c->readOv, 0, sizeof c->readOv);
      ResetEvent(c->readEvent);
      c->readOv.hEvent = c->readEvent;
      if (!ReadFile(c->handle, c->chunk.data(), static_cast<DWORD>(c->chunk.size()), nullptr,
                    &c->readOv)) {
        DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
          return kSocketPeerClosed;
        }
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return kSocketReceiveFailed;
      }
      c->readPending = true;
    }
    // The read's event, shutdown's, and the interrupter's socket through an
    // event of its own while this wait lasts.
    HANDLE waits[3] = {c->readEvent, c->stopEvent, nullptr};
    DWORD count = 2;
    WSAEVENT raised = WSA_INVALID_EVENT;
    const SOCKET stop = interrupter != nullptr ? SocketAccess::fd(*interrupter) : INVALID_SOCKET;
    if (stop != INVALID_SOCKET) {
      raised = WSACreateEvent();
      if (raised != WSA_INVALID_EVENT && WSAEventSelect(stop, raised, FD_READ) == 0) {
        waits[count++] = raised;
      }
    }
    const DWORD wait = deadline.endless() ? INFINITE : static_cast<DWORD>(deadline.leftMs());
    DWORD w = WaitForMultipleObjects(count, waits, FALSE, wait);
    if (raised != WSA_INVALID_EVENT) {
      WSAEventSelect(stop, nullptr, 0);
      WSACloseEvent(raised);
    }
    if (w == WAIT_OBJECT_0 + 1) return kSocketPeerClosed;  // shut down
    if (w != WAIT_OBJECT_0) {
      // Timed out or interrupted: the read stays pending for the next call.
      return w == WAIT_FAILED ? kSocketReceiveFailed : kSocketTimedOut;
    }
    DWORD n = 0;
    BOOL done = GetOverlappedResult(c->handle, &c->readOv, &n, FALSE);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_INCOMPLETE) continue;
    c->readPending = false;
    if (!done && error != ERROR_MORE_DATA) {
      c->message.clear();
      c->tooLong = false;
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        return kSocketPeerClosed;
      }
      return kSocketReceiveFailed;
    }
    if (!c->tooLong && c->message.size() + n > kMaxPipeMessage) {
      c->tooLong = true;
      std::string().swap(c->message);
    }
    if (!c->tooLong) c->message.append(c->chunk.data(), n);
    if (!done) continue;  // ERROR_MORE_DATA: the message goes on
    if (c->tooLong) {
      c->tooLong = false;
      return kSocketReceiveFailed;  // dropped whole
    }
    if (c->message.size() <= capacity) {
      if (!c->message.empty()) std::memcpy(buffer, c->message.data(), c->message.size());
      *received = c->message.size();
      c->message.clear();
      return kSocketOk;
    }
    held_.swap(c->message);
    c->message.clear();
    heldAt_ = 0;
    return read(buffer, capacity, received, more, 0, nullptr);
  }
}

void PipeEnd::dropLeft() {
  std::string().swap(held_);
  heldAt_ = 0;
}

void PipeEnd::shutdown() {
  Connection* c = connection_.get();
  if (c == nullptr) return;
  c->shut.store(true);
  SetEvent(c->stopEvent);
}

void PipeEnd::close() {
  connection_.reset();
  socket_ = kNoSocket;
  dropLeft();
}

// --- Server side -------------------------------------------------------------------

namespace win32 {

namespace {

enum class OpKind { kConnect, kRead, kWrite };

struct Op {
  OVERLAPPED ov = {};
  PipeRecord* owner = nullptr;
  OpKind kind = OpKind::kRead;
  HANDLE handle = INVALID_HANDLE_VALUE;  // the instance a connect is for
};

struct Message {
  std::string bytes;
  std::size_t size = 0;  // above bytes.size(): too long, its bytes not kept
};

}  // namespace

struct PipeRecord {
  std::mutex mutex;
  SOCKET proxy = INVALID_SOCKET;
  bool raised = false;
  bool closed = false;
  int pending = 0;  // operations whose completion has not come yet
  bool listener = false;
  // A listener's: its name, its backlog, the instances waiting for a client
  // and those that have one but were not accepted yet.
  std::string name;
  int backlog = 0;
  std::vector<std::unique_ptr<Op>> listening;
  std::deque<HANDLE> ready;
  bool failed = false;
  // A connection's.
  HANDLE handle = INVALID_HANDLE_VALUE;
  Op read;
  Op write;
  std::vector<char> chunk;
  Message partial;
  std::deque<Message> inbox;
  std::size_t inboxBytes = 0;
  bool readPending = false;
  bool peerClosed = false;
  std::deque<std::string> outbox;
  std::size_t outBytes = 0;
  bool writePending = false;
  std::size_t room = kDefaultOutputRoom;

  ~PipeRecord() {
    if (proxy != INVALID_SOCKET) closesocket(proxy);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    for (HANDLE h : ready) CloseHandle(h);
  }
};

namespace {

// The completion port, the thread that empties it, and every pipe record:
// open ones by proxy, closed ones until their last completion has come.
struct Pump {
  std::mutex mutex;
  HANDLE port = nullptr;
  std::map<SOCKET, std::shared_ptr<PipeRecord>> open;
  std::set<std::shared_ptr<PipeRecord>> closing;
};

Pump& pump() {
  static Pump* p = new Pump;  // lives as long as the process, as its thread
  return *p;
}

void raise(PipeRecord* r) {
  if (r->raised || r->proxy == INVALID_SOCKET) return;
  r->raised = true;
  raiseWakeSocket(r->proxy);
}

void finish(PipeRecord* r);

// Starts the next read of a connection; false when the pipe has ended.
void startRead(PipeRecord* r) {
  if (r->readPending || r->closed || r->peerClosed || r->failed) return;
  if (r->inboxBytes >= kInboxLimit) return;  // resumed as messages are taken
  std::memset(&r->read.ov, 0, sizeof r->read.ov);
  if (!ReadFile(r->handle, r->chunk.data(), static_cast<DWORD>(r->chunk.size()), nullptr,
                &r->read.ov)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        r->peerClosed = true;
      } else {
        r->failed = true;
      }
      raise(r);
      return;
    }
  }
  // The completion comes through the port, whether the read finished at once
  // or not.
  r->readPending = true;
  ++r->pending;
}

void startWrite(PipeRecord* r) {
  if (r->writePending || r->outbox.empty() || r->failed) return;
  std::memset(&r->write.ov, 0, sizeof r->write.ov);
  const std::string& front = r->outbox.front();
  char empty = 0;
  if (!WriteFile(r->handle, front.empty() ? &empty : front.data(), static_cast<DWORD>(front.size()),
                 nullptr, &r->write.ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    r->failed = true;
    r->outbox.clear();
    r->outBytes = 0;
    raise(r);
    return;
  }
  r->writePending = true;
  ++r->pending;
}

// A new instance of a listener's pipe, waiting for its client.
bool newInstance(PipeRecord* r, bool first) {
  static PipeSecurity* security = new PipeSecurity;  // once per process
  HANDLE h = CreateNamedPipeA(
      r->name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
      kPipeBuffer, 0, security->attributes());
  if (h == INVALID_HANDLE_VALUE) return false;
  if (CreateIoCompletionPort(h, pump().port, 0, 0) == nullptr) {
    CloseHandle(h);
    return false;
  }
  auto op = std::make_unique<Op>();
  op->owner = r;
  op->kind = OpKind::kConnect;
  op->handle = h;
  if (ConnectNamedPipe(h, &op->ov)) {
    // Connected at once; the completion still comes through the port.
  } else {
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      // A client came between the creation and the connect: no completion.
      r->ready.push_back(h);
      raise(r);
      return true;
    }
    if (error != ERROR_IO_PENDING) {
      CloseHandle(h);
      return false;
    }
  }
  ++r->pending;
  r->listening.push_back(std::move(op));
  return true;
}

// Keeps one instance waiting while the clients not yet accepted are within
// the backlog; beyond it, a client finds every instance busy.
void topUp(PipeRecord* r) {
  if (r->closed || r->failed) return;
  if (r->listening.empty() && static_cast<int>(r->ready.size()) <= r->backlog) {
    if (!newInstance(r, false)) {
      r->failed = true;
      raise(r);
    }
  }
}

void onConnect(PipeRecord* r, Op* op, bool ok) {
  auto it = std::find_if(r->listening.begin(), r->listening.end(),
                         [op](const std::unique_ptr<Op>& o) { return o.get() == op; });
  std::unique_ptr<Op> owned;
  if (it != r->listening.end()) {
    owned = std::move(*it);
    r->listening.erase(it);
  }
  if (r->closed || op->handle == INVALID_HANDLE_VALUE) return;
  if (!ok) {
    // The client went before it was connected: the instance waits again.
    CloseHandle(op->handle);
    topUp(r);
    return;
  }
  r->ready.push_back(op->handle);
  raise(r);
  topUp(r);
}

void onRead(PipeRecord* r, DWORD bytes, bool ok, DWORD error) {
  r->readPending = false;
  if (r->closed) return;
  if (!ok && error != ERROR_MORE_DATA) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      r->peerClosed = true;
    } else {
      r->failed = true;
    }
    raise(r);
    return;
  }
  Message& m = r->partial;
  m.size += bytes;
  if (m.size <= PipeEnd::kMaxPipeMessage) {
    m.bytes.append(r->chunk.data(), bytes);
  } else {
    std::string().swap(m.bytes);  // too long: only its size is kept
  }
  if (ok) {
    r->inboxBytes += m.bytes.size();
    r->inbox.push_back(std::move(m));
    r->partial = Message();
    raise(r);
  }
  startRead(r);
}

void onWrite(PipeRecord* r, bool ok) {
  r->writePending = false;
  if (!ok) {
    r->failed = true;
    r->outbox.clear();
    r->outBytes = 0;
    raise(r);
  } else if (!r->outbox.empty()) {
    r->outBytes -= r->outbox.front().size();
    r->outbox.pop_front();
    raise(r);  // room again
  }
  if (r->closed) {
    if (r->outbox.empty() || r->failed) {
      // Everything written: the instance ends; the client reads what the
      // pipe holds and then finds it closed.
      if (r->handle != INVALID_HANDLE_VALUE) {
        CancelIoEx(r->handle, nullptr);
        CloseHandle(r->handle);
        r->handle = INVALID_HANDLE_VALUE;
      }
      return;
    }
  }
  startWrite(r);
}

void pumpThread(HANDLE port) {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ov == nullptr) {
      if (!ok && error == ERROR_ABANDONED_WAIT_0) return;
      continue;
    }
    Op* op = CONTAINING_RECORD(ov, Op, ov);
    PipeRecord* r = op->owner;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      --r->pending;
      switch (op->kind) {
        case OpKind::kConnect:
          onConnect(r, op, ok != 0);
          break;
        case OpKind::kRead:
          onRead(r, bytes, ok != 0, error);
          break;
        case OpKind::kWrite:
          onWrite(r, ok != 0);
          break;
      }
      done = r->closed && r->pending == 0;
    }
    if (done) finish(r);
  }
}

// The port and its thread, made by the first listener.
bool startPump() {
  Pump& p = pump();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.port != nullptr) return true;
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return false;
  try {
    std::thread(pumpThread, port).detach();
  } catch (...) {
    CloseHandle(port);
    return false;
  }
  p.port = port;
  return true;
}

// Frees a closed record once its last completion has come.
void finish(PipeRecord* r) {
  Pump& p = pump();
  std::shared_ptr<PipeRecord> last;
  std::lock_guard<std::mutex> lock(p.mutex);
  for (auto it = p.closing.begin(); it != p.closing.end(); ++it) {
    if (it->get() == r) {
      last = *it;
      p.closing.erase(it);
      break;
    }
  }
}

std::shared_ptr<PipeRecord> makeRecord(bool listener) {
  auto r = std::make_shared<PipeRecord>();
  r->listener = listener;
  r->proxy = makeWakeSocket();
  if (r->proxy == INVALID_SOCKET) return nullptr;
  SetHandleInformation(reinterpret_cast<HANDLE>(r->proxy), HANDLE_FLAG_INHERIT, 0);
  r->read.owner = r.get();
  r->read.kind = OpKind::kRead;
  r->write.owner = r.get();
  r->write.kind = OpKind::kWrite;
  return r;
}

void enrol(const std::shared_ptr<PipeRecord>& r) {
  Pump& p = pump();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.open[r->proxy] = r;
}

}  // namespace

std::shared_ptr<PipeRecord> findPipe(SOCKET proxy) {
  if (proxy == INVALID_SOCKET) return nullptr;
  Pump& p = pump();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.open.find(proxy);
  return it == p.open.end() ? nullptr : it->second;
}

SOCKET pipeProxy(const PipeRecord* pipe) { return pipe->proxy; }

unsigned pipeReadiness(PipeRecord* r, bool consumeWake) {
  std::lock_guard<std::mutex> lock(r->mutex);
  if (consumeWake && r->raised) {
    drainWakeSocket(r->proxy);
    r->raised = false;
  }
  unsigned flags = 0;
  if (r->listener) {
    if (!r->ready.empty()) flags |= kPollReadable;
    if (r->failed) flags |= kPollHangUp;
    return flags;
  }
  const bool gone = r->peerClosed || r->failed;
  if (!r->inbox.empty() || gone) flags |= kPollReadable;
  if (r->outBytes < r->room || gone) flags |= kPollWritable;
  if (gone) flags |= kPollHangUp;
  return flags;
}

int acceptPipe(PipeRecord* listener, SocketId* out) {
  *out = kNoSocket;
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    if (!listener->listener) return kSocketAcceptFailed;
    if (listener->ready.empty()) return kSocketTimedOut;
    h = listener->ready.front();
    listener->ready.pop_front();
    topUp(listener);
  }
  std::shared_ptr<PipeRecord> r = makeRecord(false);
  if (r == nullptr) {
    CloseHandle(h);
    return kSocketAcceptFailed;
  }
  r->handle = h;
  r->chunk.resize(kChunk);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    startRead(r.get());
  }
  enrol(r);
  *out = SocketAccess::of(r->proxy);
  return kSocketOk;
}

int sendPipe(PipeRecord* r, const void* data, std::size_t size, std::size_t* sent) {
  *sent = 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  if (r->listener || r->closed || r->failed || r->peerClosed || size > 0x7fffffff ||
      (data == nullptr && size > 0)) {
    return kSocketSendFailed;
  }
  if (r->outBytes >= r->room) return kSocketOk;  // full: the writable event tells
  // One call is one message, taken whole.
  r->outbox.emplace_back(static_cast<const char*>(data), size);
  r->outBytes += size;
  *sent = size;
  startWrite(r);
  return r->failed ? kSocketSendFailed : kSocketOk;
}

int receivePipe(PipeRecord* r, void* buffer, std::size_t capacity, std::size_t* received) {
  *received = 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  if (r->listener) return kSocketReceiveFailed;
  if (r->inbox.empty()) {
    if (r->failed) return kSocketReceiveFailed;
    return r->peerClosed ? kSocketPeerClosed : kSocketTimedOut;
  }
  Message& m = r->inbox.front();
  std::size_t n = std::min(capacity, m.bytes.size());
  if (n > 0) std::memcpy(buffer, m.bytes.data(), n);
  *received = n;
  r->inboxBytes -= m.bytes.size();
  r->inbox.pop_front();
  startRead(r);
  return kSocketOk;
}

void limitPipeOutput(PipeRecord* r, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(r->mutex);
  r->room = bytes;
}

bool closePipe(SOCKET proxy) {
  std::shared_ptr<PipeRecord> r;
  {
    Pump& p = pump();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.open.find(proxy);
    if (it == p.open.end()) return false;
    r = it->second;
    p.open.erase(it);
    p.closing.insert(r);
  }
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->closed = true;
    closesocket(r->proxy);
    r->proxy = INVALID_SOCKET;
    // The handles close now, so that the pipe is gone (or its instance
    // free) when this returns; the cancelled operations still complete
    // through the port, and the record lives until they have.
    for (const std::unique_ptr<Op>& op : r->listening) {
      CancelIoEx(op->handle, &op->ov);
      CloseHandle(op->handle);
      op->handle = INVALID_HANDLE_VALUE;
    }
    for (HANDLE h : r->ready) CloseHandle(h);
    r->ready.clear();
    if (r->handle != INVALID_HANDLE_VALUE && (!r->writePending || r->failed)) {
      CancelIoEx(r->handle, nullptr);
      CloseHandle(r->handle);
      r->handle = INVALID_HANDLE_VALUE;
    }
    // Otherwise what was sent goes first (onWrite closes the handle).
    done = r->pending == 0;
  }
  if (done) finish(r.get());
  return true;
}

}  // namespace win32

int listenPipe(const char* pipePath, int backlog, SocketId* out) {
  *out = kNoSocket;
  std::string name;
  if (!isLocalPath(pipePath) || pipeSocketPath(pipePath, &name) != 0) return codes::kBadAddress;
  if (!win32::ensureWinsock() || !win32::startPump()) return kSocketCreateFailed;
  std::shared_ptr<win32::PipeRecord> r = win32::makeRecord(true);
  if (r == nullptr) return kSocketCreateFailed;
  r->name = name;
  r->backlog = backlog < 0 ? 0 : backlog;
  // A pipe that another server serves keeps its server. The first
  // instance's flag says so on Windows; Wine ignores the flag, so the pipe
  // is looked for first as well.
  if (WaitNamedPipeA(name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) {
    return kSocketBindFailed;
  }
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (!win32::newInstance(r.get(), true)) return kSocketBindFailed;
  }
  win32::enrol(r);
  *out = SocketAccess::of(r->proxy);
  return kSocketOk;
}

// A Windows pipe goes with its last handle: nothing is left to remove.
void removePipe(const char* /*pipePath*/) {}

namespace {

std::shared_ptr<win32::PipeRecord> connectionOf(SocketId socket) {
  std::shared_ptr<win32::PipeRecord> r = win32::findPipe(SocketAccess::fd(socket));
  return r != nullptr && !r->listener ? r : nullptr;
}

}  // namespace

int nextPipeMessageSize(SocketId socket, std::size_t* size) {
  *size = 0;
  std::shared_ptr<win32::PipeRecord> r = connectionOf(socket);
  if (r == nullptr) return kSocketReceiveFailed;
  std::lock_guard<std::mutex> lock(r->mutex);
  if (r->inbox.empty()) {
    if (r->failed) return kSocketReceiveFailed;
    return r->peerClosed ? kSocketPeerClosed : kSocketTimedOut;
  }
  *size = r->inbox.front().size;
  return kSocketOk;
}

int receivePipeMessage(SocketId socket, void* buffer, std::size_t capacity, std::size_t* received) {
  *received = 0;
  std::shared_ptr<win32::PipeRecord> r = connectionOf(socket);
  if (r == nullptr) return kSocketReceiveFailed;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (!r->inbox.empty() && r->inbox.front().size > capacity) return kSocketReceiveFailed;
  }
  return win32::receivePipe(r.get(), buffer, capacity, received);
}

int dropPipeMessage(SocketId socket) {
  std::shared_ptr<win32::PipeRecord> r = connectionOf(socket);
  if (r == nullptr) return kSocketReceiveFailed;
  std::lock_guard<std::mutex> lock(r->mutex);
  if (r->inbox.empty()) return kSocketReceiveFailed;
  r->inboxBytes -= r->inbox.front().bytes.size();
  r->inbox.pop_front();
  win32::startRead(r.get());
  return kSocketOk;
}

}  // namespace platform
}  // namespace traxcomm
