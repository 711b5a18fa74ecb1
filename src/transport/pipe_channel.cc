/*
 * Carries text messages over the client end of a named pipe. open must succeed before a write can;
 * read and write are the unlimited-wait forms of readWithin and writeWithin. `closed_` tells
 * whether the pipe is held, and `continues_` whether the next read resumes a message.
 */
#include "transport/pipe_channel.h"

#include <cstring>

#include "traxcomm/codes.h"

namespace traxcomm {

NamedConnection::NamedConnection(const char* name) : name_(name != nullptr ? name : "") {}

NamedConnection::~NamedConnection() = default;

int NamedConnection::IsEqual(const BaseObject* other) const {
  // The cast gives null for a null or unrelated object, which then counts as unequal.
  auto* named = dynamic_cast<const NamedConnection*>(other);
  return named != nullptr && name_ == named->name_ ? 1 : 0;
}

PipeChannel::PipeChannel(const char* path) : NamedConnection(path) {}

PipeChannel::~PipeChannel() { close(); }

int PipeChannel::open() {
  // A failed open leaves no pipe held, and the closed flag as it was.
  continues_ = false;
  if (end_.open(name_.c_str(), kBusyWaitMs) != platform::PipeOpen::kOpened) {
    return codes::kOpenFailed;
  }
  closed_.store(0);
  return 0;
}

int PipeChannel::write(const char* text) { return writeWithin(text, -1); }

int PipeChannel::writeWithin(const char* text, int timeoutMs) {
  if (text == nullptr || !end_.isOpen()) return codes::kWriteFailed;
  // Flushing has nothing to do: a message is with the server once sent.
  return end_.write(text, std::strlen(text), timeoutMs) == 0 ? 0 : codes::kWriteFailed;
}

int PipeChannel::read(char* buffer, std::uint16_t* length, int /*timeout*/) {
  return readWithin(buffer, length, -1, nullptr);
}

int PipeChannel::readWithin(char* buffer, std::uint16_t* length, int timeoutMs,
                            const platform::Interrupter* stop) {
  std::size_t count = 0;
  bool more = false;
  int r = end_.read(buffer, kReadLength, &count, &more, timeoutMs, stop);
  // A failed read still leaves an empty, terminated string and length 0. A full read of 8,192 puts
  // the NUL in the buffer's last byte.
  if (r != 0) count = 0;
  buffer[count] = '\0';
  if (length != nullptr) *length = static_cast<std::uint16_t>(count);
  // A 10,000-byte message sets this after the first 8,192 bytes; the read of the other 1,808
  // clears it.
  continues_ = r == 0 && more;
  return r == 0 ? 0 : codes::kNothingReceived;
}

void PipeChannel::dropRestOfMessage() {
  end_.dropLeft();
  continues_ = false;
}

int PipeChannel::close() {
  // The flag makes a repeated close, such as the destructor's after an explicit one, leave the
  // pipe end alone.
  if (closed_.load() == 0) end_.close();
  closed_.store(1);
  continues_ = false;
  return 0;
}

}  // namespace traxcomm
