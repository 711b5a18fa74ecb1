#include "platform/message_box.h"

#include <atomic>
#include <cstdio>

#include "platform/backend.h"

namespace traxcomm {
namespace platform {

namespace {

std::atomic<MessageBoxHandler> handler{nullptr};

}  // namespace

void defaultMessageBox(const char* caption, const char* text) {
  // One write keeps the two lines together when other threads write to
  // standard error too.
  std::fprintf(stderr, "%s\n%s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
  std::fflush(stderr);
  backend::showSystemMessage(caption != nullptr ? caption : "", text != nullptr ? text : "");
}

void showMessageBox(const char* caption, const char* text) {
  MessageBoxHandler current = handler.load();
  if (current == nullptr) current = defaultMessageBox;
  current(caption != nullptr ? caption : "", text != nullptr ? text : "");
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler next) {
  MessageBoxHandler previous = handler.exchange(next);
  return previous != nullptr ? previous : defaultMessageBox;
}

}  // namespace platform
}  // namespace traxcomm
