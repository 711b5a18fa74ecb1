/*
 * Cuts whole messages off the front of a growing buffer: Next has readLengthPrefix find the total
 * length and waits until that many bytes are held.
 */
#include "protocol/message_framer.h"

namespace traxcomm {

LengthPrefix readLengthPrefix(const char* data, std::size_t size, std::size_t maxMessage,
                              std::size_t* total) {
  std::size_t limit = size < kMaxPrefixLength ? size : kMaxPrefixLength;
  std::size_t bar = 0;
  while (bar < limit && data[bar] != '|') {
    if (data[bar] < '0' || data[bar] > '9') return LengthPrefix::kMalformed;
    ++bar;
  }
  if (bar == limit)
    return size >= kMaxPrefixLength ? LengthPrefix::kMalformed : LengthPrefix::kIncomplete;
  if (bar == 0) return LengthPrefix::kMalformed;
  // At most nine digits get here, so the sum stays below 1,000,000,000 and cannot overflow.
  std::size_t length = 0;
  for (std::size_t i = 0; i < bar; ++i)
    length = length * 10 + static_cast<std::size_t>(data[i] - '0');
  // The length includes the prefix: "1|" is refused, while "2|" is a message of nothing but its
  // prefix.
  if (length <= bar || length > maxMessage) return LengthPrefix::kMalformed;
  *total = length;
  return LengthPrefix::kRead;
}

MessageFramer::Result MessageFramer::Next(std::string* message) {
  if (malformed_) return Result::kMalformed;
  std::size_t total = 0;
  switch (readLengthPrefix(buffer_.data(), buffer_.size(), maxMessage_, &total)) {
    case LengthPrefix::kIncomplete:
      return Result::kNeedMore;
    case LengthPrefix::kMalformed:
      malformed_ = true;
      return Result::kMalformed;
    case LengthPrefix::kRead:
      break;
  }
  // Nothing is removed yet, so the next call reads the same prefix again.
  if (buffer_.size() < total) return Result::kNeedMore;
  message->assign(buffer_, 0, total);
  buffer_.erase(0, total);
  return Result::kMessage;
}

}  // namespace traxcomm
