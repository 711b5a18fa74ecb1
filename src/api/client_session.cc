#include "api/client_session.h"

#include <traxcomm/event_record.h>

#include <cstdio>
#include <memory>
#include <mutex>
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
#include "transport/networking.h"

namespace traxcomm {

namespace {

constexpr int kConnectCode = 7037;
constexpr int kConnectedEvent = 7008;
constexpr int kLinkStateCode = 207;
constexpr int kLinkLost = 381;

std::mutex sessionMutex;
ClientSession* session = nullptr;

}  // namespace

ClientSession* currentSession() {
  std::lock_guard<std::mutex> guard(sessionMutex);
  return session;
}

void replaceSession(ClientSession* next) {
  ClientSession* previous;
  {
    std::lock_guard<std::mutex> guard(sessionMutex);
    previous = session;
    session = nullptr;
  }
  delete previous;
  std::lock_guard<std::mutex> guard(sessionMutex);
  session = next;
}

ApplicationObject::ApplicationObject() {
  configurationPath_ = configFilePath();
  configuration_ = std::make_unique<ConfigManager>(configurationPath_.c_str());
  errorLog_ = std::make_unique<ErrorLog>(this);
  if (configuration_->status == 45) {
    status = 45;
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
  AttributeObject::Register(code, observer);
  connection_->Register(code, observer);
  return 0;
}

int ClientApplication::Unregister(int code, AttributeObject* observer) {
  int result = AttributeObject::Unregister(code, observer);
  return connection_ != nullptr ? connection_->Unregister(code, observer) : result;
}

int ClientApplication::Set(int code, const void* value) {
  if (connection_ == nullptr) return 46;
  if (code != kConnectCode) return connection_->Set(code, value);
  // A connect may shorten the name in place; the caller's value is read-only.
  if (value == nullptr) return ConnectTo(nullptr);
  std::string name(static_cast<const char*>(value));
  return ConnectTo(&name[0]);
}

int ClientApplication::ConnectTo(char* name) {
  if (connection_ == nullptr) return 46;
  int result = connection_->Connect(name);
  if (result == 0) {
    EventRecord connected(kConnectedEvent, name);
    AttributeObject::Update(&connected);
    if (ServerConnection* server = connection_->server()) server->StartPolling();
  } else if (result == 128) {
    EventRecord lost(kLinkStateCode, kLinkLost);
    AttributeObject::Update(&lost);
  }
  return result;
}

int ClientApplication::Get(int code, void* buffer) {
  return connection_ != nullptr ? connection_->Get(code, buffer) : 46;
}

int ClientApplication::Pause() {
  if (timerService_ != nullptr) timerService_->sleep(1000);
  return 0;
}

int ClientApplication::Shutdown() {
  connection_.reset();
  timerService_.reset();  // clears the process-wide timer service
  return 0;
}

int ClientApplication::OnStart(int, int) { return 0; }

int ClientApplication::SetGroup(Transaction* transaction) {
  return connection_ != nullptr ? connection_->SetGroup(transaction) : 46;
}

int ClientApplication::GetGroup(Transaction* transaction) {
  return connection_ != nullptr ? connection_->GetGroup(transaction) : 46;
}

ClientSession::ClientSession() = default;

ClientSession::~ClientSession() {
  Shutdown();
  stopNetworking();
}

int ClientSession::Start(int mode, int flags) {
  pinCurrentThread();
  startNetworking();
  timerService_ = std::make_unique<NtTimerService>(this);
  connection_ = std::make_unique<ClientConnection>(this);
  connection_->Create();
  OnStart(mode, flags);
  return 0;
}

}  // namespace traxcomm
