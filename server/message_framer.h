#ifndef TRAXCOMM_SERVER_MESSAGE_FRAMER_H_
#define TRAXCOMM_SERVER_MESSAGE_FRAMER_H_

#include <cstddef>
#include <string>

namespace voltward {

// Cuts a byte stream into TRAX messages by their length prefix: the decimal
// total length of the message, prefix included, up to the first "|". A
// client may send a message in pieces or several at once.
//
// A stream that cannot be framed (no "|" within the first 10 characters, a
// prefix that is not a number, a length shorter than its own prefix or
// longer than the limit) is malformed: there is no way to find the next
// message in it, so the connection has to end.
class MessageFramer final {
 public:
  // The longest message accepted; the length prefix is read as 16 bits by
  // the client, so nothing longer can be a TRAX message.
  static constexpr std::size_t kMaxMessage = 65535;
  // A prefix is at most 9 digits and its "|".
  static constexpr std::size_t kMaxPrefix = 10;

  enum class Result { kNeedMore, kMessage, kMalformed };

  explicit MessageFramer(std::size_t max_message = kMaxMessage) : max_message_(max_message) {}

  // Adds received bytes.
  void Append(const char* data, std::size_t size) { buffer_.append(data, size); }
  // Moves the next whole message into *message (kMessage), or says that more
  // bytes are needed or that the stream is malformed. Once malformed it
  // stays malformed.
  Result Next(std::string* message);
  // Bytes held that do not yet make a whole message.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t max_message_;
  std::string buffer_;
  bool malformed_ = false;
};

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_MESSAGE_FRAMER_H_
