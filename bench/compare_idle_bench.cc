// What an idle client that observes 20 attributes costs in CPU, side by side
// over the same window: this process with the library and callbacks for 20
// polled attributes (read every 4 s by its poll thread), and a child process
// that reads 20 variables of NUT's dummy device with upscli_get every 4 s
// (NUT's client library at the library's own polling interval). upsmon, when
// bench/nut-setup started it, is measured over the same window too, as NUT's
// own idle daemon (it reads only ups.status, every POLLFREQ = 5 s).
//
//   compare_idle_bench [--seconds=N] [--pin=C | --split=A,B]
//
// CPU time comes from /proc/PID: the sum of every thread's schedstat.
// Both clients run at once rather than in turns, so the load of the machine
// is the same for both.
//
// Target: the library at most NUT's client, with no timed wake-up when
// there is nothing to do.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <traxcomm/traxcomm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef TRAXCOMM_BENCH_UPSCLIENT
#include <poll.h>
#include <upsclient.h>
#endif

#include "compare_support.h"
#include "support/temp_dir.h"
#include "support/voltwardd.h"

namespace {

using compare::Clock;

constexpr int kIntervalSeconds = 4;
constexpr int kPolledCodes[] = {2,  6,  8,  9,  11, 12, 13, 14, 15,  16,
                                17, 18, 24, 25, 26, 27, 30, 41, 134, 1001};
constexpr int kCodeCount = sizeof kPolledCodes / sizeof kPolledCodes[0];
// Twenty variables of the device file bench/nut-setup writes.
const char* const kNutVariables[] = {
    "battery.charge",     "battery.charge.low",  "battery.runtime",        "battery.voltage",
    "input.voltage",      "input.frequency",     "output.voltage",         "output.frequency",
    "ups.load",           "ups.status",          "ups.temperature",        "ups.realpower.nominal",
    "ups.power.nominal",  "ups.beeper.status",   "ups.delay.shutdown",     "ups.delay.start",
    "input.transfer.low", "input.transfer.high", "battery.charge.warning", "battery.runtime.low"};

class Counter final : public traxcomm::AttributeObject {
 public:
  int Update(traxcomm::EventRecord* event) override {
    for (int i = 0; i < kCodeCount; ++i) {
      if (kPolledCodes[i] == event->Code()) counts_[i].fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
  long Fewest() const {
    long fewest = counts_[0].load();
    for (int i = 1; i < kCodeCount; ++i) fewest = std::min(fewest, counts_[i].load());
    return fewest;
  }
  long Total() const {
    long total = 0;
    for (int i = 0; i < kCodeCount; ++i) total += counts_[i].load();
    return total;
  }

 private:
  std::atomic<long> counts_[kCodeCount] = {};
};

// Voluntary context switches of every thread of `pid`: how often it went to
// sleep of its own accord, which is how often it woke.
long wakeUps(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  DIR* tasks = opendir(base.c_str());
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = compare::readText(base + "/" + entry->d_name + "/status");
    std::size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) total += std::atol(status.c_str() + at + 24);
  }
  closedir(tasks);
  return total;
}

#ifdef TRAXCOMM_BENCH_UPSCLIENT
// The NUT client: 20 upscli_get every interval until `stop` becomes
// readable (the parent closes it). Exits 0 when every read succeeded.
[[noreturn]] void nutClient(const compare::Nut& nut, int stop) {
  UPSCONN_t connection{};
  if (upscli_connect(&connection, nut.host.c_str(), nut.port, 0) != 0) _exit(3);
  int failures = 0;
  for (;;) {
    for (const char* variable : kNutVariables) {
      const char* query[] = {"VAR", nut.ups.c_str(), variable};
      size_t count = 0;
      char** answer = nullptr;
      if (upscli_get(&connection, 3, query, &count, &answer) != 0) ++failures;
    }
    pollfd entry{stop, POLLIN, 0};
    if (poll(&entry, 1, kIntervalSeconds * 1000) != 0) break;
  }
  upscli_disconnect(&connection);
  _exit(failures == 0 ? 0 : 4);
}
#endif

struct Use {
  double cpu = 0;
  long wakes = 0;
};
Use useOf(pid_t pid) { return Use{compare::procCpuSeconds(pid), wakeUps(pid)}; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  compare::Placement placement;
  int seconds = 60;
  for (std::size_t i = 1; i < args.size();) {
    std::string word = args[i];
    if (word.rfind("--seconds=", 0) == 0) {
      seconds = std::atoi(word.c_str() + 10);
      args.erase(args.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  if (!compare::takePlacement(&args, &placement) || seconds < 1 || args.size() > 1) {
    std::fprintf(stderr, "usage: compare_idle_bench [--seconds=N] [--pin=C | --split=A,B]\n");
    return 2;
  }
  if (placement.client >= 0) compare::pinTask(0, placement.client);

  // The NUT client first, while this process has one thread.
  compare::Nut nut = compare::Nut::FromEnvironment();
  pid_t nutPid = -1;
  int stopNut = -1;
#ifdef TRAXCOMM_BENCH_UPSCLIENT
  if (nut.present) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;  // not inherited by voltwardd
    nutPid = fork();
    if (nutPid == 0) {
      ::close(pipeFds[1]);
      nutClient(nut, pipeFds[0]);
    }
    ::close(pipeFds[0]);
    stopNut = pipeFds[1];
  }
#endif
  if (!nut.present) std::printf("NUT side skipped: %s\n", nut.why.c_str());
  pid_t upsmon = -1;
  if (const char* pid = std::getenv("NUT_UPSMON_PID"); nut.present && pid != nullptr) {
    upsmon = std::atoi(pid);
  }

  traxcomm::testsupport::Voltwardd server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
    return 1;
  }
  if (placement.server >= 0) {
    compare::pinProcess(server.pid(), placement.server);
    if (nut.upsd > 0) compare::pinProcess(nut.upsd, placement.server);
    if (nut.driver > 0) compare::pinProcess(nut.driver, placement.server);
  }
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
  Counter counter;
  for (int code : kPolledCodes) {
    if (int rc = VwdRegisterEventCallBack(code, &counter); rc != 0) {
      std::fprintf(stderr, "registering %d gave %d\n", code, rc);
      return 1;
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(3 * kIntervalSeconds);
  while (counter.Fewest() < 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (counter.Fewest() < 1) {
    std::fprintf(stderr, "no polled value arrived within three polling intervals\n");
    return 1;
  }
  std::printf("placement: %s; window %d s\n", placement.Describe().c_str(), seconds);
  std::fflush(stdout);

  pid_t self = getpid();
  long eventsBefore = counter.Total();
  Use libraryBefore = useOf(self);
  Use nutBefore = nutPid > 0 ? useOf(nutPid) : Use{};
  Use upsmonBefore = upsmon > 0 ? useOf(upsmon) : Use{};
  Use serverBefore = useOf(server.pid());
  Use upsdBefore = nut.upsd > 0 ? useOf(nut.upsd) : Use{};
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double window = std::chrono::duration<double>(Clock::now() - start).count();
  Use libraryAfter = useOf(self);
  Use nutAfter = nutPid > 0 ? useOf(nutPid) : Use{};
  Use upsmonAfter = upsmon > 0 ? useOf(upsmon) : Use{};
  Use serverAfter = useOf(server.pid());
  Use upsdAfter = nut.upsd > 0 ? useOf(nut.upsd) : Use{};
  long events = counter.Total() - eventsBefore;

  for (int code : kPolledCodes) VwdUnRegisterEventCallBack(code, &counter);
  int nutStatus = -1;
  if (nutPid > 0) {
    ::close(stopNut);
    int status = 0;
    waitpid(nutPid, &status, 0);
    nutStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  server.Stop();

  auto percent = [&](const Use& a, const Use& b) { return 100.0 * (b.cpu - a.cpu) / window; };
  auto wakes = [&](const Use& a, const Use& b) {
    return static_cast<double>(b.wakes - a.wakes) / window;
  };
  std::printf("\nidle client CPU over %.1f s, %% of one core (wake-ups per second):\n", window);
  std::printf("  library, 20 polled codes:        %8.4f %%  (%.2f/s; %ld events)\n",
              percent(libraryBefore, libraryAfter), wakes(libraryBefore, libraryAfter), events);
  if (nutPid > 0) {
    std::printf("  upscli_get loop, 20 vars / 4 s:  %8.4f %%  (%.2f/s)%s\n",
                percent(nutBefore, nutAfter), wakes(nutBefore, nutAfter),
                nutStatus == 0 ? "" : "  (some reads failed)");
  }
  if (upsmon > 0) {
    std::printf("  upsmon (ups.status / 5 s):       %8.4f %%  (%.2f/s)\n",
                percent(upsmonBefore, upsmonAfter), wakes(upsmonBefore, upsmonAfter));
  }
  std::printf("  servers: voltwardd %.4f %%, upsd %.4f %%\n", percent(serverBefore, serverAfter),
              nut.upsd > 0 ? percent(upsdBefore, upsdAfter) : 0.0);
  std::printf(
      "RESULT idle lib_pct=%.4f lib_wakes=%.2f nut_pct=%.4f nut_wakes=%.2f "
      "upsmon_pct=%.4f upsmon_wakes=%.2f\n",
      percent(libraryBefore, libraryAfter), wakes(libraryBefore, libraryAfter),
      nutPid > 0 ? percent(nutBefore, nutAfter) : -1.0,
      nutPid > 0 ? wakes(nutBefore, nutAfter) : -1.0,
      upsmon > 0 ? percent(upsmonBefore, upsmonAfter) : -1.0,
      upsmon > 0 ? wakes(upsmonBefore, upsmonAfter) : -1.0);
  return 0;
}
