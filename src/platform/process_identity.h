#ifndef TRAXCOMM_PLATFORM_PROCESS_IDENTITY_H_
#define TRAXCOMM_PLATFORM_PROCESS_IDENTITY_H_

#include <string>

namespace traxcomm {
namespace platform {

// A text that names one run of one process on this machine: it differs for
// a later process that is given the same id, and after a reboot. Files that
// record a process (the local bindery) store it beside the id, so that a
// process that died without tidying up is told from a live one.

// The identity of the running process.
std::string ownIdentity();
// The identity of the live process `pid`, or "" when there is none (or it
// cannot be examined).
std::string processIdentity(long pid);
// True when `pid` is alive and is still the run that `identity` names.
bool sameProcessRun(long pid, const std::string& identity);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_PROCESS_IDENTITY_H_
