#ifndef TRAXCOMM_TESTS_SUPPORT_TRAX_PEER_H_
#define TRAXCOMM_TESTS_SUPPORT_TRAX_PEER_H_

// A small scripted TRAX server on loopback for the link tests: one listening
// socket for requests and one for alerts, both on ports the system picks.
// Each request the library sends is recorded and answered by a script (send
// these bytes, pause, close), by default a well-formed reply built from a
// table of attribute values. Alerts are written on demand; the alert port
// can be made to refuse connections, or to close each one at once.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace traxtest {

namespace sock = traxcomm::platform;

// Prefixes a message body (the text from its first "|" on) with its total
// length: at least three digits, zero-padded.
inline std::string withPrefix(const std::string& body) {
  auto digits = [](std::size_t v) {
    int d = 1;
    while (v >= 10) {
      v /= 10;
      ++d;
    }
    return d;
  };
  std::size_t n = body.size();
  int d = digits(n);
  if (digits(n + d) > d) ++d;
  char prefix[32];
  if (d >= 3) {
    std::snprintf(prefix, sizeof prefix, "%zu", n + d);
  } else {
    std::snprintf(prefix, sizeof prefix, "%03zu", n + 3);
  }
  return prefix + body;
}

using Groups = std::vector<std::pair<int, std::string>>;

// A whole message of `type` with the given header numbers and groups.
inline std::string message(int type, int serial, int result, const Groups& groups,
                           const std::string& community = "anyone") {
  std::string body = "|1|" + community + "|" + std::to_string(type) + "|" + std::to_string(serial) +
                     "|" + std::to_string(result) + "|0|";
  for (const auto& g : groups) body += std::to_string(g.first) + "~" + g.second + "|";
  return withPrefix(body);
}

// What the peer read of one request.
struct Request {
  std::string text;
  int type = -1;
  int serial = 0;
  std::vector<int> codes;             // group ids in order
  std::map<int, std::string> values;  // group texts
};

inline std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

inline Request parseRequest(const std::string& text) {
  Request r;
  r.text = text;
  std::vector<std::string> f = splitAt(text, '|');
  if (f.size() < 7) return r;
  r.type = std::atoi(f[3].c_str());
  r.serial = std::atoi(f[4].c_str());
  for (std::size_t i = 7; i < f.size(); ++i) {
    std::size_t tilde = f[i].rfind('~');
    if (tilde == std::string::npos) continue;
    int code = std::atoi(f[i].c_str());
    r.codes.push_back(code);
    r.values[code] = f[i].substr(tilde + 1);
  }
  return r;
}

// One step of the peer's answer to a request.
struct Action {
  enum Kind { kSend, kPause, kClose };
  Kind kind;
  std::string bytes;
  int ms = 0;
};
using Script = std::vector<Action>;  // empty: no answer at all

inline Action sendBytes(std::string bytes) { return Action{Action::kSend, std::move(bytes), 0}; }
inline Action pause(int ms) { return Action{Action::kPause, std::string(), ms}; }
inline Action closeConnection() { return Action{Action::kClose, std::string(), 0}; }

class TraxPeer {
 public:
  using Responder = std::function<Script(const Request&)>;

  TraxPeer() {
    sock::startSockets();
    ok_ = sock::listenIpv4("127.0.0.1", 0, 4, &requestListener_, &requestPort_) == 0 &&
          sock::listenIpv4("127.0.0.1", 0, 4, &alertListener_, &alertPort_) == 0;
    requestThread_ = std::thread([this] { serveRequests(); });
    alertThread_ = std::thread([this] { serveAlerts(); });
  }
  TraxPeer(const TraxPeer&) = delete;
  TraxPeer& operator=(const TraxPeer&) = delete;

  ~TraxPeer() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    interrupter_.raise();
    changed_.notify_all();
    requestThread_.join();
    alertThread_.join();
    sock::closeSocket(requestListener_);
    if (alertListener_ != sock::kNoSocket) sock::closeSocket(alertListener_);
    if (alertConnection_ != sock::kNoSocket) sock::closeSocket(alertConnection_);
    sock::stopSockets();
  }

  bool ok() const { return ok_; }
  std::uint16_t requestPort() const { return requestPort_; }
  std::uint16_t alertPort() const { return alertPort_; }

  // Replaces the default answers.
  void setResponder(Responder responder) {
    std::lock_guard<std::mutex> hold(mutex_);
    responder_ = std::move(responder);
  }
  // The value the default answer gives for `code` ("" when none is set).
  void setValue(int code, const std::string& value) {
    std::lock_guard<std::mutex> hold(mutex_);
    values_[code] = value;
  }
  std::string value(int code) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = values_.find(code);
    return it != values_.end() ? it->second : std::string();
  }

  // The default answer: a reply with result 0 and, for each group, the
  // table's value (a write stores its values first).
  Script defaultAnswer(const Request& r) {
    Groups groups;
    std::lock_guard<std::mutex> hold(mutex_);
    for (int code : r.codes) {
      if (r.type == 1 || r.type == 9) values_[code] = r.values.at(code);
      groups.emplace_back(code, values_[code]);
    }
    return {sendBytes(message(r.type, r.serial, 0, groups))};
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  int requestCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(requests_.size());
  }
  int requestConnections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requestConnections_;
  }
  // Waits until at least `n` requests have arrived.
  bool waitForRequests(int n, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(requests_.size()) >= n; });
  }
  bool waitForAlertConnection(int timeoutMs) { return waitForAlertConnections(1, timeoutMs); }
  // Waits until `count` alert connections have been accepted in all; the
  // last one is where sendAlert writes.
  bool waitForAlertConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
      return alertConnection_ != sock::kNoSocket && alertConnections_ >= count;
    });
  }
  // Writes `bytes` on the alert connection in one write.
  bool sendAlert(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (alertConnection_ == sock::kNoSocket) return false;
    return sock::sendAll(alertConnection_, bytes.data(), bytes.size()) == 0;
  }
  // How the alert port treats connections: kKeep serves them (the last one
  // receives sendAlert), kCloseAtOnce accepts and closes each one, kRefuse
  // stops listening (the port stays reserved for this peer), so a connect
  // is refused. Returns once the port behaves so.
  enum class AlertPort { kKeep, kCloseAtOnce, kRefuse };
  void setAlertPort(AlertPort mode) {
    std::unique_lock<std::mutex> hold(mutex_);
    alertMode_ = mode;  // the alert thread applies it within one accept wait
    changed_.wait(hold, [&] { return alertModeApplied_ == mode || stop_; });
  }
  // Alert connections accepted in all, closed-at-once ones included.
  int alertConnections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return alertConnections_;
  }

  // Ends both connections from the peer's side; the listeners stay, so the
  // library can connect again.
  void dropConnections() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (requestConnection_ != sock::kNoSocket) sock::shutdownSocket(requestConnection_);
    if (alertConnection_ != sock::kNoSocket) {
      sock::closeSocket(alertConnection_);
      alertConnection_ = sock::kNoSocket;
    }
  }

 private:
  bool stopping() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return stop_;
  }

  void serveRequests() {
    while (!stopping()) {
      sock::SocketId connection = sock::kNoSocket;
      if (sock::acceptConnection(requestListener_, 100, &interrupter_, &connection) != 0) continue;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requestConnection_ = connection;
        ++requestConnections_;
      }
      serveConnection(connection);
      std::lock_guard<std::mutex> hold(mutex_);
      requestConnection_ = sock::kNoSocket;
      sock::closeSocket(connection);
    }
  }

  // Reads requests by their length prefix and plays each one's script.
  void serveConnection(sock::SocketId connection) {
    std::string pending;
    while (!stopping()) {
      sock::WaitResult w = sock::waitReadable(connection, 100, &interrupter_);
      if (w == sock::WaitResult::kTimedOut) continue;
      if (w != sock::WaitResult::kReady) return;
      char chunk[4096];
      std::size_t got = 0;
      if (sock::receiveSome(connection, chunk, sizeof chunk, &got) != 0) return;
      pending.append(chunk, got);
      for (;;) {
        std::size_t bar = pending.find('|');
        if (bar == std::string::npos) break;
        std::size_t total = std::strtoul(pending.c_str(), nullptr, 10);
        if (total == 0 || pending.size() < total) break;
        Request r = parseRequest(pending.substr(0, total));
        pending.erase(0, total);
        Responder responder;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          requests_.push_back(r);
          responder = responder_;
        }
        changed_.notify_all();
        Script script = responder ? responder(r) : defaultAnswer(r);
        if (!play(connection, script)) return;
      }
    }
  }

  // False when the script closed the connection or it broke.
  bool play(sock::SocketId connection, const Script& script) {
    for (const Action& a : script) {
      switch (a.kind) {
        case Action::kSend:
          if (sock::sendAll(connection, a.bytes.data(), a.bytes.size()) != 0) return false;
          break;
        case Action::kPause: {
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.ms);
          while (std::chrono::steady_clock::now() < until) {
            if (stopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          break;
        }
        case Action::kClose:
          return false;
      }
    }
    return true;
  }

  // Only this thread touches the alert listener while the peer runs.
  void serveAlerts() {
    while (!stopping()) {
      AlertPort mode;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        mode = alertMode_;
        if (alertModeApplied_ != mode) {
          if (mode == AlertPort::kRefuse) {
            if (alertListener_ != sock::kNoSocket) sock::closeSocket(alertListener_);
            alertListener_ = sock::kNoSocket;
            if (alertConnection_ != sock::kNoSocket) sock::closeSocket(alertConnection_);
            alertConnection_ = sock::kNoSocket;
          } else if (alertListener_ == sock::kNoSocket) {
            std::uint16_t port = 0;
            if (sock::listenIpv4("127.0.0.1", alertPort_, 4, &alertListener_, &port) != 0) {
              alertListener_ = sock::kNoSocket;
            }
          }
          if (alertListener_ != sock::kNoSocket || mode == AlertPort::kRefuse) {
            alertModeApplied_ = mode;
          }
        }
      }
      changed_.notify_all();
      if (alertListener_ == sock::kNoSocket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      sock::SocketId connection = sock::kNoSocket;
      if (sock::acceptConnection(alertListener_, 100, &interrupter_, &connection) != 0) continue;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ++alertConnections_;
        if (alertMode_ == AlertPort::kCloseAtOnce) {
          sock::closeSocket(connection);
        } else {
          if (alertConnection_ != sock::kNoSocket) sock::closeSocket(alertConnection_);
          alertConnection_ = connection;
        }
      }
      changed_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool ok_ = false;
  sock::Interrupter interrupter_;
  sock::SocketId requestListener_ = sock::kNoSocket;
  sock::SocketId alertListener_ = sock::kNoSocket;
  std::uint16_t requestPort_ = 0;
  std::uint16_t alertPort_ = 0;
  sock::SocketId requestConnection_ = sock::kNoSocket;
  sock::SocketId alertConnection_ = sock::kNoSocket;
  int requestConnections_ = 0;
  int alertConnections_ = 0;
  AlertPort alertMode_ = AlertPort::kKeep;
  AlertPort alertModeApplied_ = AlertPort::kKeep;
  Responder responder_;
  std::map<int, std::string> values_;
  std::vector<Request> requests_;
  std::thread requestThread_;
  std::thread alertThread_;
};

}  // namespace traxtest

#endif  // TRAXCOMM_TESTS_SUPPORT_TRAX_PEER_H_
