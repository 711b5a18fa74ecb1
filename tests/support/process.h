#ifndef TRAXCOMM_TESTS_SUPPORT_PROCESS_H_
#define TRAXCOMM_TESTS_SUPPORT_PROCESS_H_

// A program that a test starts, on POSIX and on Windows alike: the helpers
// that run voltwardd and vwdctl use it, so that their suites run on both.
//
//   testsupport::Process server;
//   testsupport::ProcessSpec spec;
//   spec.argv = {path, "--bind", "127.0.0.1"};
//   spec.environment = testsupport::environmentEntries();
//   spec.errPath = dir + "/server.log";          // stdout: a pipe, ReadLine
//   if (!server.Start(spec, &error)) ...
//   server.RequestStop(SIGTERM);
//   int status = server.Wait(10000);            // kStillRunning after 10 s
//
// Standard input is the null device. Standard output goes to `outPath`, or,
// when that is empty, to a pipe that ReadLine reads; standard error goes to
// `errPath` (appended to when `appendErr`), or is this process's when empty.
// Only these handles reach the program, so two threads may start programs at
// once without one inheriting the other's pipe. An instance itself is used
// by one thread at a time; its destructor kills a program still running.
//
// Exit statuses are those of the POSIX helpers: the program's exit code, 128
// + N when signal N ended it (on Windows Kill ends it with 128 + SIGKILL), -1
// when it is not known.
//
// Stopping: on POSIX RequestStop sends the signal. Windows has no signals
// from outside and Wine no console control events for a program without a
// console, so there RequestStop sets the event "traxcomm.stop.<pid>" that
// the platform's stop wait of voltwardd waits for beside the console's
// events (it reports SIGTERM); a program without that event cannot be asked
// and RequestStop returns false.

#include <string>
#include <vector>

namespace testsupport {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The program's whole environment, "NAME=VALUE" each.
  std::vector<std::string> environment;
  std::string outPath;
  std::string errPath;
  bool appendErr = false;
};

constexpr int kStillRunning = -2;

}  // namespace testsupport

#ifdef _WIN32
#include "support/process_win32.h"
#else
#include "support/process_posix.h"
#endif

#endif  // TRAXCOMM_TESTS_SUPPORT_PROCESS_H_
