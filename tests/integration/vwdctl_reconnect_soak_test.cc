// A watch that reconnects by itself (vwdctl's default) survives its server
// being killed and restarted again and again, without taking more threads
// or descriptors each time.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/voltwardd.h"
#include "support/vwdctl_process.h"

namespace {

using traxcomm::testsupport::Voltwardd;
using Clock = std::chrono::steady_clock;

// The entries of a /proc directory.
int entriesOf(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

size_t countLines(const std::string& path, const std::string& what) {
  size_t n = 0;
  for (const std::string& line : traxtest::lines(traxtest::slurp(path))) {
    n += line.find(what) != std::string::npos ? 1 : 0;
  }
  return n;
}

bool waitForLines(const std::string& path, const std::string& what, size_t n, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (countLines(path, what) < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(VwdctlReconnectSoak, AWatchResumesAfterEachOfTwentyServerRestarts) {
  if (Voltwardd::BinaryPath().empty()) GTEST_SKIP() << "voltwardd was not built";
  constexpr int kRestarts = 20;
  // The first three steps of the back-off (1 s, 2 s, 4 s): with the server
  // back at once the first attempt succeeds, a slow restart costs a second.
  constexpr int kResumeLimitMs = 7000;

  auto server = std::make_unique<Voltwardd>();
  ASSERT_TRUE(server->Start()) << server->error();
  Voltwardd::Options again;
  again.free_ports = false;
  again.args = {"--request-port", std::to_string(server->request_port()), "--alert-port",
                std::to_string(server->alert_port())};
  traxtest::Vwdctl vwdctl;
  vwdctl.PointAt(server->request_port(), server->alert_port());
  pid_t pid = vwdctl.Start({"--json", "watch", "6", "207"});
  ASSERT_GT(pid, 0);
  const std::string out = vwdctl.OutPath();
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(waitForLines(out, "\"code\":6,", 1, 15000)) << traxtest::slurp(vwdctl.ErrPath());

  std::vector<int> threads, descriptors;
  long longestResumeMs = 0;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    SCOPED_TRACE(restart);
    // Killed while the new link's first poll is still ahead, so that the
    // loss is noticed at once rather than a polling interval later.
    server->Kill();
    auto killed = Clock::now();
    server = std::make_unique<Voltwardd>(again);
    ASSERT_TRUE(server->Start()) << server->error();
    ASSERT_TRUE(waitForLines(out, "\"code\":7008,", static_cast<size_t>(restart), 20000))
        << traxtest::slurp(out);
    long resumeMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count());
    EXPECT_LT(resumeMs, kResumeLimitMs);
    if (resumeMs > longestResumeMs) longestResumeMs = resumeMs;
    // The new link's threads are up once 7008 is out (polling starts right
    // after it); the old link's are gone before the attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    threads.push_back(entriesOf(proc + "/task"));
    descriptors.push_back(entriesOf(proc + "/fd"));
  }
  std::printf("resumed %d times, longest %ld ms; threads %d..%d, descriptors %d..%d\n", kRestarts,
              longestResumeMs, threads.front(), threads.back(), descriptors.front(),
              descriptors.back());
  for (size_t i = 1; i < threads.size(); ++i) {
    EXPECT_LE(threads[i], threads.front()) << "after restart " << i + 1;
    EXPECT_LE(descriptors[i], descriptors.front()) << "after restart " << i + 1;
  }
  // Still watching: the polled value goes on.
  size_t polled = countLines(out, "\"code\":6,");
  EXPECT_TRUE(waitForLines(out, "\"code\":6,", polled + 1, 10000));
  kill(pid, SIGINT);
  traxtest::Outcome run = vwdctl.Finish(pid);
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

}  // namespace
