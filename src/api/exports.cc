// The seven exported functions (and the bounded read), each forwarding to
// the process-wide client session.

#include <traxcomm/traxcomm.h>

#include <cstring>
#include <new>
#include <string>

#include "api/client_session.h"
#include "api/foreign_callback.h"
#include "core/text.h"
#include "traxcomm/codes.h"

using traxcomm::ClientSession;
using traxcomm::currentSession;
namespace codes = traxcomm::codes;

namespace {

// Reads into a buffer of the library's largest value, so that whatever the
// server sends, no more than the caller's `size` bytes are written.
int boundedGet(ClientSession* session, int code, char* buffer, size_t size) {
  char value[TRAXCOMM_MAX_VALUE];
  value[0] = '\0';
  int result = session->Get(code, value);
  value[TRAXCOMM_MAX_VALUE - 1] = '\0';
  traxcomm::copyBounded(buffer, size, value);
  return result;
}

}  // namespace

// No C++ exception leaves an export: the caller may be C, or C++ built
// with another run time, and the C interface promises a result code. A
// failure that throws inside the library (running out of memory, above all)
// comes back as kInternalFailure.
extern "C" {

TRAXCOMM_API int InitClient(char* serverName) try {
  auto* session = new (std::nothrow) ClientSession();
  if (session == nullptr) return codes::kSessionNotCreated;
  traxcomm::replaceSession(session);
  session->Start(1, 0);
  // Every attempt starts from the caller's text: a first attempt that
  // shortened a dotted address to a host name must not send the retries
  // through the host name's share test. The caller's buffer changes once, on
  // success (the new text is never longer).
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) session->Pause();
    if (serverName == nullptr) {
      // Without a name no attempt can succeed, so none is repeated: the
      // session is there at once for what needs no server (the list of
      // known servers, 7009).
      if (session->ConnectTo(nullptr) == 0) return 0;
      return codes::kInitClientFailed;
    }
    std::string name(serverName);
    if (session->ConnectTo(&name[0]) == 0) {
      std::strcpy(serverName, name.c_str());
      return 0;
    }
  }
  return codes::kInitClientFailed;
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdGet(int code, void* buffer) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNoConnection;
  if (buffer == nullptr) return codes::kMissingText;
  if (code == codes::kServerList) return session->Get(code, buffer);
  return boundedGet(session, code, static_cast<char*>(buffer), TRAXCOMM_MAX_VALUE);
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdGetBounded(int code, char* buffer, size_t size) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNoConnection;
  if (code == codes::kServerList) {
    if (buffer == nullptr || size < sizeof(void*)) return codes::kMissingText;
    void* list = nullptr;
    int result = session->Get(code, &list);
    std::memcpy(buffer, &list, sizeof list);
    return result;
  }
  if (buffer == nullptr || size == 0) return codes::kMissingText;
  return boundedGet(session, code, buffer, size);
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdSet(int code, const char* value) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNoConnection;
  if (value == nullptr && code != codes::kConnect)
    return codes::kMissingText;  // a connect reports kNoServerName itself
  return session->Set(code, value);
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdGetGroup(traxcomm::Transaction* transaction) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNoConnection;
  return transaction != nullptr ? session->GetGroup(transaction) : codes::kMissingText;
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdSetGroup(traxcomm::Transaction* transaction) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNoConnection;
  return transaction != nullptr ? session->SetGroup(transaction) : codes::kMissingText;
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdRegisterEventCallBack(int code, traxcomm::AttributeObject* callback) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNothingToRegisterWith;
  // An object laid out by another compiler is registered through an
  // adapter (api/foreign_callback.h).
  traxcomm::AttributeObject* target = traxcomm::adoptCallback(callback);
  if (target == nullptr && callback != nullptr) return codes::kInternalFailure;
  int result = session->Register(code, target);
  if (result != 0 && target != callback) traxcomm::releaseCallback(callback);
  return result;
} catch (...) {
  return codes::kInternalFailure;
}

TRAXCOMM_API int VwdUnRegisterEventCallBack(int code, traxcomm::AttributeObject* callback) try {
  ClientSession* session = currentSession();
  if (session == nullptr) return codes::kNothingToUnregisterFrom;
  traxcomm::AttributeObject* target = traxcomm::registeredFor(callback);
  int result = session->Unregister(code, target);
  if (result == 0 && target != callback) traxcomm::releaseCallback(callback);
  return result;
} catch (...) {
  return codes::kInternalFailure;
}

}  // extern "C"
