#include <windows.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/child_program.h"

namespace vwdctl {
namespace {

// Windows compares the names of environment variables without case.
std::string nameOf(const std::string& entry) {
  // "=C:=C:\dir" entries (the current directory of each drive) start with
  // '='; their name runs to the second one.
  std::string name = entry.substr(0, entry.find('=', 1));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// One argument as the C run-time of the started program splits it back:
// quoted when it is empty or holds white space or a quote; a quote is
// escaped with a backslash, and backslashes are doubled only where a quote
// follows them.
void appendQuoted(const std::string& arg, std::string* line) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

// An inheritable copy of `handle` for the child, or nullptr.
HANDLE inheritable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

class Handles {
 public:
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    for (HANDLE h : owned_) CloseHandle(h);
  }
  HANDLE Keep(HANDLE h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) owned_.push_back(h);
    return h;
  }

 private:
  std::vector<HANDLE> owned_;
};

}  // namespace

ChildOutcome runProgram(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnvironment, long timeoutMs) {
  ChildOutcome outcome;
  if (argv.empty() || argv[0].empty()) {
    outcome.status = ERROR_INVALID_PARAMETER;
    return outcome;
  }
  // The program's words stay apart: each is quoted for the child's C
  // run-time, and no command interpreter sees the line.
  std::string line;
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      outcome.status = ERROR_INVALID_PARAMETER;
      return outcome;
    }
    if (!line.empty()) line += ' ';
    appendQuoted(arg, &line);
  }

  std::set<std::string> given;
  for (const std::string& entry : extraEnvironment) given.insert(nameOf(entry));
  std::string block;
  if (char* inherited = GetEnvironmentStringsA()) {
    for (const char* e = inherited; *e != '\0'; e += std::strlen(e) + 1) {
      if (given.count(nameOf(e)) == 0) block.append(e).push_back('\0');
    }
    FreeEnvironmentStringsA(inherited);
  }
  for (const std::string& entry : extraEnvironment) block.append(entry).push_back('\0');
  block.push_back('\0');

  Handles handles;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE input = handles.Keep(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));
  HANDLE output = handles.Keep(inheritable(GetStdHandle(STD_OUTPUT_HANDLE)));
  HANDLE error = handles.Keep(inheritable(GetStdHandle(STD_ERROR_HANDLE)));
  // Only these handles go to the child, whatever other threads of this
  // process have made inheritable meanwhile.
  std::vector<HANDLE> passed;
  for (HANDLE h : {input, output, error}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) passed.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeSpace(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeSpace.data());
  bool haveList =
      !passed.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                passed.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = haveList ? attributes : nullptr;
  // Started suspended, so that it is in its job before it can start
  // programs of its own: a time-out ends them with it.
  DWORD flags = CREATE_SUSPENDED | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION process{};
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');
  BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, !passed.empty(),
                                flags, &block[0], nullptr, &startup.StartupInfo, &process);
  DWORD startError = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attributes);
  if (!started) {
    outcome.status = static_cast<int>(startError);
    return outcome;
  }
  handles.Keep(process.hProcess);
  handles.Keep(process.hThread);
  HANDLE job = handles.Keep(CreateJobObjectA(nullptr, nullptr));
  bool inJob = job != nullptr && AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);

  DWORD waited =
      WaitForSingleObject(process.hProcess, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
  if (waited == WAIT_TIMEOUT) {
    if (!inJob || !TerminateJobObject(job, 1)) TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    outcome.kind = ChildOutcome::kTimedOut;
    return outcome;
  }
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &code)) {
    outcome.status = static_cast<int>(GetLastError());
    return outcome;
  }
  outcome.kind = ChildOutcome::kExited;
  outcome.status = static_cast<int>(code);
  return outcome;
}

std::string systemErrorText(int error) {
  char buffer[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(error);
  return text;
}

}  // namespace vwdctl
