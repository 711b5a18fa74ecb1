#ifndef TRAXCOMM_TESTS_SUPPORT_VWDCTL_PROCESS_H_
#define TRAXCOMM_TESTS_SUPPORT_VWDCTL_PROCESS_H_

// Runs the vwdctl binary (the VWDCTL environment variable when set, else
// VWDCTL_PATH: so one test can be run against another build) for a test, with a client
// installation directory of its own whose VOLTWARD.INI names the server's
// ports, and standard output and error in files of that directory.
//
//   traxtest::Vwdctl vwdctl;
//   vwdctl.PointAt(server.request_port(), server.alert_port());
//   traxtest::Outcome run = vwdctl({"get", "6"});   // vwdctl -s 127.0.0.1 get 6
//
// A vwdctl still running when the object goes (a test that failed half-way)
// is killed. Not thread-safe: one test thread uses an instance.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace traxtest {

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Vwdctl {
 public:
  Vwdctl() = default;
  Vwdctl(const Vwdctl&) = delete;
  Vwdctl& operator=(const Vwdctl&) = delete;
  // A vwdctl that a failed test left running is killed with its Process.
  ~Vwdctl() = default;

  void PointAt(int requestPort, int alertPort) {
    std::ofstream ini(IniPath(), std::ios::trunc);
    ini << "[NetWork]\nNETTCPSOCKETADDRESSPOLL=" << requestPort
        << "\nNETTCPSOCKETADDRESSALERT=" << alertPort << "\n";
  }
  // Writes the installation's VOLTWARD.INI as given.
  void WriteIni(const std::string& text) {
    std::ofstream ini(IniPath(), std::ios::trunc);
    ini << text;
  }
  // Leaves the installation without a configuration file.
  void RemoveIni() { std::remove(IniPath().c_str()); }

  // Starts vwdctl -s 127.0.0.1 ARGS...; Finish waits for it. The process's
  // id, or -1.
  long Start(std::vector<std::string> args) {
    const char* binary = std::getenv("VWDCTL");
    if (binary == nullptr || *binary == '\0') binary = VWDCTL_PATH;
    args.insert(args.begin(), {binary, "-s", "127.0.0.1"});
    std::vector<std::string> env = {"VOLTWARD=" + dir_.path()};
#ifdef _WIN32
    // What a Windows program needs of its environment to start at all.
    for (const std::string& entry : ::testsupport::environmentEntries()) {
      std::string upper = entry.substr(0, entry.find('=', 1));
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "PATH" || upper == "SYSTEMROOT" || upper == "WINDIR" || upper == "TEMP" ||
          upper == "TMP" || upper == "USERPROFILE" || upper == "COMPUTERNAME" ||
          upper == "WINEPREFIX" || upper == "WINEDEBUG") {
        env.push_back(entry);
      }
    }
#else
    env.push_back("PATH=/usr/bin:/bin");
#endif
    // The socket directories the test chose go along; without one, vwdctl
    // looks in directories of its own, so that servers of other tests (or
    // of the machine) in the system's directories are never listed.
    const std::pair<const char*, const char*> directories[] = {
        {"VOLTWARD_PIPE_DIR", "/pipe"}, {"VOLTWARD_SPX_DIR", "/spx"}, {"VOLTWARD_RPC_DIR", "/rpc"}};
    for (const auto& [name, own] : directories) {
      const char* chosen = std::getenv(name);
      bool given = chosen != nullptr && *chosen != '\0';
      env.push_back(std::string(name) + "=" + (given ? std::string(chosen) : dir_.path() + own));
    }
    for (const std::string& entry : ::testsupport::environmentEntries()) {
      // The SPX network the test made goes along.
      if (entry.compare(0, 5, "ASAN_") == 0 || entry.compare(0, 6, "UBSAN_") == 0 ||
          entry.compare(0, 5, "TSAN_") == 0 || entry.compare(0, 21, "VOLTWARD_IPX_NETWORK=") == 0) {
        env.push_back(entry);
      }
    }
    ::testsupport::ProcessSpec spec;
    spec.argv = std::move(args);
    spec.environment = std::move(env);
    spec.outPath = OutPath();
    spec.errPath = ErrPath();
    auto process = std::make_unique<::testsupport::Process>();
    if (!process->Start(spec, nullptr)) return -1;
    long id = process->id();
    running_[id] = std::move(process);
    return id;
  }

  Outcome Finish(long id) {
    Outcome run;
    auto found = running_.find(id);
    if (found != running_.end()) {
      int status = found->second->Wait(-1);
      // As before: a vwdctl ended by a signal has no exit code.
      if (status >= 0 && status < 128) run.exitCode = status;
      running_.erase(found);
    }
    run.out = slurp(OutPath());
    run.err = slurp(ErrPath());
    return run;
  }

  // Asks a vwdctl that Start started to stop, as Ctrl-C does (SIGINT; on
  // Windows its stop event). False when it is not running.
  bool Interrupt(long id) {
    auto found = running_.find(id);
    return found != running_.end() && found->second->RequestStop(SIGINT);
  }

  Outcome operator()(std::vector<std::string> args) { return Finish(Start(std::move(args))); }

  std::string OutPath() const { return dir_.path() + "/out.txt"; }
  std::string ErrPath() const { return dir_.path() + "/err.txt"; }

 private:
  std::string IniPath() const { return dir_.path() + "/VOLTWARD.INI"; }
  ::testsupport::TempDir dir_;
  // Started, not yet finished, by their ids.
  std::map<long, std::unique_ptr<::testsupport::Process>> running_;
};

}  // namespace traxtest

#endif  // TRAXCOMM_TESTS_SUPPORT_VWDCTL_PROCESS_H_
