// VwdGet over local RPC ("LOCAL") beside VwdGet over loopback TCP and beside
// a plain Unix-domain stream ping-pong of the same TRAX bytes, in one run
// against one voltwardd. The ping-pong is the floor that a local socket and
// the scheduler set for one request and its reply; an RPC VwdGet makes two
// calls (SrvPutRequest, then SrvGetResponse after the response event), each
// a DCE/RPC request and response, plus the event's signal and wait.
//
//   e2e_local_rpc_bench [Google Benchmark flags]
//
// The session is process-wide, so the two VwdGet runs share it: each run
// first connects it to its server name ("ups" is LOCAL in the client's
// bindery, "127.0.0.1" TCP), outside the timed loop.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <traxcomm/traxcomm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compare_support.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using compare::Clock;
using compare::Fd;
using compare::Samples;
using traxcomm::testsupport::Voltwardd;

constexpr int kBatteryCapacity = 6;

struct Run {
  std::string request;  // the TRAX read of attribute 6
  std::string reply;    // voltwardd's answer to it
  std::string pingPongPath;
  // Name given to the last successful connect, shared by both VwdGet runs; vwdGetOver compares
  // against it to skip a needless VwdSet.
  std::string connectedTo;
  // The three sample sets pool the round trips of every repetition, because record appends to them
  // and main takes its summary figures from them.
  Samples local;
  Samples tcp;
  Samples pingPong;
};
Run* run = nullptr;

// The counters describe this one run, while the pooled set also grows with the shorter trial runs
// Google Benchmark makes to settle on an iteration count.
void record(benchmark::State& state, Samples* all, const Samples& mine) {
  state.counters["median_us"] = mine.Percentile(0.5);
  state.counters["p90_us"] = mine.Percentile(0.9);
  all->values.insert(all->values.end(), mine.values.begin(), mine.values.end());
}

void vwdGetOver(benchmark::State& state, const char* name, Samples* all) {
  if (run->connectedTo != name) {
    if (VwdSet(7037, name) != 0) {
      state.SkipWithError((std::string("cannot connect to ") + name).c_str());
      return;
    }
    run->connectedTo = name;
  }
  Samples mine;
  char value[TRAXCOMM_MAX_VALUE];
  for (auto _ : state) {
    auto start = Clock::now();
    int rc = VwdGet(kBatteryCapacity, value);
    // The clock stops before the result is checked, so building an error text or storing the
    // sample never counts as round-trip time.
    auto took = Clock::now() - start;
    if (rc != 0) {
      state.SkipWithError(("VwdGet(6) gave " + std::to_string(rc)).c_str());
      // SkipWithError does not leave a range-based loop by itself, so the break is required.
      break;
    }
    mine.Add(compare::micros(took));
  }
  record(state, all, mine);
}

void BM_VwdGetLocalRpc(benchmark::State& state) { vwdGetOver(state, "ups", &run->local); }
void BM_VwdGetTcp(benchmark::State& state) { vwdGetOver(state, "127.0.0.1", &run->tcp); }

// Returns a connected descriptor that the caller then owns, or -1 if either the socket or the
// connect failed.
int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_UnixPingPong(benchmark::State& state) {
  // One connection serves the whole run and is made before the loop, so connecting is not timed.
  Fd client(connectUnix(run->pingPongPath));
  if (client.get() < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  Samples mine;
  // A stream keeps no message boundaries; the reply ends when exactly as many bytes have come as
  // voltwardd's recorded answer holds.
  std::vector<char> reply(run->reply.size());
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = compare::sendAll(client.get(), run->request) &&
              compare::receiveExactly(client.get(), reply.data(), reply.size());
    auto took = Clock::now() - start;
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
    mine.Add(compare::micros(took));
  }
  record(state, &run->pingPong, mine);
}

// Starts without an arrow because the use below supplies it. Real time matters here: the client
// spends much of a round trip blocked, which its CPU time would leave out.
#define ROUND_TRIPS                   \
  MinTime(0.5)                        \
      ->Repetitions(8)                \
      ->ReportAggregatesOnly(true)    \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()
BENCHMARK(BM_VwdGetLocalRpc)->ROUND_TRIPS;
BENCHMARK(BM_VwdGetTcp)->ROUND_TRIPS;
BENCHMARK(BM_UnixPingPong)->ROUND_TRIPS;

// Answers every request it reads with the reply, one connection at a time.
void servePingPong(int listener, std::size_t requestSize, const std::string& reply) {
  // Requests are told apart by length alone and their content is not looked at, so a client must
  // send exactly requestSize bytes per exchange.
  std::vector<char> buffer(requestSize);
  for (;;) {
    Fd peer(::accept(listener, nullptr, nullptr));
    if (peer.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Ends when the client closes its connection, and the thread goes back to accept the next
    // run's client.
    while (compare::receiveExactly(peer.get(), buffer.data(), buffer.size())) {
      if (!compare::sendAll(peer.get(), reply)) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Placed ahead of the caller's arguments, so a caller's own setting of this flag is parsed later
  // and wins.
  args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  // The closing null pointer is not counted: one original argument makes three entries and an argc
  // of 2.
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  testsupport::TempDir rpcDir;
  // Set before both Start and InitClient, so server and client can pick up the same directory.
  setenv("VOLTWARD_RPC_DIR", (rpcDir.path() + "/rpc").c_str(), 1);
  Voltwardd server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  Run shared;
  // The benchmarks reach this stack object through the global, which works because they run only
  // inside main.
  run = &shared;
  shared.request = compare::traxRead(10000, {kBatteryCapacity});
  {
    // The answer is captured once over TCP and replayed by the ping-pong, so the floor is measured
    // with the same bytes.
    Fd probe = compare::connectLoopback(server.request_port());
    if (probe.get() < 0 || !compare::sendAll(probe.get(), shared.request) ||
        !compare::receiveTrax(probe.get(), &shared.reply)) {
      std::fprintf(stderr, "voltwardd did not answer \"%s\"\n", shared.request.c_str());
      return 1;
    }
  }
  std::printf("request (%zu bytes): %s\nreply   (%zu bytes): %s\n", shared.request.size(),
              shared.request.c_str(), shared.reply.size(), shared.reply.c_str());

  shared.pingPongPath = rpcDir.path() + "/pingpong";
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, shared.pingPongPath.c_str(), sizeof address.sun_path - 1);
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    std::fprintf(stderr, "cannot start the ping-pong server\n");
    return 1;
  }
  // The thread holds its own copy of the reply but only the number of the listener, which must
  // stay open until the join.
  std::thread pingPong(servePingPong, listener.get(), shared.request.size(), shared.reply);

  // Declared outside the block so that a failed InitClient is reported only after the thread is
  // joined; returning with it still joinable would terminate the process.
  int connected;
  {
    testsupport::TempDir clientDir;
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before InitClient runs.
    std::ofstream(clientDir.file("VOLTWARD.INI"))
        << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
    std::ofstream(clientDir.file("BINDERY.DAT"))
        << "VOLTWARD BINDERY 1\nups|LOCAL|ncalrpc:[voltward]|Granted|0|\n";
    setenv("VOLTWARD", clientDir.path().c_str(), 1);
    char name[] = "ups";
    connected = InitClient(name);
    if (connected == 0) {
      shared.connectedTo = "ups";
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  ::shutdown(listener.get(), SHUT_RDWR);
  // Returns because shutdown makes the pending accept fail, and the benchmark clients have closed
  // their connections by then.
  pingPong.join();
  int stopped = server.Stop();
  if (connected != 0) {
    std::fprintf(stderr, "InitClient(\"ups\") over LOCAL gave %d\n", connected);
    return 1;
  }
  // All three sets are needed for the ratios, so a filter that leaves out one benchmark ends here
  // with status 1.
  if (shared.local.empty() || shared.tcp.empty() || shared.pingPong.empty()) {
    std::fprintf(stderr, "a benchmark did not run\n");
    return 1;
  }
  // With medians of 60, 40 and 20 us the ratios below print as 1.50, 3.00 and 2.00.
  double local = shared.local.Percentile(0.5);
  double tcp = shared.tcp.Percentile(0.5);
  double plain = shared.pingPong.Percentile(0.5);
  std::printf("\nmedians (us):  VwdGet LOCAL %.1f   VwdGet TCP %.1f   Unix ping-pong %.1f\n", local,
              tcp, plain);
  std::printf("LOCAL / TCP %.2f   LOCAL / ping-pong %.2f   TCP / ping-pong %.2f\n", local / tcp,
              local / plain, tcp / plain);
  std::printf("p90 (us):      VwdGet LOCAL %.1f   VwdGet TCP %.1f   Unix ping-pong %.1f\n",
              shared.local.Percentile(0.9), shared.tcp.Percentile(0.9),
              shared.pingPong.Percentile(0.9));
  // A bad stop is only reported; the measurements stand and the exit status stays 0.
  if (stopped != 0) std::fprintf(stderr, "voltwardd stopped with %d\n", stopped);
  benchmark::Shutdown();
  return 0;
}
