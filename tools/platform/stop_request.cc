#include "platform/stop_request.h"

namespace vwdctl {

// POSIX programs ask with a signal.
void watchStopRequests(void (*)(int)) {}

}  // namespace vwdctl
