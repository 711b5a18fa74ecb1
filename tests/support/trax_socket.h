#ifndef TRAXCOMM_TESTS_SUPPORT_TRAX_SOCKET_H_
#define TRAXCOMM_TESTS_SUPPORT_TRAX_SOCKET_H_

// A bare TRAX peer for tests: one TCP connection on loopback that sends
// message texts and reads whole messages back by their length prefix.
//
//   traxcomm::testsupport::TraxSocket client;
//   ASSERT_TRUE(client.Connect(server.request_port()));
//   std::string reply;
//   ASSERT_TRUE(client.Exchange(TraxSocket::Frame("|1|anyone|0|5|0|0|6~|"), &reply));
//   // reply == "029|1|anyone|0|5|0|0|6~100.0|"
//
// Built on the platform socket layer. Not thread-safe: one thread per
// instance.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/socket.h"

namespace traxcomm {
namespace testsupport {

class TraxSocket {
 public:
  TraxSocket() = default;
  TraxSocket(const TraxSocket&) = delete;
  TraxSocket& operator=(const TraxSocket&) = delete;
  ~TraxSocket() { Close(); }

  // The whole message for `body`, the text from the first "|" on: the body
  // with its length prefix (at least three digits) in front.
  static std::string Frame(const std::string& body) {
    std::size_t total = body.size() + 3;
    while (std::to_string(total).size() + body.size() > total) ++total;
    std::string prefix = std::to_string(total);
    if (prefix.size() < 3) prefix.insert(0, 3 - prefix.size(), '0');
    return prefix + body;
  }

  // Connects to 127.0.0.1:port.
  bool Connect(std::uint16_t port) {
    Close();
    platform::SocketAddress address;
    if (!platform::makeIpv4Address("127.0.0.1", port, &address)) return false;
    if (platform::createSocket(platform::kFamilyInet, platform::kTypeStream,
                               platform::kProtocolDefault, &socket_) != 0) {
      return false;
    }
    if (platform::connectSocket(socket_, address, 16) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (socket_ != platform::kNoSocket) platform::closeSocket(socket_);
    socket_ = platform::kNoSocket;
    buffer_.clear();
  }

  bool connected() const { return socket_ != platform::kNoSocket; }

  // Sends raw bytes (a message, part of one, or anything at all).
  bool Send(const std::string& bytes) {
    return connected() && platform::sendAll(socket_, bytes.data(), bytes.size()) == 0;
  }

  // Reads one whole message within `timeout_ms`. False on time-out, when
  // the peer closed the connection (closed() then tells), or when the
  // received text has no usable length prefix (its bytes are in *message).
  bool ReadMessage(std::string* message, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t bar = buffer_.find('|');
      if (bar != std::string::npos && bar > 0 && bar < 10) {
        std::size_t total = std::strtoul(buffer_.substr(0, bar).c_str(), nullptr, 10);
        if (total > bar && buffer_.size() >= total) {
          *message = buffer_.substr(0, total);
          buffer_.erase(0, total);
          return true;
        }
      } else if (buffer_.size() >= 10 || bar == 0) {
        *message = buffer_;
        return false;
      }
      if (!Receive(deadline)) {
        *message = buffer_;
        return false;
      }
    }
  }

  // Reads whatever arrives within `timeout_ms` (or until the peer closes).
  std::string ReadAvailable(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Receive(deadline)) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }

  // Sends a message and reads the reply.
  bool Exchange(const std::string& message, std::string* reply, int timeout_ms = 5000) {
    return Send(message) && ReadMessage(reply, timeout_ms);
  }

  // True once a read found the connection closed by the peer.
  bool closed() const { return closed_; }

  // Waits up to `timeout_ms` for the peer to close the connection; bytes
  // that arrive meanwhile are kept.
  bool WaitForClose(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && Receive(deadline)) {
    }
    return closed_;
  }

 private:
  // One receive before `deadline`: false on time-out, close or failure.
  bool Receive(std::chrono::steady_clock::time_point deadline) {
    if (!connected() || closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    if (platform::waitReadable(socket_, static_cast<int>(left), nullptr) !=
        platform::WaitResult::kReady) {
      return false;
    }
    char chunk[4096];
    std::size_t received = 0;
    int rc = platform::receiveSome(socket_, chunk, sizeof chunk, &received);
    if (rc != 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, received);
    return true;
  }

  platform::SocketId socket_ = platform::kNoSocket;  // owned
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace testsupport
}  // namespace traxcomm

#endif  // TRAXCOMM_TESTS_SUPPORT_TRAX_SOCKET_H_
