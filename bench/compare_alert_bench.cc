// From a change at the server to the client's callback, side by side in one
// run: voltwardd's alert to the library's callback, and a status change of
// NUT's dummy-ups device to upsmon's notification (NOTIFYCMD), alternated
// in rounds.
//
//   compare_alert_bench [--rounds=N] [--pin=C | --split=A,B]
//
// The library side: a callback registered for 220 (bypass), which only
// alerts deliver (it is not polled), and a plain TRAX connection to
// voltwardd's request port writing the control attribute 9100: "reg 101 08"
// and "reg 101 00" set and clear the bypass register, and each gives exactly
// one alert of 220. (A power failure, "fail", alerts 202 and 211, but those
// two are polled as well, so a callback for them cannot tell an alert from a
// poll.) One round: one change, the time until its callback, then a pause
// of 0.2 to 1.2 s so that the changes fall at every phase of the client's
// alert loop. The burst: ten changes sent back to back, the time until the
// first and the tenth callback.
//
// The NUT side (under bench/nut-setup): ups.status of the device file
// toggled between OB and OL (written whole and renamed into place, as
// dummy-ups re-reads a changed file), the time until upsmon's ONBATT or
// ONLINE line appears in NUT_NOTIFY_LOG. upsmon reads ups.status once every
// POLLFREQ (5 s), and dummy-ups re-reads its file every 2 s, so a burst of
// changes within a poll is seen as at most one: there is no burst figure.
//
// Target: median at most 5 ms; ten alerts delivered within 50 ms.

#include <time.h>
#include <traxcomm/traxcomm.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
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

constexpr int kBypass = 220;
constexpr int kControl = 9100;

// Times the callbacks of 220.
class Arrivals final : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord* event) override {
    if (event->Code() != kBypass) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
    arrived_.notify_all();
    return 0;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  // Waits until `n` callbacks have come in all; false after `timeout`.
  bool WaitFor(std::size_t n, Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  Clock::time_point At(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(index);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> times_;
};

// Writes the control attribute over a plain TRAX connection.
class Control {
 public:
  bool Connect(std::uint16_t port) {
    fd_ = compare::connectLoopback(port);
    return fd_.get() >= 0;
  }
  bool Send(const std::string& command) {
    std::string reply;
    return compare::sendAll(fd_.get(), compare::traxWrite(++serial_, kControl, command)) &&
           compare::receiveTrax(fd_.get(), &reply) &&
           reply.find("|0|0|" + std::to_string(kControl) + "~") != std::string::npos;
  }

 private:
  Fd fd_;
  int serial_ = 0;
};

long long epochNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The NUT side: the device file and upsmon's notification log.
class NutNotifications {
 public:
  bool Open() {
    const char* dev = std::getenv("NUT_DEV");
    const char* log = std::getenv("NUT_NOTIFY_LOG");
    const char* upsmon = std::getenv("NUT_UPSMON_PID");
    if (dev == nullptr || log == nullptr || upsmon == nullptr) return false;
    dev_ = dev;
    log_ = log;
    device_ = compare::readText(dev_);
    return device_.find("ups.status: ") != std::string::npos;
  }

  // Sets ups.status and waits for the notification: its latency in ms, or
  // -1 when none came within `timeoutSeconds`.
  double Change(bool onBattery, int timeoutSeconds) {
    std::size_t seen = Lines();
    std::string text = device_;
    std::size_t at = text.find("ups.status: ");
    std::size_t end = text.find('\n', at);
    text.replace(at, end - at, std::string("ups.status: ") + (onBattery ? "OB" : "OL"));
    std::string temporary = dev_ + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text;
    }
    long long start = epochNs();
    if (std::rename(temporary.c_str(), dev_.c_str()) != 0) return -1;
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (Clock::now() < deadline) {
      std::vector<std::string> lines = AllLines();
      if (lines.size() > seen) {
        long long when = std::atoll(lines[seen].c_str());
        return static_cast<double>(when - start) / 1e6;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  std::vector<std::string> AllLines() {
    std::istringstream in(compare::readText(log_));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  std::size_t Lines() { return AllLines().size(); }

  std::string dev_;
  std::string log_;
  std::string device_;
};

int takeRounds(std::vector<char*>* args) {
  int rounds = 8;
  for (std::size_t i = 1; i < args->size();) {
    std::string word = (*args)[i];
    if (word.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(word.c_str() + 9);
      args->erase(args->begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  compare::Placement placement;
  int rounds = takeRounds(&args);
  if (!compare::takePlacement(&args, &placement) || rounds < 1 || args.size() > 1) {
    std::fprintf(stderr, "usage: compare_alert_bench [--rounds=N] [--pin=C | --split=A,B]\n");
    return 2;
  }
  if (placement.client >= 0) compare::pinTask(0, placement.client);

  traxcomm::testsupport::Voltwardd server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  NutNotifications nut;
  bool withNut = nut.Open();
  if (placement.server >= 0) {
    compare::pinProcess(server.pid(), placement.server);
    for (const char* name : {"NUT_UPSD_PID", "NUT_DRIVER_PID", "NUT_UPSMON_PID"}) {
      if (const char* pid = std::getenv(name))
        compare::pinProcess(std::atoi(pid), placement.server);
    }
  }
  std::printf("placement: %s; %d rounds\n", placement.Describe().c_str(), rounds);
  if (!withNut)
    std::printf("NUT side skipped: run under bench/nut-setup (NUT_DEV, NUT_NOTIFY_LOG)\n");

  testsupport::TempDir clientDir;
  {
    std::ofstream ini(clientDir.file("VOLTWARD.INI"), std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
  }
  setenv("VOLTWARD", clientDir.path().c_str(), 1);
  char name[] = "127.0.0.1";
  if (int rc = InitClient(name); rc != 0) {
    std::fprintf(stderr, "InitClient(\"127.0.0.1\") gave %d\n", rc);
    return 1;
  }
  Arrivals arrivals;
  Control control;
  if (VwdRegisterEventCallBack(kBypass, &arrivals) != 0 ||
      !control.Connect(server.request_port())) {
    std::fprintf(stderr, "cannot register for 220 or reach the control attribute\n");
    return 1;
  }
  // The alert connection is open once an alert arrives: the first change is
  // not counted.
  bool bypass = true;
  if (!control.Send("reg 101 08") || !arrivals.WaitFor(1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "no alert of 220 arrived\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  Samples library;
  Samples upsmon;
  int lost = 0;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(200, 1200);
  bool onBattery = false;
  for (int round = 0; round < rounds; ++round) {
    bypass = !bypass;
    std::size_t before = arrivals.Count();
    auto start = Clock::now();
    if (!control.Send(bypass ? "reg 101 08" : "reg 101 00")) {
      std::fprintf(stderr, "the control command failed\n");
      return 1;
    }
    if (arrivals.WaitFor(before + 1, std::chrono::seconds(10))) {
      library.Add(compare::micros(arrivals.At(before) - start) / 1e3);
    } else {
      ++lost;
    }
    std::printf("round %d: library %8.1f ms", round + 1,
                library.empty() ? -1.0 : library.values.back());
    if (withNut) {
      onBattery = !onBattery;
      double ms = nut.Change(onBattery, 20);
      if (ms >= 0) upsmon.Add(ms);
      std::printf("   upsmon %8.1f ms", ms);
    }
    std::printf("\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }
  if (withNut && onBattery) nut.Change(false, 20);

  // The burst: ten changes back to back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::size_t before = arrivals.Count();
  auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    bypass = !bypass;
    if (!control.Send(bypass ? "reg 101 08" : "reg 101 00")) {
      std::fprintf(stderr, "the control command failed\n");
      return 1;
    }
  }
  auto sent = Clock::now();
  bool all = arrivals.WaitFor(before + 10, std::chrono::seconds(60));
  std::size_t got = arrivals.Count() - before;
  double first = got > 0 ? compare::micros(arrivals.At(before) - start) / 1e3 : -1;
  double tenth = all ? compare::micros(arrivals.At(before + 9) - start) / 1e3 : -1;

  VwdUnRegisterEventCallBack(kBypass, &arrivals);
  server.Stop();

  std::printf("\nserver change -> client callback, %s, ms:\n", placement.Describe().c_str());
  std::printf("  library (alert of 220):   median %8.1f  max %8.1f  (%zu rounds, %d lost)\n",
              library.Percentile(0.5), library.Percentile(1.0), library.size(), lost);
  if (withNut) {
    std::printf("  NUT (upsmon NOTIFYCMD):   median %8.1f  max %8.1f  (%zu rounds)\n",
                upsmon.Percentile(0.5), upsmon.Percentile(1.0), upsmon.size());
  }
  std::printf("  burst of 10 (sent in %.1f ms): first after %.1f ms, tenth after %.1f ms%s\n",
              compare::micros(sent - start) / 1e3, first, tenth,
              all ? "" : " (not all ten arrived within 60 s)");
  std::printf("  target: median <= 5 ms: %s; ten within 50 ms: %s\n",
              library.Percentile(0.5) <= 5 ? "met" : "MISSED",
              all && tenth <= 50 ? "met" : "MISSED");
  std::printf(
      "RESULT alert lib_p50_ms=%.1f lib_max_ms=%.1f nut_p50_ms=%.1f nut_max_ms=%.1f "
      "burst_first_ms=%.1f burst_tenth_ms=%.1f burst_got=%zu\n",
      library.Percentile(0.5), library.Percentile(1.0),
      upsmon.empty() ? -1.0 : upsmon.Percentile(0.5),
      upsmon.empty() ? -1.0 : upsmon.Percentile(1.0), first, tenth, got);
  return 0;
}
