// What a connected client costs while it sits observing: the CPU time this
// process spends over a window (60 s unless told otherwise) with callbacks
// registered for 20 polled attributes, and its resident memory. voltwardd
// runs as a separate process, so its CPU is not counted. The program links
// libtraxcomm.so and uses only its exports, as any client does.
//
//   e2e_polled_client_bench [--seconds=N] [Google Benchmark flags]
//
// Target: under 0.5 % of one core. The figures for the README come from a
// run with the default 60 s.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <traxcomm/traxcomm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using Clock = std::chrono::steady_clock;
using traxcomm::testsupport::Voltwardd;

constexpr double kTargetPercent = 0.5;
constexpr int kPollIntervalSeconds = 4;

// Twenty codes that the attribute dictionary marks as polled and that the
// device answers: capacity, voltages, frequencies, load, temperature, run
// time and settings.
constexpr int kPolledCodes[] = {2,  6,  8,  9,  11, 12, 13, 14, 15,  16,
                                17, 18, 24, 25, 26, 27, 30, 41, 134, 1001};
constexpr int kCodeCount = sizeof kPolledCodes / sizeof kPolledCodes[0];

// Counts the events of each code; runs on the library's poll thread.
class Counter final : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord* event) override {
    for (int i = 0; i < kCodeCount; ++i) {
      if (kPolledCodes[i] == event->Code()) {
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    return 0;
  }
  long Count(int index) const { return counts_[index].load(std::memory_order_relaxed); }
  long Total() const {
    long total = 0;
    for (int i = 0; i < kCodeCount; ++i) total += Count(i);
    return total;
  }
  long Fewest() const {
    long fewest = Count(0);
    for (int i = 1; i < kCodeCount; ++i) fewest = std::min(fewest, Count(i));
    return fewest;
  }

 private:
  std::atomic<long> counts_[kCodeCount] = {};
};

// --- What the process has spent --------------------------------------------------

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Name:   N kB" line of /proc/self/status, in kB; -1 when absent.
long statusKb(const char* name) {
  std::istringstream lines(readFile("/proc/self/status"));
  std::string line;
  std::size_t length = std::strlen(name);
  while (std::getline(lines, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

// One thread of this process: its name, the CPU time it has run (ns, from
// schedstat) and how often it has gone to sleep of its own accord.
struct ThreadUse {
  std::string name;
  long long runNs = 0;
  long voluntarySwitches = 0;
};

std::map<long, ThreadUse> threadUses() {
  std::map<long, ThreadUse> uses;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return uses;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    ThreadUse use;
    use.name = readFile(base + "/comm");
    if (!use.name.empty() && use.name.back() == '\n') use.name.pop_back();
    use.runNs = std::strtoll(readFile(base + "/schedstat").c_str(), nullptr, 10);
    std::istringstream status(readFile(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        use.voluntarySwitches = std::strtol(line.c_str() + 24, nullptr, 10);
      }
    }
    uses[std::strtol(entry->d_name, nullptr, 10)] = use;
  }
  closedir(tasks);
  return uses;
}

// --- The run -------------------------------------------------------------------------

struct Result {
  bool done = false;
  double windowSeconds = 0;
  double cpuSeconds = 0;
  long events = 0;
  long fewestPerCode = 0;
  long rssStartKb = 0;
  long rssKb = 0;
  long hwmKb = 0;
  std::vector<std::string> threadLines;
};

int windowSeconds = 60;
Result result;

void BM_PolledClient(benchmark::State& state) {
  for (auto _ : state) {
    Counter counter;
    for (int code : kPolledCodes) {
      int rc = VwdRegisterEventCallBack(code, &counter);
      if (rc != 0) {
        state.SkipWithError(
            ("registering code " + std::to_string(code) + " gave " + std::to_string(rc)).c_str());
        return;
      }
    }
    // The window starts once every code has been delivered: polling runs.
    auto deadline = Clock::now() + std::chrono::seconds(3 * kPollIntervalSeconds);
    while (counter.Fewest() < 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool polling = counter.Fewest() >= 1;
    if (polling) {
      long eventsBefore = counter.Total();
      result.rssStartKb = statusKb("VmRSS");
      std::map<long, ThreadUse> before = threadUses();
      double cpuBefore = processCpuSeconds();
      auto start = Clock::now();

      std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));

      double cpuAfter = processCpuSeconds();
      auto end = Clock::now();
      std::map<long, ThreadUse> after = threadUses();
      result.rssKb = statusKb("VmRSS");
      result.hwmKb = statusKb("VmHWM");
      result.windowSeconds = std::chrono::duration<double>(end - start).count();
      result.cpuSeconds = cpuAfter - cpuBefore;
      result.events = counter.Total() - eventsBefore;
      result.fewestPerCode = counter.Fewest();
      for (const auto& entry : after) {
        auto was = before.find(entry.first);
        if (was == before.end()) continue;
        char line[160];
        std::snprintf(
            line, sizeof line, "  %-16s %9.3f ms  %6.2f wake-ups/s", entry.second.name.c_str(),
            static_cast<double>(entry.second.runNs - was->second.runNs) / 1e6,
            static_cast<double>(entry.second.voluntarySwitches - was->second.voluntarySwitches) /
                result.windowSeconds);
        result.threadLines.push_back(line);
      }
      result.done = true;
      state.SetIterationTime(result.windowSeconds);
    }
    for (int code : kPolledCodes) VwdUnRegisterEventCallBack(code, &counter);
    if (!polling) {
      state.SkipWithError("no polled value arrived within three polling intervals");
      return;
    }
    state.counters["cpu_percent_of_core"] = 100.0 * result.cpuSeconds / result.windowSeconds;
    state.counters["events"] = static_cast<double>(result.events);
    state.counters["VmRSS_kB"] = static_cast<double>(result.rssKb);
    state.counters["VmHWM_kB"] = static_cast<double>(result.hwmKb);
  }
}

BENCHMARK(BM_PolledClient)
    ->Iterations(1)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);

// Takes --seconds=N (or --seconds N) out of the arguments; false for a bad
// value.
bool takeSeconds(std::vector<char*>* args) {
  for (std::size_t i = 1; i < args->size(); ++i) {
    std::string word = (*args)[i];
    std::string value;
    std::size_t count = 1;
    if (word.rfind("--seconds=", 0) == 0) {
      value = word.substr(10);
    } else if (word == "--seconds" && i + 1 < args->size()) {
      value = (*args)[i + 1];
      count = 2;
    } else {
      continue;
    }
    char* end = nullptr;
    long seconds = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || seconds < 1 || seconds > 24 * 3600) return false;
    windowSeconds = static_cast<int>(seconds);
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i + count));
    --i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  if (!takeSeconds(&args)) {
    std::fprintf(stderr, "--seconds takes a whole number of seconds, 1 to 86400\n");
    return 2;
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&argc, args.data());
  if (benchmark::ReportUnrecognizedArguments(argc, args.data())) return 2;

  Voltwardd server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  testsupport::TempDir clientDir;
  {
    // The client's installation directory names the server's ports.
    std::ofstream ini(clientDir.file("VOLTWARD.INI"), std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << server.request_port()
        << "\nNETTCPSOCKETADDRESSALERT=" << server.alert_port() << "\n";
  }
  setenv("VOLTWARD", clientDir.path().c_str(), 1);
  char name[] = "127.0.0.1";
  int connected = InitClient(name);
  if (connected != 0) {
    std::fprintf(stderr, "InitClient(\"127.0.0.1\") gave %d\n", connected);
    return 1;
  }
  std::printf("observing %d polled codes for %d s\n", kCodeCount, windowSeconds);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  int stopped = server.Stop();
  benchmark::Shutdown();
  if (!result.done) return 1;

  double percent = 100.0 * result.cpuSeconds / result.windowSeconds;
  long expected = kCodeCount * static_cast<long>(result.windowSeconds / kPollIntervalSeconds);
  std::printf("\nwindow:                  %8.1f s with %d polled codes observed\n",
              result.windowSeconds, kCodeCount);
  std::printf("events delivered:        %8ld  (about %ld expected: one per code every %d s)\n",
              result.events, expected, kPollIntervalSeconds);
  std::printf("fewest of one code:      %8ld  (since registering)\n", result.fewestPerCode);
  std::printf("client CPU time:         %8.1f ms  (user + system, getrusage)\n",
              result.cpuSeconds * 1e3);
  std::printf("client CPU, one core:    %8.3f %%   target < %.1f %%: %s\n", percent, kTargetPercent,
              percent < kTargetPercent ? "met" : "MISSED");
  std::printf("VmRSS at start / end:    %8ld / %ld kB\n", result.rssStartKb, result.rssKb);
  std::printf("VmHWM:                   %8ld kB\n", result.hwmKb);
  std::printf("by thread (run time over the window):\n");
  for (const std::string& line : result.threadLines) std::printf("%s\n", line.c_str());
  if (stopped != 0) std::fprintf(stderr, "voltwardd stopped with %d\n", stopped);
  return 0;
}
