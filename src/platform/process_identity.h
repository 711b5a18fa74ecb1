#ifndef TRAXCOMM_PLATFORM_PROCESS_IDENTITY_H_
#define TRAXCOMM_PLATFORM_PROCESS_IDENTITY_H_

#include <string>

namespace traxcomm {
namespace platform {

// A text that names one run of one process on this machine: it differs for
// a later process that is given the same id, and after a reboot. Files that
// record a process (the local bindery) store it beside the id, so that a
// process that died without tidying up is told from a live one.
//
// Contract, for every backend:
// - Any thread may call any function; none waits.
// - An identity is a printable text without blanks or "|" (so a line-based
//   file can hold it), the same on every call for one process run, and
//   different for any other run of any process on this machine, also one
//   that is given the same id later or after a reboot.
// - "" stands for no identity: ownIdentity gives it only when the system
//   cannot tell, and sameProcessRun never matches it.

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
