#include "platform/system_rpc.h"

// clang-format off
#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>
#include "server_rpc.h"  // widl's, from server_rpc.idl
// clang-format on

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/win32/setting_name.h"

// The stubs' memory: text results on the client, arguments and results in
// the server's stubs.
extern "C" void* __RPC_USER MIDL_user_allocate(size_t size) { return std::malloc(size); }
extern "C" void __RPC_USER MIDL_user_free(void* block) { std::free(block); }

namespace traxcomm {
namespace platform {

namespace {

// ---- The exception guard ----------------------------------------------------
//
// rpcrt4 raises its failures as structured exceptions, which the SDK's
// RpcTryExcept / RpcExcept (MSVC's __try / __except) catch. GCC has no
// __try on i686, so the guard is the same thing by hand: an exception
// registration record on the thread's chain (fs:0) whose handler, for an
// exception RpcExceptionFilter would take, unwinds the frames above it
// (rpcrt4's own clean-up runs) and jumps back into guarded(). Between the
// guard and the raise there are only the C stubs and rpcrt4, no C++ frame
// with destructors.

struct GuardFrame {
  EXCEPTION_REGISTRATION_RECORD record;  // first: the chain points here
  void* jump[5];                         // __builtin_setjmp's buffer
  volatile DWORD code;
};

void* chainHead() {
  void* head;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void setChainHead(void* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

// Codes that MinGW's headers lack.
constexpr DWORD kStatusPossibleDeadlock = 0xC0000194;
constexpr DWORD kStatusInstructionMisalignment = 0xC00000AA;
constexpr DWORD kStatusHandleNotClosable = 0xC0000235;

// RpcExceptionFilter's choice: the faults of the program itself are not
// the call's and go on to the next handler.
bool rpcException(DWORD code) {
  switch (code) {
    case STATUS_ACCESS_VIOLATION:
    case kStatusPossibleDeadlock:
    case kStatusInstructionMisalignment:
    case STATUS_DATATYPE_MISALIGNMENT:
    case STATUS_PRIVILEGED_INSTRUCTION:
    case STATUS_ILLEGAL_INSTRUCTION:
    case STATUS_BREAKPOINT:
    case STATUS_STACK_OVERFLOW:
    case kStatusHandleNotClosable:
    case STATUS_IN_PAGE_ERROR:
    case STATUS_ASSERTION_FAILURE:
    case STATUS_STACK_BUFFER_OVERRUN:
    case STATUS_GUARD_PAGE_VIOLATION:
    case STATUS_REG_NAT_CONSUMPTION:
      return false;
    default:
      return true;
  }
}

extern "C" EXCEPTION_DISPOSITION __cdecl guardHandler(EXCEPTION_RECORD* exception,
                                                      void* establisher, CONTEXT*, void*) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      !rpcException(exception->ExceptionCode))
    return ExceptionContinueSearch;
  GuardFrame* volatile frame = static_cast<GuardFrame*>(establisher);
  frame->code = exception->ExceptionCode;
  RtlUnwind(establisher, nullptr, exception, nullptr);
  // RtlUnwind may leave ebx, esi and edi changed: nothing is kept in them.
  __asm__ __volatile__("" : : : "ebx", "esi", "edi", "memory");
  __builtin_longjmp(frame->jump, 1);
}

// Runs body(context) under the guard: 0, or the code of the RPC exception
// that ended it.
__attribute__((noinline)) DWORD guarded(void (*body)(void*), void* context) {
  GuardFrame frame;
  frame.code = 0;
  if (__builtin_setjmp(frame.jump) == 0) {
    frame.record.Next = static_cast<EXCEPTION_REGISTRATION_RECORD*>(chainHead());
    frame.record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&guardHandler);
    setChainHead(&frame.record);
    body(context);
  }
  // After the unwind the chain's head is this frame again.
  setChainHead(frame.record.Next);
  return frame.code;
}

// The exception as the library's own run time reports the same failure.
RpcStatus statusOf(DWORD code) {
  switch (code) {
    case 0:
      return RpcStatus::kOk;
    case RPC_S_SERVER_UNAVAILABLE:
    case EPT_S_NOT_REGISTERED:
    case RPC_S_NO_ENDPOINT_FOUND:
    case RPC_S_SERVER_TOO_BUSY:
      return RpcStatus::kNoServer;
    case RPC_S_UNKNOWN_IF:
    case RPC_S_INTERFACE_NOT_FOUND:
    case RPC_S_UNSUPPORTED_TRANS_SYN:
    case RPC_S_ACCESS_DENIED:
      return RpcStatus::kBindRefused;
    case RPC_S_CALL_CANCELLED:
    case ERROR_TIMEOUT:
      return RpcStatus::kTimedOut;
    case RPC_S_CALL_FAILED:
    case RPC_S_CALL_FAILED_DNE:
    case RPC_S_COMM_FAILURE:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return RpcStatus::kBroken;
    case RPC_S_PROTOCOL_ERROR:
    case RPC_X_BAD_STUB_DATA:
    case RPC_X_INVALID_BOUND:
    case RPC_X_NULL_REF_POINTER:
    case RPC_X_ENUM_VALUE_OUT_OF_RANGE:
    case RPC_X_BYTE_COUNT_TOO_SMALL:
      return RpcStatus::kBadReply;
    default:  // what the server raised: RPC_S_PROCNUM_OUT_OF_RANGE, ERROR_NOACCESS ...
      return RpcStatus::kFault;
  }
}

char* writable(const char* text) { return const_cast<char*>(text); }

// The run time's name for `endpoint` (already checked): the endpoint itself,
// or, when VOLTWARD_RPC_DIR is set, "<endpoint>-<its text>" (other signs as
// "_", at most its last 64 characters). Windows' endpoints are one namespace
// for the computer (for the prefix, under Wine): the RPC directory of POSIX
// becomes a part of the name, as the pipe directory does of the pipes'
// names, so that servers and clients that share the variable meet and
// others (tests side by side) do not.
std::string systemEndpoint(const char* endpoint) {
  const std::string part = win32::settingNamePart(Setting::kRpcDir, 64);
  return part.empty() ? std::string(endpoint) : std::string(endpoint) + "-" + part;
}

// The stubs bind through the one implicit handle ServerRpcBinding (see the
// IDL file): a call sets it and makes the call holding this, so the calls of
// a process go one after the other, as on the socket run time's binding.
Mutex callMutex;

struct LongCall {
  std::uint16_t procedure;
  char* clientId;
  char* text;
  LONG result;
};

void runLong(void* context) {
  LongCall* c = static_cast<LongCall*>(context);
  switch (c->procedure) {
    case 0:
      c->result = SrvOpenClient(c->clientId);
      break;
    case 1:
      c->result = SrvCloseClient(c->clientId);
      break;
    case 2:
      c->result = SrvPutRequest(c->clientId, c->text);
      break;
    default:
      c->result = SrvAbandonRequest(c->clientId);
      break;
  }
}

struct TextCall {
  std::uint16_t procedure;
  char* clientId;
  char* result;
};

void runText(void* context) {
  TextCall* c = static_cast<TextCall*>(context);
  switch (c->procedure) {
    case 3:
      c->result = SrvGetResponse(c->clientId);
      break;
    case 4:
      c->result = SrvGetAlert(c->clientId);
      break;
    default:
      c->result = SrvProcedure6(c->clientId);
      break;
  }
}

// ---- The server ---------------------------------------------------------------

Mutex serverMutex;
bool serving TRAXCOMM_GUARDED_BY(serverMutex) = false;
std::atomic<SystemRpcHandler*> currentHandler{nullptr};

// The caller's process: the null binding is the current call's.
long callerPid() {
  ULONG pid = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK || pid == 0) return -1;
  return static_cast<long>(pid);
}

// Only callers of this machine, whose process the run time can name.
RPC_STATUS CALLBACK localCallersOnly(RPC_IF_HANDLE, void*) {
  return callerPid() > 0 ? RPC_S_OK : RPC_S_ACCESS_DENIED;
}

SystemRpcResult dispatch(std::uint16_t procedure, const char* clientId, const char* text) {
  SystemRpcResult result;
  SystemRpcHandler* handler = currentHandler.load();
  if (handler == nullptr) return result;  // stopping: a null or 0 answer
  SystemRpcCall call;
  call.procedure = procedure;
  call.callerPid = callerPid();
  call.clientId = clientId;
  if (text != nullptr) call.text = text;
  return handler->call(call);
}

// A [ptr] argument may come null; the socket run time answers that with
// "bad stub data", and so does this one (before any C++ object exists, as
// the raise leaves the frame without destructors).
void refuseNull(const char* clientId, const char* text = "") {
  if (clientId == nullptr || text == nullptr) RpcRaiseException(RPC_X_BAD_STUB_DATA);
}

LONG serveLong(std::uint16_t procedure, const char* clientId, const char* text = nullptr) {
  return dispatch(procedure, clientId, text).value;
}

char* serveText(std::uint16_t procedure, const char* clientId) {
  SystemRpcResult result = dispatch(procedure, clientId, nullptr);
  if (result.isNull) return nullptr;
  char* copy = static_cast<char*>(MIDL_user_allocate(result.text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, result.text.c_str(), result.text.size() + 1);
  return copy;  // freed by the stub once sent
}

}  // namespace

// The manager functions that the server stub calls (widl's names, prefix
// "Serve").
extern "C" {
LONG __cdecl ServeSrvOpenClient(char* clientId) {
  refuseNull(clientId);
  return serveLong(0, clientId);
}
LONG __cdecl ServeSrvCloseClient(char* clientId) {
  refuseNull(clientId);
  return serveLong(1, clientId);
}
LONG __cdecl ServeSrvPutRequest(char* clientId, char* request) {
  refuseNull(clientId, request);
  return serveLong(2, clientId, request);
}
ServerRpcText __cdecl ServeSrvGetResponse(char* clientId) {
  refuseNull(clientId);
  return serveText(3, clientId);
}
ServerRpcText __cdecl ServeSrvGetAlert(char* clientId) {
  refuseNull(clientId);
  return serveText(4, clientId);
}
LONG __cdecl ServeSrvAbandonRequest(char* clientId) {
  refuseNull(clientId);
  return serveLong(5, clientId);
}
ServerRpcText __cdecl ServeSrvProcedure6(char* clientId) {
  refuseNull(clientId);
  return serveText(6, clientId);
}
}

bool systemRpcAvailable() { return true; }

namespace {

// Ends the calling thread's call if it still runs at the call time: Wine's
// rpcrt4 takes RPC_C_OPT_CALL_TIMEOUT without applying it, so a server that
// held a call would hold the caller for good. A timer of the process's
// timer queue cancels the call at once (RpcCancelThreadEx with no grace;
// Wine cancels the pending read of the call's connection, and the call
// raises). Where the option works, the run time ends the call by itself.
// Lives in the caller's frame around the guarded call.
class CallTimer {
 public:
  explicit CallTimer(int callMs) {
    if (callMs <= 0 ||
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread_, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
      thread_ = nullptr;
      return;
    }
    if (!CreateTimerQueueTimer(&timer_, nullptr, &fire, this, static_cast<DWORD>(callMs), 0,
                               WT_EXECUTEONLYONCE))
      timer_ = nullptr;
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;
  ~CallTimer() {
    // Waits for a callback that runs: none runs once this returns.
    if (timer_ != nullptr) (void)DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
    if (thread_ != nullptr) CloseHandle(thread_);
  }
  // The call has returned: a late callback cancels nothing more.
  void callEnded() {
    MutexLock hold(&mutex_);
    running_ = false;
  }
  // Whether the call was cancelled at its time.
  bool fired() {
    MutexLock hold(&mutex_);
    return fired_;
  }

 private:
  static VOID CALLBACK fire(PVOID context, BOOLEAN) {
    CallTimer* self = static_cast<CallTimer*>(context);
    MutexLock hold(&self->mutex_);
    if (!self->running_) return;
    self->fired_ = true;
    (void)RpcCancelThreadEx(self->thread_, 0);
  }

  HANDLE thread_ = nullptr;
  HANDLE timer_ = nullptr;
  Mutex mutex_;
  bool running_ TRAXCOMM_GUARDED_BY(mutex_) = true;
  bool fired_ TRAXCOMM_GUARDED_BY(mutex_) = false;
};

// The call under the guard and its timer: a call that the timer cancelled
// has timed out, whatever the run time raised for the cancel.
RpcStatus timedCall(void (*body)(void*), void* context, int callMs) {
  CallTimer timer(callMs);
  DWORD code = guarded(body, context);
  timer.callEnded();
  if (code != 0 && timer.fired()) return RpcStatus::kTimedOut;
  return statusOf(code);
}

}  // namespace

// The run time's binding handle, freed with the binding.
struct SystemRpcClient::Binding {
  Binding(handle_t h, int ms) : handle(h), callMs(ms) {}
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding() { RpcBindingFree(&handle); }
  handle_t handle;
  const int callMs;
};

SystemRpcClient::SystemRpcClient(const char* endpoint, int callMs) {
  std::string checked;
  if (!composeStringBinding("ncalrpc", endpoint, &checked)) return;
  const std::string name = systemEndpoint(endpoint);
  RPC_CSTR text = nullptr;
  if (RpcStringBindingComposeA(nullptr, reinterpret_cast<RPC_CSTR>(writable("ncalrpc")), nullptr,
                               reinterpret_cast<RPC_CSTR>(writable(name.c_str())), nullptr,
                               &text) != RPC_S_OK)
    return;
  handle_t binding = nullptr;
  RPC_STATUS s = RpcBindingFromStringBindingA(text, &binding);
  RpcStringFreeA(&text);
  if (s != RPC_S_OK) return;
  // The whole call within callMs: the run time's option where it applies
  // it (Windows), each call's CallTimer where it does not (Wine). The
  // connect keeps the run time's default time-out.
  (void)RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, static_cast<ULONG_PTR>(callMs));
  binding_ = std::make_unique<Binding>(binding, callMs);
}

SystemRpcClient::~SystemRpcClient() = default;

RpcStatus SystemRpcClient::callLong(std::uint16_t procedure, const char* clientId, const char* text,
                                    std::int32_t* result) {
  if (binding_ == nullptr) return RpcStatus::kNoServer;
  if (procedure > 6 || procedure == 3 || procedure == 4 || procedure == 6 || clientId == nullptr ||
      (procedure == 2 && text == nullptr))
    return RpcStatus::kFault;
  LongCall call{procedure, writable(clientId), writable(text), 0};
  MutexLock hold(&callMutex);
  ServerRpcBinding = binding_->handle;
  RpcStatus s = timedCall(&runLong, &call, binding_->callMs);
  if (s == RpcStatus::kOk) *result = static_cast<std::int32_t>(call.result);
  return s;
}

RpcStatus SystemRpcClient::callText(std::uint16_t procedure, const char* clientId,
                                    std::string* text, bool* isNull) {
  if (binding_ == nullptr) return RpcStatus::kNoServer;
  if ((procedure != 3 && procedure != 4 && procedure != 6) || clientId == nullptr)
    return RpcStatus::kFault;
  TextCall call{procedure, writable(clientId), nullptr};
  MutexLock hold(&callMutex);
  ServerRpcBinding = binding_->handle;
  RpcStatus s = timedCall(&runText, &call, binding_->callMs);
  if (s != RpcStatus::kOk) return s;
  *isNull = call.result == nullptr;
  if (call.result != nullptr) {
    text->assign(call.result);
    MIDL_user_free(call.result);
  } else {
    text->clear();
  }
  return s;
}

int startSystemRpcServer(const char* endpoint, SystemRpcHandler* handler) {
  std::string checked;
  if (handler == nullptr || !composeStringBinding("ncalrpc", endpoint, &checked))
    return kSocketBindFailed;
  MutexLock hold(&serverMutex);
  if (serving) return kSocketBindFailed;
  {
    // A live server of another process answers; Windows' named pipes under
    // Wine's ncalrpc would let a second server share the endpoint.
    SystemRpcClient probe(endpoint);
    std::string ignored;
    bool isNull = true;
    if (!probe.valid()) return kSocketBindFailed;
    if (probe.callText(6, "", &ignored, &isNull) != RpcStatus::kNoServer) return kSocketBindFailed;
  }
  const std::string name = systemEndpoint(endpoint);
  RPC_STATUS s = RpcServerUseProtseqEpA(
      reinterpret_cast<RPC_CSTR>(writable("ncalrpc")), RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
      reinterpret_cast<RPC_CSTR>(writable(name.c_str())), nullptr);
  if (s != RPC_S_OK && s != RPC_S_DUPLICATE_ENDPOINT) return kSocketBindFailed;
  currentHandler.store(handler);
  // The longest call: a TRAX message of 65,535 characters and the id, in NDR.
  constexpr unsigned kMaxCallBytes = 128 * 1024;
  s = RpcServerRegisterIf2(ServeServerRpc_v1_0_s_ifspec, nullptr, nullptr, RPC_IF_ALLOW_LOCAL_ONLY,
                           RPC_C_LISTEN_MAX_CALLS_DEFAULT, kMaxCallBytes, &localCallersOnly);
  if (s != RPC_S_OK) {
    currentHandler.store(nullptr);
    return kSocketBindFailed;
  }
  s = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE);
  if (s != RPC_S_OK && s != RPC_S_ALREADY_LISTENING) {
    (void)RpcServerUnregisterIf(ServeServerRpc_v1_0_s_ifspec, nullptr, TRUE);
    currentHandler.store(nullptr);
    return kSocketListenFailed;
  }
  serving = true;
  return kSocketOk;
}

void stopSystemRpcServer() {
  MutexLock hold(&serverMutex);
  if (!serving) return;
  // Calls that come from now on get a null or 0 answer; those that run end
  // before the waits below return.
  currentHandler.store(nullptr);
  (void)RpcMgmtStopServerListening(nullptr);
  (void)RpcMgmtWaitServerListen();
  (void)RpcServerUnregisterIf(ServeServerRpc_v1_0_s_ifspec, nullptr, TRUE);
  serving = false;
}

}  // namespace platform
}  // namespace traxcomm
