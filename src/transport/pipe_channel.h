#ifndef TRAXCOMM_TRANSPORT_PIPE_CHANNEL_H_
#define TRAXCOMM_TRANSPORT_PIPE_CHANNEL_H_

#include <traxcomm/base_object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/named_pipe.h"

namespace traxcomm {

namespace platform {
class Interrupter;
}  // namespace platform

// A channel known by its full name: the base of the named-pipe channel.
// The name never changes after construction; two channels of one name
// (byte for byte, letter case included) are equal.
class NamedConnection : public AttributeObject {
 public:
  static constexpr int kClassId = 72;

  explicit NamedConnection(const char* name);
  NamedConnection(const NamedConnection&) = delete;
  NamedConnection& operator=(const NamedConnection&) = delete;
  ~NamedConnection() override;

  int ClassId() const override { return kClassId; }
  int IsEqual(const BaseObject* other) const override;

  virtual int reserved() = 0;
  [[nodiscard]] virtual int open() = 0;
  [[nodiscard]] virtual int write(const char* text) = 0;
  // Reads one message (see PipeChannel::read); the buffer holds
  // kReadBufferSize bytes.
  [[nodiscard]] virtual int read(char* buffer, std::uint16_t* length, int timeout) = 0;
  virtual int close() = 0;
  virtual int reservedC() { return 0; }
  virtual void reservedA(int /*ignored*/) {}
  virtual void reservedB(int /*ignored*/) {}

  const char* name() const { return name_.c_str(); }
  // 1 from construction, 0 while the channel is open.
  int isClosed() const { return closed_.load(); }

  // Largest message part one read takes, and the buffer a read needs: that
  // and one byte for the terminating NUL.
  static constexpr std::size_t kReadLength = 8192;
  static constexpr std::size_t kReadBufferSize = kReadLength + 1;

 protected:
  const std::string name_;
  // Read by the link's threads while the owner may close the channel.
  std::atomic<int> closed_{1};
};

// The client end of one named pipe, opened by its full path ("\\.\PIPE\NAME"
// or "\\HOST\PIPE\NAME"). One write sends one message; one read takes one
// message of at most 8,192 bytes, leaving the rest of a longer one for the
// next reads. No lock: one thread drives a channel at a time; shutdown()
// alone may come from another thread, to end a read that waits.
class PipeChannel final : public NamedConnection {
 public:
  static constexpr int kClassId = 61;
  // How long open waits after a busy answer for a free instance.
  static constexpr int kBusyWaitMs = 5000;

  // The channel starts closed.
  explicit PipeChannel(const char* path);
  // Closes the pipe when it is open.
  ~PipeChannel() override;

  int ClassId() const override { return kClassId; }
  int reserved() override { return 0; }
  // 0 when the pipe is open; 7 when it does not exist, refuses this process,
  // or stayed busy through a wait of kBusyWaitMs after each busy answer.
  // A failed open leaves the channel as it was.
  [[nodiscard]] int open() override;
  // Writes strlen(text) bytes as one message (the NUL is not sent): 0, or
  // 10 when the channel is not open, the pipe is broken or the text is no
  // message the pipe can carry.
  [[nodiscard]] int write(const char* text) override;
  // readWithin(buffer, length, -1, nullptr): waits for a message without a
  // limit (the time-out argument is not used).
  [[nodiscard]] int read(char* buffer, std::uint16_t* length, int timeout) override;
  // Reads the next message, or the next part of one that did not fit the
  // last read, into buffer (kReadBufferSize bytes): at most kReadLength
  // bytes, then a NUL at buffer[count]; *length = count. Waits up to
  // timeoutMs (negative: no limit), ending early when `stop` (may be null)
  // is raised. 0 on success (an empty message gives length 0); 11 when the
  // read failed, the pipe broke or closed, or the wait ended first.
  [[nodiscard]] int readWithin(char* buffer, std::uint16_t* length, int timeoutMs,
                               const platform::Interrupter* stop);
  // Same as write, with a limit on the wait for room in the pipe.
  [[nodiscard]] int writeWithin(const char* text, int timeoutMs);
  // True when the last read left part of its message for the next.
  bool messageContinues() const { return continues_; }
  // Drops what is left of a message that the last read did not take whole.
  void dropRestOfMessage();
  // Ends a read that waits in another thread; the channel stays open until
  // close.
  void shutdown() { end_.shutdown(); }
  // Always 0; closes the pipe when it is open.
  int close() override;

 private:
  platform::PipeEnd end_;
  bool continues_ = false;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_PIPE_CHANNEL_H_
