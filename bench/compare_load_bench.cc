// voltwardd under many polling clients, beside NUT's upsd under the same
// load in the same run: raw connections (the library keeps one session per
// process, so many library clients would need many processes) that each
// read one attribute every 4 s, the library's polling interval.
//
//   compare_load_bench [--clients=100,1000,10000] [--seconds=N] [--no-alert]
//
// For each number of clients, voltwardd (a fresh instance with room for
// them all) and then upsd (from bench/nut-setup, when it is
// there) get:
//
// 1. the arrival: every client connects at once (non-blocking) and sends
//    its first request; reported are the time until every connect has
//    completed (the kernel completes a connect before the server accepts
//    it) and until every client has had its first reply, which is when the
//    server has taken them all (waiting at most 30 s);
// 2. the window (--seconds, default 12: three polling cycles): each client
//    reads every 4 s, spread evenly over the cycle, while a probe client in
//    its own thread (connected first, and reading from the arrival on)
//    reads every 50 ms on a blocking connection (the probe is
//    one of the N); the server's CPU over the window, its RSS and thread
//    count at the end, from /proc/PID, and the probe's latency p50/p99;
// 3. the leaving: every client closes; the server's RSS 2 s later.
//
// Against voltwardd each client also opens an alert connection, as a
// library client does (--no-alert leaves them out; so does a number of
// clients whose two sockets each would pass the limit of open files). A TRAX client sends
// "028|1|anyone|0|N|0|0|6~|"; a NUT client sends the documented network
// protocol's "GET VAR dummy battery.charge" line and reads the reply line.
//
// Targets (voltwardd): RSS at most 16 MB with 1,000 clients and given back
// when they leave; 1,000 connections accepted within 1 s; 10,000 clients
// served with a probe p99 at most 5 ms.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <traxcomm/traxcomm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compare_support.h"
#include "support/voltwardd.h"

namespace {

using compare::Clock;
using compare::Fd;
using compare::Samples;

constexpr int kIntervalMs = 4000;
constexpr int kProbeEveryMs = 50;
constexpr int kArrivalTimeoutSeconds = 30;

enum class Protocol { kTrax, kNut };

struct Target {
  Protocol protocol;
  std::uint16_t port;
  std::uint16_t alertPort;  // 0: none
  pid_t pid;
  std::string ups;
};

std::string requestFor(const Target& target, int serial) {
  if (target.protocol == Protocol::kTrax) return compare::traxRead(serial, {6});
  return "GET VAR " + target.ups + " battery.charge\n";
}

// Takes whole replies off the front of `buffer`; how many.
int takeReplies(Protocol protocol, std::string* buffer) {
  int replies = 0;
  for (;;) {
    if (protocol == Protocol::kNut) {
      std::size_t end = buffer->find('\n');
      if (end == std::string::npos) return replies;
      buffer->erase(0, end + 1);
    } else {
      std::size_t bar = buffer->find('|');
      if (bar == std::string::npos || bar > 9) return replies;
      std::size_t total = std::strtoul(buffer->c_str(), nullptr, 10);
      if (total == 0 || buffer->size() < total) return replies;
      buffer->erase(0, total);
    }
    ++replies;
  }
}

// An abortive close: the load generator leaves no TIME_WAIT behind for the
// next round's ports.
void closeHard(int fd) {
  linger off{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
}

int connectNonBlocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  compare::noDelay(fd);
  sockaddr_in address = compare::loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Client {
  int fd = -1;
  int alert = -1;
  bool connected = false;
  bool waiting = false;  // a request is out
  bool closed = false;   // by the server, or failed
  long replies = 0;
  std::string input;
};

struct Figures {
  int clients = 0;
  int opened = 0;        // sockets that could be created
  int connectedAll = 0;  // connects completed
  int firstServed = 0;   // clients that had a first reply in the arrival
  double connectSeconds = -1;
  double servedSeconds = -1;  // until the last first reply (all N)
  double cpuPercent = 0;
  long rssKb = 0, rssAfterKb = 0, rssBeforeKb = 0, threads = 0, threadsAfter = 0;
  int servedInWindow = 0;
  int closedByServer = 0;
  Samples probe;
  int probeFailures = 0;
};

class Load {
 public:
  Load(Target target, int clients, bool alerts)
      : target_(std::move(target)), clients_(static_cast<std::size_t>(clients)), alerts_(alerts) {
    epoll_ = epoll_create1(0);
  }
  ~Load() {
    for (Client& c : clients_) {
      if (c.fd >= 0) closeHard(c.fd);
      if (c.alert >= 0) closeHard(c.alert);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  void Arrive(Figures* figures) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      c.fd = connectNonBlocking(target_.port);
      if (c.fd < 0) {
        c.closed = true;
        continue;
      }
      ++figures->opened;
      Watch(c.fd, EPOLLOUT | EPOLLIN, i * 2);
      if (alerts_ && target_.alertPort != 0) {
        c.alert = connectNonBlocking(target_.alertPort);
        if (c.alert >= 0) Watch(c.alert, EPOLLIN, i * 2 + 1);
      }
    }
    auto deadline = start + std::chrono::seconds(kArrivalTimeoutSeconds);
    std::size_t settled = 0;  // connected and answered once, or closed
    std::size_t connects = 0;
    for (const Client& c : clients_) settled += c.closed ? 1 : 0;
    while (settled < clients_.size() && Clock::now() < deadline) {
      Pump(
          50,
          [&](std::size_t, Client& c, bool becameConnected, int replies) {
            if (becameConnected) {
              ++connects;
              if (connects == static_cast<std::size_t>(figures->opened)) {
                figures->connectSeconds = Seconds(Clock::now() - start);
              }
            }
            if (replies > 0 && c.replies == replies) {
              ++settled;
              ++figures->firstServed;
            }
          },
          &settled);
    }
    figures->connectedAll = static_cast<int>(connects);
    if (settled == clients_.size() && figures->firstServed == static_cast<int>(clients_.size())) {
      figures->servedSeconds = Seconds(Clock::now() - start);
    }
  }

  // Polls for `seconds`: each live client reads every 4 s, spread over the
  // cycle.
  int Poll(int seconds) {
    std::vector<long> before(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) before[i] = clients_[i].replies;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    std::size_t n = clients_.size();
    std::vector<Clock::time_point> next(n);
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = start + std::chrono::milliseconds(static_cast<long>(i * kIntervalMs / n));
    }
    std::size_t cursor = 0;  // clients are due in index order, cycle after cycle
    std::size_t ignored = 0;
    while (Clock::now() < end) {
      auto now = Clock::now();
      for (std::size_t k = 0; k < n && next[cursor] <= now; ++k) {
        Client& c = clients_[cursor];
        if (!c.closed && c.connected && !c.waiting) Send(c);
        next[cursor] += std::chrono::milliseconds(kIntervalMs);
        cursor = (cursor + 1) % n;
      }
      Pump(
          5, [](std::size_t, Client&, bool, int) {}, &ignored);
    }
    int served = 0;
    for (std::size_t i = 0; i < n; ++i) served += clients_[i].replies > before[i] ? 1 : 0;
    return served;
  }

  int Closed() const {
    int closed = 0;
    for (const Client& c : clients_) closed += c.closed ? 1 : 0;
    return closed;
  }

  void Leave() {
    for (Client& c : clients_) {
      if (c.fd >= 0) closeHard(c.fd);
      if (c.alert >= 0) closeHard(c.alert);
      c.fd = c.alert = -1;
    }
  }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void Watch(int fd, std::uint32_t events, std::size_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void Send(Client& c) {
    std::string request = requestFor(target_, ++serial_ % 90000 + 10000);
    ssize_t n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request.size())) {
      Close(c);
      return;
    }
    c.waiting = true;
  }

  void Close(Client& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    }
  }

  // One epoll round; `seen(index, client, becameConnected, replies)` for
  // each client that moved. `settled` counts clients closed here.
  template <typename Seen>
  void Pump(int timeoutMs, Seen seen, std::size_t* settled) {
    epoll_event events[512];
    int n = epoll_wait(epoll_, events, 512, timeoutMs);
    char buffer[4096];
    for (int e = 0; e < n; ++e) {
      std::size_t index = events[e].data.u64 / 2;
      bool alert = events[e].data.u64 % 2 == 1;
      Client& c = clients_[index];
      if (alert) {
        ssize_t got = ::recv(c.alert, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          epoll_ctl(epoll_, EPOLL_CTL_DEL, c.alert, nullptr);
        }
        continue;
      }
      if (c.closed) continue;
      bool becameConnected = false;
      if (!c.connected && (events[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          Close(c);
          ++*settled;
          continue;
        }
        c.connected = true;
        becameConnected = true;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index * 2;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
        Send(c);
        if (c.closed) {
          ++*settled;
          continue;
        }
      }
      int replies = 0;
      if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            c.input.append(buffer, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0 || errno != EAGAIN) {
            bool wasFirst = c.replies == 0;
            Close(c);
            if (wasFirst) ++*settled;
          }
          break;
        }
        replies = takeReplies(target_.protocol, &c.input);
        if (replies > 0) {
          c.replies += replies;
          c.waiting = false;
        }
      }
      if (!c.closed || becameConnected || replies > 0) seen(index, c, becameConnected, replies);
    }
  }

  Target target_;
  std::vector<Client> clients_;
  bool alerts_;
  int epoll_ = -1;
  int serial_ = 0;
};

// Reads every 50 ms on its own blocking connection until stopped.
class Probe {
 public:
  // Connects and reads once, so that the server counts it as a client that
  // polls before the others arrive (voltwardd, when full, displaces first a
  // connection that has sent no request).
  explicit Probe(const Target& target) : target_(target) {
    fd_ = compare::connectLoopback(target.port);
    if (fd_.get() >= 0 && !Read(0)) fd_.reset();
  }
  bool connected() const { return fd_.get() >= 0; }
  // Reads from now on; its latencies count from Record() on.
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Record() { recording_ = true; }
  void Stop(Figures* figures) {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    figures->probe = samples_;
    figures->probeFailures = failures_;
  }

 private:
  bool Read(int serial) {
    std::string reply;
    bool ok = compare::sendAll(fd_.get(), requestFor(target_, serial));
    if (ok && target_.protocol == Protocol::kTrax) return compare::receiveTrax(fd_.get(), &reply);
    char c = 0;
    while (ok && (ok = compare::receiveExactly(fd_.get(), &c, 1)) && c != '\n') reply.push_back(c);
    return ok;
  }

  void Run() {
    int serial = 0;
    while (running_) {
      auto start = Clock::now();
      bool ok = Read(++serial);
      if (!ok) {
        ++failures_;
        return;
      }
      if (recording_) samples_.Add(compare::micros(Clock::now() - start) / 1e3);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(kProbeEveryMs));
    }
  }

  Target target_;
  Fd fd_;
  std::atomic<bool> running_{false};
  std::atomic<bool> recording_{false};
  std::thread thread_;
  Samples samples_;
  int failures_ = 0;
};

Figures measure(const Target& target, int clients, int seconds, bool alerts) {
  Figures figures;
  figures.clients = clients;
  figures.rssBeforeKb = compare::procStatus(target.pid, "VmRSS");
  Probe probe(target);
  if (!probe.connected()) {
    figures.probeFailures = 1;
    return figures;
  }
  {
    Load load(target, clients - 1, alerts);
    // The probe polls through the arrival too: voltwardd, when full,
    // displaces a connection idle for more than 8 s.
    probe.Start();
    load.Arrive(&figures);
    figures.firstServed += 1;  // the probe, connected before the others
    if (figures.servedSeconds < 0 && figures.firstServed == clients) figures.servedSeconds = 0;
    double cpuBefore = compare::procCpuSeconds(target.pid);
    auto start = Clock::now();
    probe.Record();
    figures.servedInWindow = load.Poll(seconds) + 1;
    probe.Stop(&figures);
    double window = std::chrono::duration<double>(Clock::now() - start).count();
    figures.cpuPercent = 100.0 * (compare::procCpuSeconds(target.pid) - cpuBefore) / window;
    figures.rssKb = compare::procStatus(target.pid, "VmRSS");
    figures.threads = compare::procStatus(target.pid, "Threads");
    // Sockets that could not be opened are no closes of the server's.
    figures.closedByServer = load.Closed() - ((clients - 1) - figures.opened);
    if (figures.probeFailures > 0) --figures.servedInWindow;
    load.Leave();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  figures.rssAfterKb = compare::procStatus(target.pid, "VmRSS");
  figures.threadsAfter = compare::procStatus(target.pid, "Threads");
  return figures;
}

void print(const char* server, const Figures& f) {
  std::printf(
      "%-9s %6d clients (%d opened): connects done %s, all first replies %s (%d of %d); "
      "window: %d served, %d closed by the server, CPU %.1f %%, RSS %ld kB (%ld before, %ld 2 s "
      "after leaving), threads %ld (%ld after); probe p50 %.2f ms p99 %.2f ms (%zu reads%s)\n",
      server, f.clients, f.opened + 1,
      f.connectSeconds >= 0 ? (std::to_string(f.connectSeconds).substr(0, 5) + " s").c_str()
                            : "not all",
      f.servedSeconds >= 0 ? (std::to_string(f.servedSeconds).substr(0, 5) + " s").c_str()
                           : "not all",
      f.firstServed, f.clients, f.servedInWindow, f.closedByServer, f.cpuPercent, f.rssKb,
      f.rssBeforeKb, f.rssAfterKb, f.threads, f.threadsAfter, f.probe.Percentile(0.5),
      f.probe.Percentile(0.99), f.probe.size(), f.probeFailures > 0 ? ", probe dropped" : "");
  std::printf(
      "RESULT load server=%s clients=%d opened=%d connect_s=%.3f served_s=%.3f first_served=%d "
      "window_served=%d closed=%d cpu_pct=%.1f rss_kb=%ld rss_before_kb=%ld rss_after_kb=%ld "
      "threads=%ld threads_after=%ld probe_p50_ms=%.2f probe_p99_ms=%.2f probe_failed=%d\n",
      server, f.clients, f.opened + 1, f.connectSeconds, f.servedSeconds, f.firstServed,
      f.servedInWindow, f.closedByServer, f.cpuPercent, f.rssKb, f.rssBeforeKb, f.rssAfterKb,
      f.threads, f.threadsAfter, f.probe.Percentile(0.5), f.probe.Percentile(0.99),
      f.probeFailures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> levels = {100, 1000, 10000};
  int seconds = 12;
  bool alerts = true;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--clients=", 0) == 0) {
      levels.clear();
      for (const char* p = word.c_str() + 10; *p != '\0';) {
        levels.push_back(std::atoi(p));
        while (*p != '\0' && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (word.rfind("--seconds=", 0) == 0) {
      seconds = std::atoi(word.c_str() + 10);
    } else if (word == "--no-alert") {
      alerts = false;
    } else {
      std::fprintf(stderr,
                   "usage: compare_load_bench [--clients=100,1000,10000] [--seconds=N] "
                   "[--no-alert]\n");
      return 2;
    }
  }
  // Two sockets a client, and the server started here inherits the limit.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  rlimit wanted{65536, 65536};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  std::printf("open files allowed: %llu\n", static_cast<unsigned long long>(files.rlim_cur));

  compare::Nut nut = compare::Nut::FromEnvironment();
  const char* nutPort = std::getenv("NUT_PORT");
  bool withNut = nutPort != nullptr && nut.upsd > 0;
  if (!withNut) std::printf("NUT side skipped: run under bench/nut-setup\n");

  for (int clients : levels) {
    if (clients < 1) continue;
    {
      // Room for every client on each port (a client is a request and an
      // alert connection, and the probe one more).
      traxcomm::testsupport::Voltwardd server(
          {"--max-clients", std::to_string(clients + 10), "--idle-timeout-ms", "0"});
      if (!server.Start()) {
        std::fprintf(stderr, "cannot start voltwardd: %s\n", server.error().c_str());
        return 1;
      }
      Target target{Protocol::kTrax, server.request_port(), server.alert_port(), server.pid(), ""};
      // Two sockets a client only where the limit of open files allows.
      bool both = alerts && 2 * static_cast<rlim_t>(clients) + 100 <= files.rlim_cur;
      if (alerts && !both) {
        std::printf("voltwardd %6d clients: no alert connections (%d sockets exceed the limit)\n",
                    clients, 2 * clients);
      }
      print("voltwardd", measure(target, clients, seconds, both));
      server.Stop();
    }
    if (withNut) {
      Target target{Protocol::kNut, static_cast<std::uint16_t>(std::atoi(nutPort)), 0, nut.upsd,
                    nut.ups};
      print("upsd", measure(target, clients, seconds, false));
    }
  }
  return 0;
}
