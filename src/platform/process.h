#ifndef TRAXCOMM_PLATFORM_PROCESS_H_
#define TRAXCOMM_PLATFORM_PROCESS_H_

// Facts of the running process and of this computer.
//
// Contract, for every backend: any thread may call any function; none
// blocks; each answers from the system as it is now.

#include <string>

namespace traxcomm {
namespace platform {

// The current process id (getpid on POSIX).
long processId();

// The calling thread's id, unique among the live threads of the system
// (gettid on Linux).
long threadId();

// Longest computer name computerName returns.
constexpr int kComputerNameMax = 15;

// This computer's name: the host name up to its first "." and at most 15
// characters. False (and `name` emptied) when the host name is unavailable.
bool computerName(std::string* name);

// The full file name of the running executable. False (and `path` emptied)
// when the system cannot tell; the caller picks its fallback.
bool executablePath(std::string* path);

// The stop requests a program receives from outside (SIGINT and SIGTERM).
//
// blockStopSignals keeps them from the calling thread and from every thread it
// starts afterwards; a server calls it first thing in main, so that only
// waitForStopSignal ever takes them and no worker thread is interrupted by
// one. waitForStopSignal then waits, on the thread that blocked them, until
// one arrives, and returns its number.
void blockStopSignals();
int waitForStopSignal();

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_PROCESS_H_
