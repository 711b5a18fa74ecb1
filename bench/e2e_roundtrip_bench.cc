// The round trip of one VwdGet over loopback TCP against voltwardd, beside a
// plain TCP ping-pong of the same bytes in the same run: a blocking client
// socket sends the request text the library sends for VwdGet(6), and a
// server thread in this process answers with the reply voltwardd gave for
// it. The ping-pong is the floor that loopback TCP and the scheduler set;
// the ratio of the two medians says what the library and the server add.
//
//   e2e_roundtrip_bench [Google Benchmark flags]
//
// Target: median VwdGet / median ping-pong at most 1.5.
//
// Two more runs split the difference, should there be one:
// - BM_TcpToVoltwardd: the plain client against voltwardd itself, so the
//   server's share shows apart from the library's;
// - BM_TcpPingPongFramed: the ping-pong with the client reading as the
//   library's TCP link does (wait, the first 10 bytes, wait, the rest), so
//   the cost of that reading pattern shows apart from the rest.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <traxcomm/traxcomm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compare_support.h"
#include "protocol/trax_codec.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using Clock = std::chrono::steady_clock;
using traxcomm::testsupport::Voltwardd;

constexpr int kBatteryCapacity = 6;
constexpr double kTargetRatio = 1.5;

// --- Plain sockets for the ping-pong --------------------------------------------

using compare::connectLoopback;
using compare::Fd;
using compare::loopback;
using compare::noDelay;
using compare::receiveExactly;
using compare::sendAll;

// Waits until `fd` is readable, as the library's channel does before every
// read.
bool waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&entry, 1, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return true;
  }
}

// Reads one TRAX message: the digits of its length prefix, then the rest.
bool receiveMessage(int fd, std::string* message) {
  message->clear();
  char c = 0;
  while (message->size() < 10) {
    if (!receiveExactly(fd, &c, 1)) return false;
    message->push_back(c);
    if (c == '|') break;
  }
  if (message->empty() || message->back() != '|') return false;
  std::size_t total = std::strtoul(message->c_str(), nullptr, 10);
  if (total < message->size() || total > 65535) return false;
  std::size_t have = message->size();
  message->resize(total);
  return receiveExactly(fd, &(*message)[have], total - have);
}

// Answers every `request` it reads, whole, with `reply`; one connection at a
// time, as the benchmark opens one per run.
class PingPongServer {
 public:
  PingPongServer(std::string request, std::string reply)
      : request_(std::move(request)), reply_(std::move(reply)) {}
  PingPongServer(const PingPongServer&) = delete;
  PingPongServer& operator=(const PingPongServer&) = delete;
  ~PingPongServer() { Stop(); }

  bool Start() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (listener_.get() < 0) return false;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  // Ends the thread: wakes a pending accept and a pending read.
  void Stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    std::vector<char> buffer(request_.size());
    for (;;) {
      Fd peer(::accept(listener_.get(), nullptr, nullptr));
      if (peer.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      noDelay(peer.get());
      while (receiveExactly(peer.get(), buffer.data(), buffer.size())) {
        if (!sendAll(peer.get(), reply_)) break;
      }
    }
  }

  std::string request_;
  std::string reply_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// --- What the run shares -----------------------------------------------------------

// Round trips in microseconds.
struct Samples {
  std::vector<double> micros;
  double Percentile(double p) const {
    if (micros.empty()) return 0;
    std::vector<double> sorted = micros;
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(index), sorted.end());
    return sorted[index];
  }
};

struct Run {
  std::string request;  // what the library sends for VwdGet(6)
  std::string reply;    // what voltwardd answered to it
  std::uint16_t pingPongPort = 0;
  std::uint16_t voltwarddPort = 0;
  // Every round trip of every repetition, for the medians of the summary.
  Samples vwdGet;
  Samples pingPong;
  Samples toVoltwardd;
  Samples pingPongFramed;
};

Run* run = nullptr;

// One benchmark run's round trips: reported as its counters, and kept for
// the summary.
class Recorder {
 public:
  explicit Recorder(Samples* all) : all_(all) { mine_.micros.reserve(1 << 16); }
  void Add(Clock::duration took) {
    mine_.micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  void Finish(benchmark::State& state) {
    state.counters["median_us"] = mine_.Percentile(0.5);
    state.counters["p90_us"] = mine_.Percentile(0.9);
    state.counters["p99_us"] = mine_.Percentile(0.99);
    all_->micros.insert(all_->micros.end(), mine_.micros.begin(), mine_.micros.end());
  }

 private:
  Samples* all_;
  Samples mine_;
};

void BM_VwdGet(benchmark::State& state) {
  Recorder samples(&run->vwdGet);
  char value[TRAXCOMM_MAX_VALUE];
  for (auto _ : state) {
    auto start = Clock::now();
    int rc = VwdGet(kBatteryCapacity, value);
    auto took = Clock::now() - start;
    if (rc != 0) {
      state.SkipWithError(("VwdGet(6) gave " + std::to_string(rc)).c_str());
      break;
    }
    samples.Add(took);
  }
  samples.Finish(state);
}

// How the client reads a reply in a plain run: one blocking recv loop, or
// the link's pattern.
enum class Reading { kBlocking, kLikeTheLink };

bool receiveReply(int fd, std::vector<char>& reply, Reading reading) {
  if (reading == Reading::kBlocking) return receiveExactly(fd, reply.data(), reply.size());
  constexpr std::size_t kFirstChunk = 10;
  std::size_t first = std::min(kFirstChunk, reply.size());
  return waitReadable(fd) && receiveExactly(fd, reply.data(), first) && waitReadable(fd) &&
         receiveExactly(fd, reply.data() + first, reply.size() - first);
}

// One plain client exchanging the library's request with `port`.
void plainRoundTrips(benchmark::State& state, std::uint16_t port, Reading reading, Samples* all) {
  Recorder samples(all);
  Fd client = connectLoopback(port);
  if (client.get() < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<char> reply(run->reply.size());
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = sendAll(client.get(), run->request) && receiveReply(client.get(), reply, reading);
    auto took = Clock::now() - start;
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
    samples.Add(took);
  }
  samples.Finish(state);
}

void BM_TcpPingPong(benchmark::State& state) {
  plainRoundTrips(state, run->pingPongPort, Reading::kBlocking, &run->pingPong);
}

void BM_TcpToVoltwardd(benchmark::State& state) {
  plainRoundTrips(state, run->voltwarddPort, Reading::kBlocking, &run->toVoltwardd);
}

void BM_TcpPingPongFramed(benchmark::State& state) {
  plainRoundTrips(state, run->pingPongPort, Reading::kLikeTheLink, &run->pingPongFramed);
}

// Repetitions, shuffled (main turns random interleaving on), so that all
// four see the same load of the machine over the run.
#define ROUND_TRIPS                   \
  MinTime(0.5)                        \
      ->Repetitions(8)                \
      ->ReportAggregatesOnly(true)    \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()
BENCHMARK(BM_VwdGet)->ROUND_TRIPS;
BENCHMARK(BM_TcpPingPong)->ROUND_TRIPS;
BENCHMARK(BM_TcpToVoltwardd)->ROUND_TRIPS;
BENCHMARK(BM_TcpPingPongFramed)->ROUND_TRIPS;

// The request the library sends for VwdGet(code): a read (type 0) with one
// group, encoded by the library's own codec. Its serial is one of five
// digits, as the library's are after the first 10,000 requests of a run.
std::string libraryRequest(int code) {
  traxcomm::TraxCodec codec;
  traxcomm::Transaction request(traxcomm::kReadMessage);
  request.SetSerial(10000);
  request.AddGroup(new traxcomm::TransactionGroup(traxcomm::kReadMessage, code, ""));
  if (codec.Encode(&request) != 0) return "";
  return request.Envelope()->RequestText();
}

}  // namespace

int main(int argc, char** argv) {
  // Shuffled repetitions unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    chosen = chosen || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  }
  if (!chosen) args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  Voltwardd server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  Run shared;
  run = &shared;

  // The server's reply to the library's request, taken from voltwardd itself.
  shared.request = libraryRequest(kBatteryCapacity);
  {
    Fd probe = connectLoopback(server.request_port());
    if (shared.request.empty() || probe.get() < 0 || !sendAll(probe.get(), shared.request) ||
        !receiveMessage(probe.get(), &shared.reply)) {
      std::fprintf(stderr, "voltwardd did not answer the request \"%s\"\n", shared.request.c_str());
      return 1;
    }
  }
  std::printf("request (%zu bytes): %s\nreply   (%zu bytes): %s\n", shared.request.size(),
              shared.request.c_str(), shared.reply.size(), shared.reply.c_str());

  PingPongServer pingPong(shared.request, shared.reply);
  if (!pingPong.Start()) {
    std::fprintf(stderr, "cannot start the ping-pong server\n");
    return 1;
  }
  shared.pingPongPort = pingPong.port();
  shared.voltwarddPort = server.request_port();

  int connected;
  {
    // The client's installation directory names the server's ports.
    testsupport::TempDir clientDir;
    std::ofstream ini(clientDir.file("VOLTWARD.INI"), std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
    ini.close();
    setenv("VOLTWARD", clientDir.path().c_str(), 1);
    char name[] = "127.0.0.1";
    connected = InitClient(name);
    if (connected == 0) benchmark::RunSpecifiedBenchmarks();
  }
  pingPong.Stop();
  int stopped = server.Stop();
  if (connected != 0) {
    std::fprintf(stderr, "InitClient(\"127.0.0.1\") gave %d\n", connected);
    return 1;
  }

  double library = shared.vwdGet.Percentile(0.5);
  double plain = shared.pingPong.Percentile(0.5);
  if (shared.vwdGet.micros.empty() || shared.pingPong.micros.empty() || plain <= 0) {
    std::fprintf(stderr, "a benchmark did not run\n");
    return 1;
  }
  double ratio = library / plain;
  std::printf("\nVwdGet(6) round trip, median:     %8.1f us  (%zu samples)\n", library,
              shared.vwdGet.micros.size());
  std::printf("plain TCP ping-pong, median:      %8.1f us  (%zu samples)\n", plain,
              shared.pingPong.micros.size());
  std::printf("ratio VwdGet / ping-pong:         %8.2f     target <= %.1f: %s\n", ratio,
              kTargetRatio, ratio <= kTargetRatio ? "met" : "MISSED");
  if (!shared.toVoltwardd.micros.empty() && !shared.pingPongFramed.micros.empty()) {
    double toServer = shared.toVoltwardd.Percentile(0.5);
    double framed = shared.pingPongFramed.Percentile(0.5);
    std::printf("where the difference goes (medians):\n");
    std::printf("  plain client to voltwardd:      %8.1f us  (voltwardd's share: %+.1f us)\n",
                toServer, toServer - plain);
    std::printf("  ping-pong read as the link:     %8.1f us  (that reading's share: %+.1f us)\n",
                framed, framed - plain);
    std::printf("  rest, in the library:           %8.1f us\n",
                library - toServer - (framed - plain));
    std::printf("  VwdGet / plain client to voltwardd: %.2f (the library alone)\n",
                library / toServer);
  }
  if (stopped != 0) std::fprintf(stderr, "voltwardd stopped with %d\n", stopped);
  benchmark::Shutdown();
  return 0;
}
