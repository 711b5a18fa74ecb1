// One read, side by side in one run: VwdGet(6) through the library to
// voltwardd, upscli_get of battery.charge through NUT's libupsclient to upsd
// (with a dummy-ups device, from bench/nut-setup), and the floor: a plain
// ping-pong of the TRAX request and reply bytes between this process and a
// child process, over loopback TCP and over a socketpair.
//
//   compare_read_bench [--pin=C | --split=A,B] [Google Benchmark flags]
//
// --pin=C puts the client, voltwardd, upsd, dummy-ups and the ping-pong
// child on CPU C; --split=A,B the client on A and every server on B. The
// runs are repetitions in a shuffled order (random interleaving), so the
// pairs alternate in rounds and see the same load of the machine.
//
// Targets: VwdGet median at most 0.9 x upscli_get and 1.3 x the TCP
// ping-pong on one CPU; at most 1.0 x upscli_get on different CPUs.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <traxcomm/traxcomm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifdef TRAXCOMM_BENCH_UPSCLIENT
#include <upsclient.h>
#endif

#include "compare_support.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using compare::Clock;
using compare::Fd;
using compare::Samples;

constexpr int kBatteryCapacity = 6;

struct Run {
  std::string request;  // the library's request for VwdGet(6)
  std::string reply;    // voltwardd's reply to it
  int tcpClient = -1;   // connected to the ping-pong child over TCP
  int pairClient = -1;  // the socketpair's end in this process
  bool nut = false;
  std::string nutUps;
#ifdef TRAXCOMM_BENCH_UPSCLIENT
  UPSCONN_t nutConnection{};
#endif
  Samples vwdGet, upscliGet, tcpPingPong, pairPingPong;
};

Run* run = nullptr;

void report(benchmark::State& state, const Samples& mine, Samples* all) {
  state.counters["median_us"] = mine.Percentile(0.5);
  state.counters["p99_us"] = mine.Percentile(0.99);
  all->values.insert(all->values.end(), mine.values.begin(), mine.values.end());
}

void BM_VwdGet(benchmark::State& state) {
  Samples mine;
  char value[TRAXCOMM_MAX_VALUE];
  for (auto _ : state) {
    auto start = Clock::now();
    int rc = VwdGet(kBatteryCapacity, value);
    auto took = Clock::now() - start;
    if (rc != 0) {
      state.SkipWithError(("VwdGet(6) gave " + std::to_string(rc)).c_str());
      break;
    }
    mine.Add(compare::micros(took));
  }
  report(state, mine, &run->vwdGet);
}

void BM_upscli_get(benchmark::State& state) {
  Samples mine;
#ifdef TRAXCOMM_BENCH_UPSCLIENT
  const char* query[] = {"VAR", run->nutUps.c_str(), "battery.charge"};
  for (auto _ : state) {
    size_t count = 0;
    char** answer = nullptr;
    auto start = Clock::now();
    int rc = upscli_get(&run->nutConnection, 3, query, &count, &answer);
    auto took = Clock::now() - start;
    if (rc != 0 || count < 4) {
      state.SkipWithError(
          (std::string("upscli_get: ") + upscli_strerror(&run->nutConnection)).c_str());
      break;
    }
    mine.Add(compare::micros(took));
  }
#else
  for (auto _ : state) {
  }
#endif
  report(state, mine, &run->upscliGet);
}

void pingPong(benchmark::State& state, int fd, Samples* all) {
  Samples mine;
  std::vector<char> reply(run->reply.size());
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = compare::sendAll(fd, run->request) &&
              compare::receiveExactly(fd, reply.data(), reply.size());
    auto took = Clock::now() - start;
    if (!ok) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    mine.Add(compare::micros(took));
  }
  report(state, mine, all);
}

void BM_PingPongTcp(benchmark::State& state) { pingPong(state, run->tcpClient, &run->tcpPingPong); }
void BM_PingPongSocketpair(benchmark::State& state) {
  pingPong(state, run->pairClient, &run->pairPingPong);
}

#define ROUNDS                        \
  MinTime(0.3)                        \
      ->Repetitions(10)               \
      ->ReportAggregatesOnly(true)    \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()
BENCHMARK(BM_VwdGet)->ROUNDS;
BENCHMARK(BM_upscli_get)->ROUNDS;
BENCHMARK(BM_PingPongTcp)->ROUNDS;
BENCHMARK(BM_PingPongSocketpair)->ROUNDS;

// The ping-pong child: answers every request of `request.size()` bytes on
// `fd` with `reply`, until the other end closes.
void echoLoop(int fd, std::size_t requestSize, const std::string& reply) {
  std::vector<char> buffer(requestSize);
  while (compare::receiveExactly(fd, buffer.data(), buffer.size())) {
    if (!compare::sendAll(fd, reply)) break;
  }
}

pid_t startPingPongChild(int listener, int pairEnd, int parentEnd, int cpu,
                         const std::string& request, const std::string& reply) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  ::close(parentEnd);  // else the child's own copy keeps its end from seeing the close
  if (cpu >= 0) compare::pinTask(0, cpu);
  int peer = ::accept(listener, nullptr, nullptr);
  if (peer < 0) _exit(1);
  compare::noDelay(peer);
  // One process per transport: the TCP one in a second child.
  if (fork() == 0) {
    ::close(pairEnd);
    echoLoop(peer, request.size(), reply);
    _exit(0);
  }
  ::close(peer);
  echoLoop(pairEnd, request.size(), reply);
  _exit(0);
}

void printRow(const char* name, const Samples& s) {
  if (s.empty()) {
    std::printf("  %-28s %10s\n", name, "skipped");
    return;
  }
  std::printf("  %-28s %10.1f %10.1f  (%zu samples)\n", name, s.Percentile(0.5), s.Percentile(0.99),
              s.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  compare::Placement placement;
  if (!compare::takePlacement(&args, &placement)) {
    std::fprintf(stderr, "--split takes two CPU numbers: --split=A,B\n");
    return 2;
  }
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (char* arg : args) {
    chosen = chosen || std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
  }
  if (!chosen) args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return 2;
  if (placement.client >= 0 && !compare::pinTask(0, placement.client)) {
    std::fprintf(stderr, "cannot pin to CPU %d\n", placement.client);
    return 1;
  }

  traxcomm::testsupport::Voltwardd server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  if (placement.server >= 0) compare::pinProcess(server.pid(), placement.server);
  Run shared;
  run = &shared;
  shared.request = compare::traxRead(10000, {kBatteryCapacity});
  {
    Fd probe = compare::connectLoopback(server.request_port());
    if (probe.get() < 0 || !compare::sendAll(probe.get(), shared.request) ||
        !compare::receiveTrax(probe.get(), &shared.reply)) {
      std::fprintf(stderr, "voltwardd did not answer \"%s\"\n", shared.request.c_str());
      return 1;
    }
  }
  std::printf("placement: %s\nrequest (%zu bytes): %s\nreply   (%zu bytes): %s\n",
              placement.Describe().c_str(), shared.request.size(), shared.request.c_str(),
              shared.reply.size(), shared.reply.c_str());

  // The floor, in a child process (pinned where the servers are).
  std::uint16_t pingPort = 0;
  Fd listener = compare::listenLoopback(&pingPort);
  int pair[2];
  if (listener.get() < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    std::fprintf(stderr, "cannot set up the ping-pong\n");
    return 1;
  }
  pid_t child = startPingPongChild(listener.get(), pair[1], pair[0], placement.server,
                                   shared.request, shared.reply);
  ::close(pair[1]);
  Fd pairClient(pair[0]);
  Fd tcpClient = compare::connectLoopback(pingPort);
  listener.reset();
  shared.tcpClient = tcpClient.get();
  shared.pairClient = pairClient.get();

  compare::Nut nut = compare::Nut::FromEnvironment();
#ifdef TRAXCOMM_BENCH_UPSCLIENT
  if (nut.present) {
    shared.nutUps = nut.ups;
    if (upscli_connect(&shared.nutConnection, nut.host.c_str(), nut.port, 0) != 0) {
      std::fprintf(stderr, "NUT skipped: upscli_connect to %s:%u failed: %s\n", nut.host.c_str(),
                   nut.port, upscli_strerror(&shared.nutConnection));
      nut.present = false;
    } else {
      if (placement.server >= 0) {
        if (nut.upsd > 0) compare::pinProcess(nut.upsd, placement.server);
        if (nut.driver > 0) compare::pinProcess(nut.driver, placement.server);
      }
    }
  }
#endif
  shared.nut = nut.present;
  if (!nut.present) {
    std::printf("NUT side skipped: %s\n", nut.why.empty() ? "not connected" : nut.why.c_str());
    benchmark::AddCustomContext("nut", "skipped");
  }
  std::fflush(stdout);

  int connected;
  {
    testsupport::TempDir clientDir;
    std::ofstream ini(clientDir.file("VOLTWARD.INI"), std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
    ini.close();
    setenv("VOLTWARD", clientDir.path().c_str(), 1);
    char name[] = "127.0.0.1";
    connected = InitClient(name);
    if (connected == 0) {
      if (!nut.present) {
        benchmark::RunSpecifiedBenchmarks("^(BM_VwdGet|BM_PingPong)");
      } else {
        benchmark::RunSpecifiedBenchmarks();
      }
    }
  }
#ifdef TRAXCOMM_BENCH_UPSCLIENT
  if (nut.present) upscli_disconnect(&shared.nutConnection);
#endif
  tcpClient.reset();
  pairClient.reset();
  int status = 0;
  waitpid(child, &status, 0);
  server.Stop();
  if (connected != 0) {
    std::fprintf(stderr, "InitClient(\"127.0.0.1\") gave %d\n", connected);
    return 1;
  }

  std::printf("\none read, %s (all rounds), us:\n  %-28s %10s %10s\n", placement.Describe().c_str(),
              "", "median", "p99");
  printRow("VwdGet(6), voltwardd", shared.vwdGet);
  printRow("upscli_get, upsd", shared.upscliGet);
  printRow("ping-pong, loopback TCP", shared.tcpPingPong);
  printRow("ping-pong, socketpair", shared.pairPingPong);
  double library = shared.vwdGet.Percentile(0.5);
  double floor = shared.tcpPingPong.Percentile(0.5);
  bool oneCpu = placement.client >= 0 && placement.client == placement.server;
  if (floor > 0) {
    std::printf("  VwdGet / TCP ping-pong:      %6.2f%s\n", library / floor,
                oneCpu ? "   (target <= 1.3 on one CPU)" : "");
  }
  if (!shared.upscliGet.empty()) {
    double ratio = library / shared.upscliGet.Percentile(0.5);
    std::printf("  VwdGet / upscli_get:         %6.2f   (target <= %s)\n", ratio,
                oneCpu ? "0.9 on one CPU" : "1.0 on different CPUs");
  }
  // One line for bench/run-compare to collect; -1 for a side that did not run.
  auto at = [](const Samples& s, double p) { return s.empty() ? -1.0 : s.Percentile(p); };
  std::printf(
      "RESULT read placement=%s vwdget_p50=%.1f vwdget_p99=%.1f nut_p50=%.1f nut_p99=%.1f "
      "tcp_p50=%.1f tcp_p99=%.1f pair_p50=%.1f pair_p99=%.1f\n",
      oneCpu ? "one" : (placement.client >= 0 ? "split" : "free"), at(shared.vwdGet, 0.5),
      at(shared.vwdGet, 0.99), at(shared.upscliGet, 0.5), at(shared.upscliGet, 0.99),
      at(shared.tcpPingPong, 0.5), at(shared.tcpPingPong, 0.99), at(shared.pairPingPong, 0.5),
      at(shared.pairPingPong, 0.99));
  benchmark::Shutdown();
  return 0;
}
