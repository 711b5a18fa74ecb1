/*
 * Starts a program with CreateProcessA, polls its output pipe for lines and takes its exit code
 * from the process handle. Start builds a quoted command line, an environment block and a set of
 * inheritable standard handles, then closes its own copies of those handles once the program has
 * them. The process handle marks a program as running: Wait closes and clears it when the program
 * has ended, and Kill and the destructor rely on that. RequestStop works through a named event, so
 * it needs the process id that Start stored.
 */
#ifndef TRAXCOMM_TESTS_SUPPORT_PROCESS_WIN32_H_
#define TRAXCOMM_TESTS_SUPPORT_PROCESS_WIN32_H_

// testsupport::Process over CreateProcessA (see support/process.h): the one
// file of the tests that uses Windows headers. Only support/process.h
// includes it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  if (char* block = GetEnvironmentStringsA()) {
    // The block is a row of zero-terminated strings, ended by an empty one.
    for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) entries.emplace_back(e);
    FreeEnvironmentStringsA(block);
  }
  return entries;
}

// True when a TCP socket can be bound to 127.0.0.1:`port` now. Exclusive,
// as the platform's listeners bind.
inline bool loopbackPortFree(std::uint16_t port) {
  WSADATA data;
  // Each successful WSAStartup needs its WSACleanup, so the function can be called whether or not
  // Winsock is already in use.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool free = false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    BOOL on = TRUE;
    // Has to be set before bind to have an effect on it.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
  }
  WSACleanup();
  return free;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    Kill();
    if (out_ != nullptr) CloseHandle(out_);
  }

  bool Start(const ProcessSpec& spec, std::string* error) {
    if (process_ != nullptr || spec.argv.empty())
      return Fail(error, "already running or no program");
    std::string line;
    for (const std::string& arg : spec.argv) {
      if (!line.empty()) line += ' ';
      AppendQuoted(arg, &line);
    }
    std::string block;
    // Every entry ends with a zero and the block with one more: A=1 and B=2 become "A=1\0B=2\0\0".
    // An empty environment still needs two zeros, which the next lines see to.
    for (const std::string& entry : spec.environment) block.append(entry).push_back('\0');
    if (block.empty()) block.push_back('\0');
    block.push_back('\0');

    // Handles made with these attributes can be inherited, which the handle list below requires of
    // each of its members.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE output = INVALID_HANDLE_VALUE;
    HANDLE readEnd = nullptr;
    if (spec.outPath.empty()) {
      if (!CreatePipe(&readEnd, &output, &inherit, 0)) output = INVALID_HANDLE_VALUE;
      // CreatePipe made both ends inheritable, but the read end belongs to this process alone.
      if (readEnd != nullptr) SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    } else {
      output = OpenForWriting(spec.outPath, false, &inherit);
    }
    HANDLE errorOut = INVALID_HANDLE_VALUE;
    if (!spec.errPath.empty()) {
      errorOut = OpenForWriting(spec.errPath, spec.appendErr, &inherit);
    } else {
      // Makes an inheritable duplicate of this process's standard error, which can be closed
      // afterwards like the other handles. If this fails the start still goes on: only input and
      // output are required below.
      DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                      &errorOut, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    // Closes this process's copies of the handles meant for the program. The read end is not among
    // them and is closed separately on failure.
    auto closeAll = [&] {
      for (HANDLE h : {input, output, errorOut}) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
      }
    };
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
      closeAll();
      if (readEnd != nullptr) CloseHandle(readEnd);
      return Fail(error, "cannot open the program's standard handles");
    }
    std::vector<HANDLE> passed = {input, output};
    if (errorOut != nullptr && errorOut != INVALID_HANDLE_VALUE) passed.push_back(errorOut);
    // Only these handles go to the program, whatever other threads have
    // made inheritable meanwhile.
    SIZE_T size = 0;
    // This first call is expected to fail. It only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> space(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(space.data());
    // The list keeps a pointer to the handles in passed and does not copy them, so that vector
    // must live unchanged until the list is deleted.
    bool haveList =
        InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                  passed.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXA startup{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = errorOut;
    startup.lpAttributeList = haveList ? attributes : nullptr;
    // CreateProcessA takes a writable buffer for the command line, so it gets a zero-terminated
    // copy.
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessA(spec.argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  haveList ? EXTENDED_STARTUPINFO_PRESENT : 0, &block[0], nullptr,
                                  &startup.StartupInfo, &info);
    // Read straight away, because the clean-up calls that follow may overwrite it.
    DWORD startError = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attributes);
    // The write end must be closed here too, or the pipe would never report its end once the
    // program has gone.
    closeAll();
    if (!started) {
      if (readEnd != nullptr) CloseHandle(readEnd);
      return Fail(error, "cannot start " + spec.argv[0] + ": error " + std::to_string(startError));
    }
    // Only the process handle is needed later, by Wait and Kill.
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    id_ = info.dwProcessId;
    out_ = readEnd;
    return true;
  }

  bool ReadLine(int timeoutMs, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    for (;;) {
      if (out_ == nullptr) return false;
      DWORD available = 0;
      // Looks without blocking, where ReadFile on an empty pipe would wait without a limit. It
      // fails once the write end is closed and the pipe is empty, which ends the reading.
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available == 0) {
        // The deadline counts only while the pipe is empty, so output that is already there is
        // read even with a time-out of 0.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      char c = 0;
      DWORD got = 0;
      // Reads single bytes, so that the following line stays in the pipe for the next call.
      if (!ReadFile(out_, &c, 1, &got, nullptr) || got == 0) return false;
      if (c == '\n') {
        // Text-mode output ends its lines with "\r\n", so "ready\r\n" gives "ready".
        if (!text.empty() && text.back() == '\r') text.pop_back();
        *line = text;
        return true;
      }
      text.push_back(c);
    }
  }

  bool RequestStop(int /*signalNumber*/) {
    if (process_ == nullptr) return false;
    // For process 1234 the name is "traxcomm.stop.1234". The event is only opened, never created,
    // so the call returns false until the program has made it.
    std::string name = "traxcomm.stop." + std::to_string(id_);
    HANDLE stop = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (stop == nullptr) return false;
    BOOL set = SetEvent(stop);
    CloseHandle(stop);
    return set != 0;
  }

  void Kill() {
    if (process_ == nullptr) return;
    // 128 + 9 = 137, the status that a killed program has on POSIX.
    TerminateProcess(process_, 128 + kSigKill);
    Wait(-1);
  }

  int Wait(int timeoutMs) {
    if (process_ == nullptr) return -1;
    DWORD waited =
        WaitForSingleObject(process_, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    // The handle stays open, so Wait can be called again or Kill can follow.
    if (waited == WAIT_TIMEOUT) return kStillRunning;
    DWORD code = 0;
    // Whether or not the code could be read, the handle is closed and cleared, so running() is
    // false afterwards. The process id is kept.
    bool known = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return known ? static_cast<int>(code) : -1;
  }

  bool running() const { return process_ != nullptr; }
  long id() const { return static_cast<long>(id_); }

 private:
  static constexpr int kSigKill = 9;

  static bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  }

  static HANDLE OpenForWriting(const std::string& path, bool append, SECURITY_ATTRIBUTES* inherit) {
    // With FILE_APPEND_DATA as the only write access, each write goes to the end of the file.
    // OPEN_ALWAYS keeps what the file holds and CREATE_ALWAYS empties it. The sharing flags let
    // others read or delete the file while the program writes to it.
    HANDLE h = CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, inherit,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h;
  }

  // As the program's C run-time splits its command line back into words.
  static void AppendQuoted(const std::string& arg, std::string* line) {
    // An empty argument has to be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      *line += arg;
      return;
    }
    *line += '"';
    // Backslashes are special only in front of a quote, so they are counted and held back until
    // the next character shows how many to write.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Before a quote each backslash is doubled and one more escapes the quote: one backslash and
      // a quote become three backslashes and a quote. Before other characters the number stays as
      // it is.
      line->append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      *line += c;
    }
    // The closing quote follows directly, so backslashes at the end of the argument are doubled: a
    // directory name with a space that ends in one backslash gets two.
    line->append(backslashes * 2, '\\');
    *line += '"';
  }

  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  HANDLE out_ = nullptr;  // owned: the read end of the program's standard output
};

}  // namespace testsupport

#endif  // TRAXCOMM_TESTS_SUPPORT_PROCESS_WIN32_H_
