#include "api/client_connection.h"

#include <memory>

#include "api/client_session.h"
#include "config/config_manager.h"
#include "core/observer_registry.h"
#include "link/ipx_bindery_source.h"
#include "link/local_bindery_source.h"
#include "link/pipe_server_source.h"
#include "link/server_connection.h"
#include "link/server_list.h"
#include "link/udp_bindery_source.h"
#include "traxcomm/codes.h"

namespace traxcomm {

namespace {
bool isServerListEvent(int code) {
  return code >= codes::kServerAdded && code <= codes::kServerChanged;
}
}  // namespace

LinkHolder::~LinkHolder() = default;

ClientConnection::ClientConnection(ClientSession* owner) : owner_(owner) {}

ClientConnection::~ClientConnection() {
  // The server connection first: its link's threads deliver into this
  // object, and its reconnecting thread reads the server list.
  server_.reset();
  owner_ = nullptr;
  serverList_.reset();
}

int ClientConnection::Create() {
  serverList_ = std::make_unique<ServerList>(this);
  // The discovery sources that are built: the local bindery file, the UDP
  // bindery and the IPX bindery.
  serverList_->SetSource(ServerList::kSourceA, std::make_unique<LocalBinderySource>(
                                                   LocalBindery::ConfiguredPath(configManager())));
  // The named-pipe servers of the pipe directory.
  serverList_->SetSource(ServerList::kSourceB, std::make_unique<PipeServerSource>());
  // The UDP bindery, when the configuration turns it on.
  UdpBinderySettings udp = UdpBinderySettings::FromConfiguration(configManager());
  if (udp.enabled) {
    auto source = std::make_unique<UdpBinderySource>(udp, serverList_.get());
    // The list works without it.
    if (source->Start() == codes::kOk)
      serverList_->SetSource(ServerList::kSourceC, std::move(source));
  }
  // The IPX bindery, likewise.
  IpxBinderySettings ipx = IpxBinderySettings::FromConfiguration(configManager());
  if (ipx.enabled) {
    auto source = std::make_unique<IpxBinderySource>(ipx, serverList_.get());
    if (source->Start() == codes::kOk)
      serverList_->SetSource(ServerList::kSourceD, std::move(source));
  }
  server_ = std::make_unique<ServerConnection>(this, serverList_.get());
  return 0;
}

AttributeObject* ClientConnection::carrierOf(int code) const {
  if (isServerListEvent(code)) return serverList_.get();
  return server_.get();
}

int ClientConnection::Register(int code, AttributeObject* observer) {
  if (AttributeObject::Register(code, observer) != 0) return 0;  // already there
  AttributeObject* carrier = carrierOf(code);
  if (carrier == nullptr) return codes::kNothingToRegisterWith;
  // Every time, not only for the code's first callback: two first callbacks
  // registering at once would otherwise both see two and neither pass it on.
  // The object below keeps one registration (a repeat answers 67).
  carrier->Register(code, this);
  return 0;
}

int ClientConnection::Unregister(int code, AttributeObject* observer) {
  int before = registry() != nullptr ? registry()->ObserverCount(code) : 0;
  AttributeObject::Unregister(code, observer);
  AttributeObject* carrier = carrierOf(code);
  if (carrier == nullptr) return codes::kNothingToUnregisterFrom;
  if (before > 0 && registry()->ObserverCount(code) == 0) {
    carrier->Unregister(code, this);
    // A callback that registered meanwhile must keep its events.
    if (registry()->ObserverCount(code) > 0) carrier->Register(code, this);
  }
  return 0;
}

int ClientConnection::Set(int code, const void* value) {
  if (code == codes::kAddToLocalBindery || code == codes::kRemoveFromLocalBindery) {
    return editLocalBindery(code, static_cast<const char*>(value));
  }
  if (code == codes::kServerList || code == codes::kConnect) {
    if (serverList_ != nullptr) serverList_->Set(code, value);
    return 0;
  }
  return server_ != nullptr ? server_->Set(code, value) : codes::kNoConnection;
}

int ClientConnection::Get(int code, void* buffer) {
  if (code == codes::kServerList) {
    *static_cast<void**>(buffer) = serverList_ != nullptr ? serverList_->CurrentList() : nullptr;
    return 0;
  }
  return server_ != nullptr ? server_->Get(code, buffer) : codes::kNoConnection;
}

int ClientConnection::DropLink() {
  if (server_ != nullptr) server_->DropLink();
  return 0;
}

int ClientConnection::Connect(char* name) {
  return server_ != nullptr ? server_->Connect(name) : 0;
}

int ClientConnection::GetGroup(Transaction* transaction) {
  return server_ != nullptr ? server_->GetGroup(transaction) : codes::kNoConnection;
}

int ClientConnection::SetGroup(Transaction* transaction) {
  return server_ != nullptr ? server_->SetGroup(transaction) : codes::kNoConnection;
}

}  // namespace traxcomm
