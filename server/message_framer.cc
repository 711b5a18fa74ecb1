/*
 * Takes whole messages off the front of the buffer, one a call, and leaves later bytes for the
 * next call. An incomplete message stays in place and is parsed again from its first byte.
 */
#include "server/message_framer.h"

namespace voltward {

MessageFramer::Result MessageFramer::Next(std::string* message) {
  if (malformed_) return Result::kMalformed;
  std::size_t limit = buffer_.size() < kMaxPrefix ? buffer_.size() : kMaxPrefix;
  std::size_t bar = std::string::npos;
  for (std::size_t i = 0; i < limit; ++i) {
    char c = buffer_[i];
    if (c == '|') {
      bar = i;
      break;
    }
    if (c < '0' || c > '9') {
      malformed_ = true;
      return Result::kMalformed;
    }
  }
  if (bar == std::string::npos) {
    if (buffer_.size() >= kMaxPrefix) {
      malformed_ = true;
      return Result::kMalformed;
    }
    return Result::kNeedMore;
  }
  if (bar == 0) {
    malformed_ = true;
    return Result::kMalformed;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < bar; ++i)
    total = total * 10 + static_cast<std::size_t>(buffer_[i] - '0');
  // "003|" is refused because its length ends before the bar; "004|", with nothing after the bar,
  // is the shortest accepted.
  if (total <= bar || total > max_message_) {
    malformed_ = true;
    return Result::kMalformed;
  }
  if (buffer_.size() < total) return Result::kNeedMore;
  message->assign(buffer_, 0, total);
  buffer_.erase(0, total);
  return Result::kMessage;
}

}  // namespace voltward
