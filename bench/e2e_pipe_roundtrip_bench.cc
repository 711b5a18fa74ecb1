// The round trip of one VwdGet over a named pipe against voltwardd, beside
// the same VwdGet over loopback TCP and beside a plain ping-pong over the
// same kind of socket (a SOCK_SEQPACKET Unix socket, as the pipes are), in
// one run:
//
//   BM_VwdGetNmp        VwdGet(6) through the library's pipe link
//   BM_VwdGetTcp        VwdGet(6) through the library's TCP link, same server
//   BM_PipePingPong     a plain pipe client writes the request the pipe link
//                       sends for VwdGet(6) and reads the reply voltwardd gave
//                       for it, from a server thread in this process
//   BM_PipeToVoltwardd  the same plain client against voltwardd's pipe
//
// The session is one per process: each run connects it to the server over
// its transport (7037) before it measures, so the runs may come in any
// order. Each run reports the median, 90th and 99th percentile of its own
// round trips in microseconds.
//
//   e2e_pipe_roundtrip_bench [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <traxcomm/traxcomm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/pipe_link.h"
#include "platform/named_pipe.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "protocol/trax_codec.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using Clock = std::chrono::steady_clock;
using traxcomm::testsupport::Voltwardd;
namespace platform = traxcomm::platform;

constexpr int kBatteryCapacity = 6;
constexpr char kServerPipe[] = "\\\\.\\PIPE\\SERVRCON";
constexpr char kPongPipe[] = "\\\\.\\PIPE\\BENCHPONG";

struct Samples {
  std::vector<double> us;
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [this](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p90_us"] = at(0.9);
    state.counters["p99_us"] = at(0.99);
    us.clear();
  }
};

// Answers every message of one connection at a time with `reply`.
class PipePongServer {
 public:
  explicit PipePongServer(std::string reply) : reply_(std::move(reply)) {}
  ~PipePongServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    platform::closeSocket(listener_);
  }
  bool Start() {
    if (platform::listenPipe(kPongPipe, 4, &listener_) != 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

 private:
  void Serve() {
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      if (platform::waitReadable(listener_, 100, nullptr) != platform::WaitResult::kReady) continue;
      platform::SocketId s;
      if (platform::acceptReady(listener_, &s) != 0) continue;
      while (!stop_) {
        platform::WaitResult w = platform::waitReadable(s, 100, nullptr);
        if (w == platform::WaitResult::kTimedOut) continue;
        std::size_t got = 0;
        if (w != platform::WaitResult::kReady ||
            platform::receivePipeMessage(s, buffer.data(), buffer.size(), &got) != 0) {
          break;
        }
        std::size_t sent = 0;
        if (platform::sendReady(s, reply_.data(), reply_.size(), &sent) != 0) break;
      }
      platform::closeSocket(s);
    }
  }

  std::string reply_;
  platform::SocketId listener_ = platform::kNoSocket;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One run's shared state: the server, the client installation, the texts.
struct Run {
  std::unique_ptr<Voltwardd> server;
  ::testsupport::TempDir client;
  std::string computer;
  std::string request;  // what the pipe link sends for VwdGet(6)
  std::string reply;    // what voltwardd answered
  std::unique_ptr<PipePongServer> pong;
  std::string connectedTo;
  bool ok = false;
};
Run* run = nullptr;

bool ExchangeOnce(platform::PipeEnd* end, const std::string& request, std::string* reply) {
  static std::vector<char> buffer(1 << 16);
  if (end->write(request.data(), request.size(), 5000) != 0) return false;
  std::size_t got = 0;
  bool more = false;
  if (end->read(buffer.data(), buffer.size(), &got, &more, 5000, nullptr) != 0) return false;
  reply->assign(buffer.data(), got);
  return true;
}

bool Setup() {
  run = new Run();
  run->server = std::make_unique<Voltwardd>(std::vector<std::string>{"--no-bindery"});
  if (!run->server->Start()) {
    std::fprintf(stderr, "voltwardd: %s\n", run->server->error().c_str());
    return false;
  }
  if (!run->server->WaitForLog("serving the pipes", 5000)) return false;
  setenv("VOLTWARD_PIPE_DIR", run->server->pipe_dir().c_str(), 1);
  std::ofstream(run->client.file("VOLTWARD.INI"))
      << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << run->server->request_port()
      << "\nNETTCPSOCKETADDRESSALERT=" << run->server->alert_port() << "\n";
  setenv("VOLTWARD", run->client.path().c_str(), 1);
  platform::computerName(&run->computer);

  // The request the pipe link sends for VwdGet(6), from the library's codec.
  traxcomm::TraxCodec codec;
  traxcomm::Transaction read(0);
  read.AddGroup(new traxcomm::TransactionGroup(0, kBatteryCapacity, ""));
  read.SetSerial(10000);
  if (codec.Encode(&read) != 0) return false;
  run->request = traxcomm::PipeLink::RewritePrefix(read.Envelope()->RequestText());
  platform::PipeEnd end;
  if (end.open(kServerPipe, 5000) != platform::PipeOpen::kOpened ||
      !ExchangeOnce(&end, run->request, &run->reply)) {
    return false;
  }
  std::printf("request: %s\nreply:   %s\n", run->request.c_str(), run->reply.c_str());
  run->pong = std::make_unique<PipePongServer>(run->reply);
  if (!run->pong->Start()) return false;
  char name[] = "127.0.0.1";
  if (InitClient(name) != 0) return false;
  run->connectedTo = "127.0.0.1";
  run->ok = true;
  return true;
}

bool ConnectTo(const std::string& name) {
  if (run->connectedTo == name) return true;
  if (VwdSet(7037, name.c_str()) != 0) return false;
  run->connectedTo = name;
  return true;
}

void VwdGetOver(benchmark::State& state, const std::string& name) {
  if (!run->ok || !ConnectTo(name)) {
    state.SkipWithError("no connection");
    return;
  }
  Samples samples;
  char value[TRAXCOMM_MAX_VALUE];
  for (auto _ : state) {
    auto t = Clock::now();
    if (VwdGet(kBatteryCapacity, value) != 0) {
      state.SkipWithError("VwdGet failed");
      break;
    }
    samples.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  samples.Report(state);
}

void PlainPipe(benchmark::State& state, const char* pipe) {
  platform::PipeEnd end;
  if (!run->ok || end.open(pipe, 5000) != platform::PipeOpen::kOpened) {
    state.SkipWithError("no pipe");
    return;
  }
  Samples samples;
  std::string reply;
  for (auto _ : state) {
    auto t = Clock::now();
    if (!ExchangeOnce(&end, run->request, &reply)) {
      state.SkipWithError("exchange failed");
      break;
    }
    samples.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  samples.Report(state);
}

void BM_VwdGetNmp(benchmark::State& state) { VwdGetOver(state, run->computer); }
void BM_VwdGetTcp(benchmark::State& state) { VwdGetOver(state, "127.0.0.1"); }
void BM_PipePingPong(benchmark::State& state) { PlainPipe(state, kPongPipe); }
void BM_PipeToVoltwardd(benchmark::State& state) { PlainPipe(state, kServerPipe); }

BENCHMARK(BM_VwdGetNmp)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_VwdGetTcp)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_PipePingPong)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_PipeToVoltwardd)->Repetitions(5)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run->server->Stop();
  return 0;
}
