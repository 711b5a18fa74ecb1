#ifndef TRAXCOMM_TOOLS_PLATFORM_STOP_REQUEST_H_
#define TRAXCOMM_TOOLS_PLATFORM_STOP_REQUEST_H_

// How another program asks vwdctl to stop, beyond Ctrl-C and the signals
// that std::signal handles: on Windows, where a program without a console
// gets no control events, by setting the event "traxcomm.stop.<pid>" of the
// session, as voltwardd takes it; on POSIX there is nothing to add.

namespace vwdctl {

// Calls `onStop` (from a thread of its own) each time the stop event is
// set. Returns at once; nothing happens on POSIX.
void watchStopRequests(void (*onStop)(int));

}  // namespace vwdctl

#endif  // TRAXCOMM_TOOLS_PLATFORM_STOP_REQUEST_H_
