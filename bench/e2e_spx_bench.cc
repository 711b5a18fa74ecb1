// VwdGet over SPX beside VwdGet over TCP and a plain seqpacket ping-pong,
// in one run against one voltwardd:
// - BM_VwdGetSpx: VwdGet(6) through the library's SPX link (the server is
//   named by an SPX entry of the local bindery file);
// - BM_VwdGetTcp: VwdGet(6) through the TCP link to the same server;
// - BM_SeqPacketPingPong: a blocking Unix seqpacket client sends the
//   library's request as the SPX link does (a 20-byte header packet, then
//   the body) and reads the reply as two packets; a server thread in this
//   process answers with the packets voltwardd gave for that request. It is
//   the floor that the SPX emulation and the scheduler set.
//
//   e2e_spx_bench [Google Benchmark flags]
//
// The session is one per process, so each run first moves it to its
// transport (VwdSet(7037), outside the timing).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <traxcomm/traxcomm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compare_support.h"
#include "platform/ipx.h"
#include "protocol/trax_codec.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"
#include "transport/spx_packet.h"

namespace {

using Clock = std::chrono::steady_clock;
using compare::Fd;
using traxcomm::testsupport::Voltwardd;

// The library calls and the request replayed by the ping-pong both use this code, so the three
// benchmarks carry the same question. The error and result texts spell out the 6 themselves and
// have to change with it.
constexpr int kBatteryCapacity = 6;

struct Samples {
  std::vector<double> micros;
  // Works on a copy, so the samples stay in the order they were taken. An even count gives the
  // upper of the two middle values: 4, 1, 3, 2 gives index 2 and so 3, not 2.5. No samples give 0,
  // which main takes as "not measured".
  double Median() const {
    if (micros.empty()) return 0;
    std::vector<double> sorted = micros;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                     sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// Filled by main before the ping-pong thread starts. From then on that thread only reads the two
// reply packets, and the benchmarks add to the samples, so no lock is needed.
struct Run {
  std::string header;  // the request's header packet and body packet
  std::string body;
  std::string replyHeader;  // voltwardd's answer, as two packets
  std::string replyBody;
  std::string pingPongPath;
  // These pool the samples of all runs of a benchmark, including the short ones Google Benchmark
  // makes to settle its iteration count.
  Samples spx, tcp, pingPong;
};
// Benchmark functions receive only a State, so they reach the shared data through this pointer to
// a local of main.
Run* run = nullptr;

Fd connectSeqPacket(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fd(-1);
  }
  return fd;
}

// On a seqpacket socket one send is one packet. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the process.
bool sendPacket(int fd, const std::string& packet) {
  return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

// The buffer has to hold the largest packet expected, because recv drops the part of a packet that
// does not fit. A result of 0, the peer having closed, counts as failure like an error does.
bool receivePacket(int fd, std::vector<char>& buffer, std::string* packet) {
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return false;
  packet->assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

// Answers every request (two packets) with the reply (two packets).
class PingPongServer {
 public:
  explicit PingPongServer(std::string path) : path_(std::move(path)) {}
  ~PingPongServer() { Stop(); }
  // The socket listens before the thread exists, so a client may connect as soon as this returns
  // true, even if the thread has not reached accept yet.
  bool Start() {
    listener_ = Fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (listener_.get() < 0 ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  // Shutting down the listener wakes the blocked accept with an error, which ends Serve and lets
  // join return. A client that is still connected is not disturbed and would keep join waiting, so
  // stop only after the clients have closed. A second call finds no joinable thread and does
  // nothing, so the destructor may follow an explicit Stop.
  void Stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  // Serves one connection at a time; another client waits in the backlog until the current one
  // closes.
  void Serve() {
    std::vector<char> buffer(70000);
    std::string packet;
    for (;;) {
      Fd peer(::accept(listener_.get(), nullptr, nullptr));
      if (peer.get() < 0) return;
      // Both packets of a request must arrive before the answer goes out. Their contents are not
      // looked at, so the loop adds little beyond the socket calls.
      while (receivePacket(peer.get(), buffer, &packet) &&
             receivePacket(peer.get(), buffer, &packet)) {
        if (!sendPacket(peer.get(), run->replyHeader) || !sendPacket(peer.get(), run->replyBody))
          break;
      }
    }
  }
  std::string path_;
  Fd listener_;
  std::thread thread_;
};

void vwdGet(benchmark::State& state, const char* server, Samples* all) {
  // VwdSet is given a writable buffer, so the name is copied together with its terminating zero.
  std::vector<char> name(server, server + std::strlen(server) + 1);
  if (VwdSet(7037, name.data()) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  // Kept apart from the pooled samples so that median_us describes this run alone.
  Samples mine;
  char value[TRAXCOMM_MAX_VALUE];
  for (auto _ : state) {
    auto start = Clock::now();
    int rc = VwdGet(kBatteryCapacity, value);
    auto took = Clock::now() - start;
    if (rc != 0) {
      // SkipWithError does not leave a range-based loop by itself, hence the break. Samples taken
      // before the failure are still added below.
      state.SkipWithError(("VwdGet(6) gave " + std::to_string(rc)).c_str());
      break;
    }
    mine.micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  // Only aggregates are reported, so the table shows statistics over the medians of the
  // repetitions, while main prints the median of the pooled samples. The two may differ a little.
  state.counters["median_us"] = mine.Median();
  all->micros.insert(all->micros.end(), mine.micros.begin(), mine.micros.end());
}

void BM_VwdGetSpx(benchmark::State& state) { vwdGet(state, "spxups", &run->spx); }
void BM_VwdGetTcp(benchmark::State& state) { vwdGet(state, "127.0.0.1", &run->tcp); }

void BM_SeqPacketPingPong(benchmark::State& state) {
  Fd client = connectSeqPacket(run->pingPongPath);
  if (client.get() < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<char> buffer(70000);
  std::string packet;
  Samples mine;
  for (auto _ : state) {
    auto start = Clock::now();
    // The chain stops at the first failed step. The second receive overwrites the first packet, as
    // only the time matters here.
    bool ok = sendPacket(client.get(), run->header) && sendPacket(client.get(), run->body) &&
              receivePacket(client.get(), buffer, &packet) &&
              receivePacket(client.get(), buffer, &packet);
    auto took = Clock::now() - start;
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
    mine.micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  state.counters["median_us"] = mine.Median();
  run->pingPong.micros.insert(run->pingPong.micros.end(), mine.micros.begin(), mine.micros.end());
}

// The minimum time holds for each repetition, so a benchmark measures for about 3 seconds or more.
// Real time is used because the calling thread spends much of a round trip blocked, which its CPU
// time would not show.
#define ROUND_TRIPS                   \
  MinTime(0.5)                        \
      ->Repetitions(6)                \
      ->ReportAggregatesOnly(true)    \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()
BENCHMARK(BM_VwdGetSpx)->ROUND_TRIPS;
BENCHMARK(BM_VwdGetTcp)->ROUND_TRIPS;
BENCHMARK(BM_SeqPacketPingPong)->ROUND_TRIPS;

// The serial is fixed, so every ping-pong round sends identical bytes. The text is returned as a
// string of its own because the transaction ends with this function. A failed encode gives an
// empty string.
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
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the user's flags. Interleaving mixes the
  // repetitions of the three benchmarks, so a slow drift of the machine does not fall on one of
  // them alone.
  args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  // The closing null is not counted: without user flags args holds three entries and argc is 2.
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  // One SPX network for the server, the library and the ping-pong.
  testsupport::TempDir spx;
  // Has to be set before the address is asked for and the server starts, so that they work in the
  // same directory.
  setenv("VOLTWARD_SPX_DIR", spx.path().c_str(), 1);
  traxcomm::platform::SocketAddress local;
  if (traxcomm::platform::localIpxAddress(&local) != 0) {
    std::fprintf(stderr, "this machine has no IPX address\n");
    return 1;
  }
  const std::string address = traxcomm::platform::ipxAddressText(local);
  Voltwardd server({"--no-announce", "--no-discovery-answer", "--no-bindery"});
  if (!server.Start() || !server.WaitForLog("serving SPX requests", 5000)) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  // Declared before the ping-pong server, so it is destroyed after it and the thread never
  // outlives the packets it sends.
  Run shared;
  run = &shared;

  // voltwardd's reply packets to the library's request.
  const std::string request = libraryRequest(kBatteryCapacity);
  char header[traxcomm::kSpxHeaderSize];
  // The result is the offset in the request at which the body packet begins.
  std::size_t at = traxcomm::makeSpxHeader(request.data(), request.size(), header);
  shared.header.assign(header, sizeof header);
  shared.body = request.substr(at);
  std::string node = address;
  // The socket's file name has a dot at the ninth character of the address. The bindery entry
  // below needs the unchanged text, hence the copy.
  node[8] = '.';
  {
    Fd probe = connectSeqPacket(spx.path() + "/" + node + ".26547");
    std::vector<char> buffer(70000);
    if (probe.get() < 0 || !sendPacket(probe.get(), shared.header) ||
        !sendPacket(probe.get(), shared.body) ||
        !receivePacket(probe.get(), buffer, &shared.replyHeader) ||
        !receivePacket(probe.get(), buffer, &shared.replyBody)) {
      std::fprintf(stderr, "voltwardd did not answer over SPX\n");
      return 1;
    }
  }
  shared.pingPongPath = spx.path() + "/pingpong";
  PingPongServer pingPong(shared.pingPongPath);
  if (!pingPong.Start()) {
    std::fprintf(stderr, "cannot start the ping-pong server\n");
    return 1;
  }

  int connected;
  {
    // The streams below are temporaries, closed at the end of their statements, so both files are
    // complete before InitClient runs. The directory lasts until the benchmarks are done.
    testsupport::TempDir client;
    std::ofstream(client.file("VOLTWARD.INI"))
        << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
    std::ofstream(client.file("BINDERY.DAT"))
        << "VOLTWARD BINDERY 1\nspxups|SPX|" << address << "|Granted|0|\n";
    setenv("VOLTWARD", client.path().c_str(), 1);
    char name[] = "spxups";
    connected = InitClient(name);
    if (connected == 0) benchmark::RunSpecifiedBenchmarks();
  }
  // Both servers are stopped before the result of InitClient is checked, so a failed connection
  // takes the same way down.
  pingPong.Stop();
  server.Stop();
  if (connected != 0) {
    std::fprintf(stderr, "InitClient(\"spxups\") gave %d\n", connected);
    return 1;
  }
  const double spxMedian = shared.spx.Median();
  const double tcpMedian = shared.tcp.Median();
  const double plain = shared.pingPong.Median();
  std::printf("\nVwdGet(6) over SPX, median:       %8.1f us  (%zu samples)\n", spxMedian,
              shared.spx.micros.size());
  std::printf("VwdGet(6) over TCP, median:       %8.1f us  (%zu samples)\n", tcpMedian,
              shared.tcp.micros.size());
  std::printf("seqpacket ping-pong, median:      %8.1f us  (%zu samples)\n", plain,
              shared.pingPong.micros.size());
  // A benchmark left out by a filter has a median of 0 and must not be a divisor. With medians of
  // 60 us for SPX, 20 for the ping-pong and 40 for TCP this prints 3.00 and 1.50.
  if (plain > 0 && tcpMedian > 0) {
    std::printf("SPX / ping-pong: %.2f   SPX / TCP: %.2f\n", spxMedian / plain,
                spxMedian / tcpMedian);
  }
  benchmark::Shutdown();
  return 0;
}
