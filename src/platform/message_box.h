#ifndef TRAXCOMM_PLATFORM_MESSAGE_BOX_H_
#define TRAXCOMM_PLATFORM_MESSAGE_BOX_H_

// The message shown to the person at the machine.
//
// Contract, for every backend: any thread may call any function;
// showMessageBox returns once the handler has returned (the default handler
// waits only for standard error), and the handler runs on the caller's
// thread.

namespace traxcomm {
namespace platform {

// Shows a message to the person at the machine (the beep and the message box
// of the fatal configuration error). The default handler writes the caption
// and the text, each on a line of its own, to standard error.
using MessageBoxHandler = void (*)(const char* caption, const char* text);

// Calls the current handler. Null texts are shown as empty.
void showMessageBox(const char* caption, const char* text);

// Replaces the handler (null restores the default) and returns the previous
// one (the default's address when none was set). Any thread may call it.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

// The default handler, for a replacement that wants to chain to it.
void defaultMessageBox(const char* caption, const char* text);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_MESSAGE_BOX_H_
