// The seven exported functions (and the bounded read), each forwarding to
// the process-wide client session.

#include <traxcomm/traxcomm.h>

#include <cstring>
#include <new>
#include <string>

#include "api/client_session.h"
#include "core/text.h"

using traxcomm::ClientSession;
using traxcomm::currentSession;

namespace {

constexpr int kServerListCode = 7009;
constexpr int kSessionNotCreated = 1;
constexpr int kAllAttemptsFailed = 87;
constexpr int kMissingText = 4;
constexpr int kNoConnection = 46;
constexpr int kNothingToRegisterWith = 142;
constexpr int kNothingToUnregisterFrom = 143;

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

extern "C" {

TRAXCOMM_API int InitClient(char* serverName) {
  auto* session = new (std::nothrow) ClientSession();
  if (session == nullptr) return kSessionNotCreated;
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
      return kAllAttemptsFailed;
    }
    std::string name(serverName);
    if (session->ConnectTo(&name[0]) == 0) {
      std::strcpy(serverName, name.c_str());
      return 0;
    }
  }
  return kAllAttemptsFailed;
}

TRAXCOMM_API int VwdGet(int code, void* buffer) {
  ClientSession* session = currentSession();
  if (session == nullptr) return kNoConnection;
  if (buffer == nullptr) return kMissingText;
  if (code == kServerListCode) return session->Get(code, buffer);
  return boundedGet(session, code, static_cast<char*>(buffer), TRAXCOMM_MAX_VALUE);
}

TRAXCOMM_API int VwdGetBounded(int code, char* buffer, size_t size) {
  ClientSession* session = currentSession();
  if (session == nullptr) return kNoConnection;
  if (code == kServerListCode) {
    if (buffer == nullptr || size < sizeof(void*)) return kMissingText;
    void* list = nullptr;
    int result = session->Get(code, &list);
    std::memcpy(buffer, &list, sizeof list);
    return result;
  }
  if (buffer == nullptr || size == 0) return kMissingText;
  return boundedGet(session, code, buffer, size);
}

TRAXCOMM_API int VwdSet(int code, const char* value) {
  ClientSession* session = currentSession();
  if (session == nullptr) return kNoConnection;
  if (value == nullptr && code != 7037) return kMissingText;  // 7037 reports 144 itself
  return session->Set(code, value);
}

TRAXCOMM_API int VwdGetGroup(traxcomm::Transaction* transaction) {
  ClientSession* session = currentSession();
  if (session == nullptr) return kNoConnection;
  return transaction != nullptr ? session->GetGroup(transaction) : kMissingText;
}

TRAXCOMM_API int VwdSetGroup(traxcomm::Transaction* transaction) {
  ClientSession* session = currentSession();
  if (session == nullptr) return kNoConnection;
  return transaction != nullptr ? session->SetGroup(transaction) : kMissingText;
}

TRAXCOMM_API int VwdRegisterEventCallBack(int code, traxcomm::AttributeObject* callback) {
  ClientSession* session = currentSession();
  return session != nullptr ? session->Register(code, callback) : kNothingToRegisterWith;
}

TRAXCOMM_API int VwdUnRegisterEventCallBack(int code, traxcomm::AttributeObject* callback) {
  ClientSession* session = currentSession();
  return session != nullptr ? session->Unregister(code, callback) : kNothingToUnregisterFrom;
}

}  // extern "C"
