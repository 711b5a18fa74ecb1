#ifndef TRAXCOMM_TRANSPORT_TRANSPORT_CHANNEL_H_
#define TRAXCOMM_TRANSPORT_TRANSPORT_CHANNEL_H_

#include <traxcomm/base_object.h>

#include <atomic>
#include <cstdint>

namespace traxcomm {

// A channel that carries whole TRAX message texts to and from a server: the
// base of the socket channels and the RPC endpoints. A channel moves bytes
// only; a link reads whole messages by their length prefix.
class TransportChannel : public AttributeObject {
 public:
  TransportChannel() = default;
  ~TransportChannel() override = default;

  // First operation of the channel interface; the socket channels answer 0.
  virtual int reserved() = 0;
  // Connects the channel: 0 or a transport code.
  [[nodiscard]] virtual int open() = 0;
  // Sends one message text without its terminating NUL: 0 or a code.
  [[nodiscard]] virtual int send(const char* text) = 0;
  // Releases the connection: 0 or a code.
  virtual int close() = 0;
  // Reads what has arrived, at most *length bytes, into buffer; *length
  // becomes the number of bytes read (0 when nothing came in time).
  // timeoutMs: the caller's wait, -1 for the channel's own choice.
  [[nodiscard]] virtual int receive(char* buffer, std::uint16_t* length, int timeoutMs) = 0;
  // Two more operations of the interface that no channel of this library
  // gives any meaning to.
  virtual void reservedA(int /*ignored*/) {}
  virtual void reservedB(int /*ignored*/) {}

  // 1 at construction and after close, 0 once the channel is connected.
  int isClosed() const { return closed_.load(); }

 protected:
  // Read by the link's threads while the owner may close the channel.
  std::atomic<int> closed_{1};
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_TRANSPORT_CHANNEL_H_
