/*
 * Keeps the process's one current session and carries its calls down to the connection below it.
 * Start builds the timer service, the RPC binding and then the connection; teardown removes the
 * connection before the binding that its links use. Requests other than a connect pass straight
 * through, and without a connection Set, Get, ConnectTo and the group calls return kNoConnection.
 * ConnectTo also raises the connect events and starts the polling. The current-session pointer is
 * read and written under sessionMutex.
 */
#include "api/client_session.h"

#include <traxcomm/event_record.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api/client_connection.h"
#include "config/config_manager.h"
#include "config/install_location.h"
#include "core/object_table.h"
#include "core/thread.h"
#include "core/timer_service.h"
#include "link/server_connection.h"
#include "log/error_log.h"
#include "platform/message_box.h"
#include "platform/mutex.h"
#include "transport/networking.h"
#include "transport/rpc_binding.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {

platform::Mutex sessionMutex;
ClientSession* session TRAXCOMM_GUARDED_BY(sessionMutex) = nullptr;

}  // namespace

ClientSession* currentSession() {
  platform::MutexLock guard(&sessionMutex);
  return session;
}

// The pointer is null while the previous session is being destroyed, so a call of currentSession()
// in that time gets null and not the dying session; the new one is published only afterwards. The
// delete runs outside the lock, so such a call returns at once instead of waiting for the
// teardown.
void replaceSession(ClientSession* next) {
  ClientSession* previous;
  {
    platform::MutexLock guard(&sessionMutex);
    previous = session;
    session = nullptr;
  }
  delete previous;
  platform::MutexLock guard(&sessionMutex);
  session = next;
}

ApplicationObject::ApplicationObject() {
  configurationPath_ = configFilePath();
  configuration_ = std::make_unique<ConfigManager>(configurationPath_.c_str());
  // Created before the status test, because the missing-file message below is written through it.
  errorLog_ = std::make_unique<ErrorLog>(this);
  if (configuration_->status == codes::kConfigFileMissing) {
    status = codes::kConfigFileMissing;
    std::string text = "Voltwarden exiting.  Cannot find configuration file: " + configurationPath_;
    errorLog_->log(text.c_str(), "mainapp", 112, 0);
    platform::showMessageBox("Message from Voltwarden", text.c_str());
  }
}

ApplicationObject::~ApplicationObject() {
  configuration_.reset();
  errorLog_.reset();
  // Shutdown may have destroyed it already; its destructor clears the
  // process-wide pointer.
  timerService_.reset();
}

ClientApplication::~ClientApplication() {
  // Links run threads that deliver into the connection: stop them first.
  connection_.reset();
}

int ClientApplication::Register(int code, AttributeObject* observer) {
  if (connection_ == nullptr) return 0;
  // Registered in both places: ConnectTo raises its events through this object, while the
  // connection relays those of the server list and the server connection.
  AttributeObject::Register(code, observer);
  connection_->Register(code, observer);
  return 0;
}

int ClientApplication::Unregister(int code, AttributeObject* observer) {
  int result = AttributeObject::Unregister(code, observer);
  return connection_ != nullptr ? connection_->Unregister(code, observer) : result;
}

int ClientApplication::Set(int code, const void* value) {
  if (connection_ == nullptr) return codes::kNoConnection;
  if (code != codes::kConnect) return connection_->Set(code, value);
  // A connect may shorten the name in place; the caller's value is read-only.
  if (value == nullptr) return ConnectTo(nullptr);
  std::string name(static_cast<const char*>(value));
  return ConnectTo(&name[0]);
}

int ClientApplication::ConnectTo(char* name) {
  if (connection_ == nullptr) return codes::kNoConnection;
  int result = connection_->Connect(name);
  if (result == 0) {
    // Connect may have overwritten the name, so the event carries the text it left. The event goes
    // out before the polling starts.
    EventRecord connected(codes::kConnected, name);
    AttributeObject::Update(&connected);
    if (ServerConnection* server = connection_->server()) server->StartPolling();
  } else if (result == codes::kSocketConnectFailed) {
    // Other failures raise no event here and show only in the result.
    EventRecord lost(codes::kLinkState, codes::kLinkStateLost);
    AttributeObject::Update(&lost);
  }
  return result;
}

int ClientApplication::Get(int code, void* buffer) {
  return connection_ != nullptr ? connection_->Get(code, buffer) : codes::kNoConnection;
}

int ClientApplication::Pause() {
  if (timerService_ != nullptr) timerService_->sleep(1000);
  return 0;
}

int ClientApplication::Shutdown() {
  // Resetting an empty pointer does nothing, so the destructor can run this again after an
  // explicit Shutdown.
  connection_.reset();
  timerService_.reset();  // clears the process-wide timer service
  return 0;
}

int ClientApplication::OnStart(int, int) { return 0; }

int ClientApplication::SetGroup(Transaction* transaction) {
  return connection_ != nullptr ? connection_->SetGroup(transaction) : codes::kNoConnection;
}

int ClientApplication::GetGroup(Transaction* transaction) {
  return connection_ != nullptr ? connection_->GetGroup(transaction) : codes::kNoConnection;
}

ClientSession::ClientSession() = default;

ClientSession::~ClientSession() {
  Shutdown();
  // The links that used the binding are gone with the connection.
  if (objectAt(kRpcBindingIndex) == rpcBinding_.get()) setObjectAt(kRpcBindingIndex, nullptr);
  rpcBinding_.reset();
  stopNetworking();
}

int ClientSession::Start(int mode, int flags) {
  pinCurrentThread();
  startNetworking();
  timerService_ = std::make_unique<NtTimerService>(this);
  rpcBinding_ = std::make_unique<RpcBinding>();
  // The binding goes into the table before the connection is created, since the links use it.
  setObjectAt(kRpcBindingIndex, rpcBinding_.get());
  connection_ = std::make_unique<ClientConnection>(this);
  connection_->Create();
  OnStart(mode, flags);
  return 0;
}

}  // namespace traxcomm
