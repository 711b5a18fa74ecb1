#ifndef TRAXCOMM_API_CLIENT_SESSION_H_
#define TRAXCOMM_API_CLIENT_SESSION_H_

#include <traxcomm/base_object.h>

#include <memory>
#include <string>

namespace traxcomm {

class ClientConnection;
class ConfigManager;
class ErrorLog;
class NtTimerService;
class RpcBinding;
class Transaction;

// The application base: owns the configuration, the error log and the timer
// service. Log messages from here carry the tag "mainapp".
class ApplicationObject : public AttributeObject {
 public:
  ApplicationObject();
  ~ApplicationObject() override;

  int Set(int code, const void* value) override = 0;
  int Get(int code, void* buffer) override = 0;
  virtual int Pause() = 0;
  virtual int Shutdown() = 0;

  ConfigManager* configuration() const { return configuration_.get(); }
  ErrorLog* errorLog() const { return errorLog_.get(); }
  NtTimerService* timerService() const { return timerService_.get(); }
  // The path of VOLTWARD.INI that the session reads.
  const std::string& configurationPath() const { return configurationPath_; }

 protected:
  std::unique_ptr<NtTimerService> timerService_;
  std::unique_ptr<ConfigManager> configuration_;
  std::unique_ptr<ErrorLog> errorLog_;
  std::string configurationPath_;
};

class ClientApplication : public ApplicationObject {
 public:
  ClientApplication() = default;
  ~ClientApplication() override;

  int Register(int code, AttributeObject* observer) override;
  int Unregister(int code, AttributeObject* observer) override;
  int Set(int code, const void* value) override;
  int Get(int code, void* buffer) override;
  // Sleeps 1,000 ms through the timer service, when there is one.
  int Pause() override;
  // Deletes the connection and the timer service.
  int Shutdown() override;
  virtual int OnStart(int mode, int flags);
  // Set(7037) on a writable name: connects, then raises 7008 and starts
  // polling, or raises (207, 381) when the connect reports 128. A connect by
  // dotted address may overwrite `name` with the (not longer) host name.
  [[nodiscard]] int ConnectTo(char* name);
  [[nodiscard]] virtual int SetGroup(Transaction* transaction);
  [[nodiscard]] virtual int GetGroup(Transaction* transaction);

  ClientConnection* connection() const { return connection_.get(); }

 protected:
  std::unique_ptr<ClientConnection> connection_;
};

// The process-wide client session behind the exports.
class ClientSession final : public ClientApplication {
 public:
  ClientSession();
  ~ClientSession() override;

  // Pins the thread, starts networking, creates the timer service, the RPC
  // binding (object table index 2) and the connection. Returns 0.
  int Start(int mode, int flags);

 private:
  // The process's local RPC binding, also at index 2 of the object table.
  std::unique_ptr<RpcBinding> rpcBinding_;
};

// The session that the exports use; null until InitClient.
ClientSession* currentSession();
// Replaces the current session; the previous one, if any, is destroyed
// first so that two sessions never run side by side.
void replaceSession(ClientSession* session);

}  // namespace traxcomm

#endif  // TRAXCOMM_API_CLIENT_SESSION_H_
