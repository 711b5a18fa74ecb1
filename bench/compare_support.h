#ifndef TRAXCOMM_BENCH_COMPARE_SUPPORT_H_
#define TRAXCOMM_BENCH_COMPARE_SUPPORT_H_

// What the comparison benches (compare_*_bench.cc) share: plain loopback
// sockets, TRAX messages written by hand from the documented format (so that
// the benches depend on nothing but the library's public header), CPU
// pinning of this process and of the servers, figures from /proc, and the
// NUT side's settings from bench/nut-setup's NUT_* variables.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace compare {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// --- Samples -----------------------------------------------------------------------

struct Samples {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  std::size_t size() const { return values.size(); }
  double Percentile(double p) const {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(index), sorted.end());
    return sorted[index];
  }
};

// --- Sockets -----------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// As the library's and voltwardd's sockets: every message leaves at once.
inline void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

inline Fd connectLoopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
    return fd;
  }
  noDelay(fd.get());
  return fd;
}

// A listener on 127.0.0.1 and a free port.
inline Fd listenLoopback(std::uint16_t* port, int backlog = SOMAXCONN) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fd.reset();
    return fd;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

inline bool sendAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
inline bool sendAll(int fd, const std::string& bytes) {
  return sendAll(fd, bytes.data(), bytes.size());
}

inline bool receiveExactly(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// --- TRAX, from the documented format ---------------------------------------------

// The whole message for `body` (the text from the first "|"): the length of
// the whole message in front, at least three digits.
inline std::string traxFrame(const std::string& body) {
  std::size_t total = body.size() + 3;
  while (std::to_string(total).size() + body.size() > total) ++total;
  std::string prefix = std::to_string(total);
  if (prefix.size() < 3) prefix.insert(0, 3 - prefix.size(), '0');
  return prefix + body;
}

// A read (type 0) of `codes`, as the library sends it.
inline std::string traxRead(int serial, const std::vector<int>& codes) {
  std::string body = "|1|anyone|0|" + std::to_string(serial) + "|0|0|";
  for (int code : codes) body += std::to_string(code) + "~|";
  return traxFrame(body);
}

// A write (type 1) of one value.
inline std::string traxWrite(int serial, int code, const std::string& value) {
  return traxFrame("|1|anyone|1|" + std::to_string(serial) + "|0|0|" + std::to_string(code) + "~" +
                   value + "|");
}

// Reads one TRAX message: the digits of its length prefix, then the rest.
inline bool receiveTrax(int fd, std::string* message) {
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

// --- CPUs ----------------------------------------------------------------------------

inline bool pinTask(pid_t task, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(task, sizeof set, &set) == 0;
}

// Every thread of process `pid` (threads it starts later inherit it).
inline bool pinProcess(pid_t pid, int cpu) {
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(path.c_str());
  if (tasks == nullptr) return false;
  bool ok = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    ok = pinTask(static_cast<pid_t>(std::atoi(entry->d_name)), cpu) && ok;
  }
  closedir(tasks);
  return ok;
}

// Where the client and the servers run: "--pin=C" puts both on CPU C,
// "--split=A,B" the client on A and the servers on B; without either, the
// scheduler places them.
struct Placement {
  int client = -1;
  int server = -1;
  std::string Describe() const {
    if (client < 0) return "not pinned";
    if (client == server) return "client and server on CPU " + std::to_string(client);
    return "client on CPU " + std::to_string(client) + ", server on CPU " + std::to_string(server);
  }
};

// Takes --pin=/--split= out of the arguments; false for a bad value.
inline bool takePlacement(std::vector<char*>* args, Placement* placement) {
  for (std::size_t i = 1; i < args->size();) {
    std::string word = (*args)[i];
    if (word.rfind("--pin=", 0) == 0) {
      placement->client = placement->server = std::atoi(word.c_str() + 6);
    } else if (word.rfind("--split=", 0) == 0) {
      if (std::sscanf(word.c_str() + 8, "%d,%d", &placement->client, &placement->server) != 2) {
        return false;
      }
    } else {
      ++i;
      continue;
    }
    args->erase(args->begin() + static_cast<long>(i));
  }
  return true;
}

// --- /proc -------------------------------------------------------------------------

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Name:   N" line of /proc/PID/status (kB for the Vm lines); -1 if absent.
inline long procStatus(pid_t pid, const char* name) {
  std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  std::size_t length = std::strlen(name);
  while (std::getline(lines, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

// The CPU time process `pid` has run, in seconds: the sum of its threads'
// schedstat (nanoseconds, finer than the clock ticks of stat), or the ticks
// of /proc/PID/stat when larger, as those include threads that have ended.
inline double procCpuSeconds(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  double live = 0;
  DIR* tasks = opendir((base + "/task").c_str());
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string text = readText(base + "/task/" + entry->d_name + "/schedstat");
    live += static_cast<double>(std::strtoll(text.c_str(), nullptr, 10)) / 1e9;
  }
  closedir(tasks);
  // utime and stime, fields 14 and 15.
  std::string stat = readText(base + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return live;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::atoll(field.c_str());
    if (n == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  double ticks = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::max(live, ticks);
}

// --- The NUT side (bench/nut-setup) -------------------------------------------------

struct Nut {
  bool present = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string ups = "dummy";
  pid_t upsd = -1;
  pid_t driver = -1;
  std::string why;  // why it is absent

  static Nut FromEnvironment() {
    Nut nut;
    const char* port = std::getenv("NUT_PORT");
#ifndef TRAXCOMM_BENCH_UPSCLIENT
    nut.why = "built without libupsclient (install libupsclient-dev and reconfigure)";
    (void)port;
    return nut;
#else
    if (port == nullptr || *port == '\0') {
      nut.why = "no NUT_PORT: run under bench/nut-setup";
      return nut;
    }
    nut.port = static_cast<std::uint16_t>(std::atoi(port));
    if (const char* ups = std::getenv("NUT_UPS")) nut.ups = ups;
    if (const char* pid = std::getenv("NUT_UPSD_PID")) nut.upsd = std::atoi(pid);
    if (const char* pid = std::getenv("NUT_DRIVER_PID")) nut.driver = std::atoi(pid);
    nut.present = true;
    return nut;
#endif
  }
};

}  // namespace compare

#endif  // TRAXCOMM_BENCH_COMPARE_SUPPORT_H_
