#ifndef TRAXCOMM_API_CLIENT_CONNECTION_H_
#define TRAXCOMM_API_CLIENT_CONNECTION_H_

#include <traxcomm/base_object.h>

#include <memory>

namespace traxcomm {

class ClientSession;
class ServerConnection;
class ServerList;
class ServerLink;
class Transaction;

// Owns one inner object and leaves the routing to its subclass.
class LinkHolder : public AttributeObject {
 public:
  ~LinkHolder() override;

  int Set(int code, const void* value) override = 0;
  int Get(int code, void* buffer) override = 0;
  virtual int Create() = 0;
  virtual int DropLink() = 0;

 protected:
  std::unique_ptr<ServerConnection> server_;
};

// The session's connection: routes each request to the server list or to the
// server connection, and relays the events of both to the caller's callbacks.
//
// The caller's callbacks are registered in this object's own registry; the
// connection registers itself once per event code with the object below it
// (when the code's first callback arrives) and unregisters itself when the
// code's last callback leaves, so each callback gets each event once while
// it is registered, however many share a code.
class ClientConnection final : public LinkHolder {
 public:
  explicit ClientConnection(ClientSession* owner);
  ~ClientConnection() override;

  int Register(int code, AttributeObject* observer) override;
  int Unregister(int code, AttributeObject* observer) override;
  int Set(int code, const void* value) override;
  int Get(int code, void* buffer) override;
  // Creates the server list and the server connection.
  int Create() override;
  int DropLink() override;
  [[nodiscard]] int Connect(char* name);
  [[nodiscard]] int GetGroup(Transaction* transaction);
  [[nodiscard]] int SetGroup(Transaction* transaction);

  ServerConnection* server() const { return server_.get(); }
  ServerList* serverList() const { return serverList_.get(); }

 private:
  // The object that carries `code`: the server list for 7025 to 7027, the
  // server connection for every other code.
  AttributeObject* carrierOf(int code) const;

  ClientSession* owner_;  // not owned
  std::unique_ptr<ServerList> serverList_;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_API_CLIENT_CONNECTION_H_
