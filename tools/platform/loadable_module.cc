/*
 * Finds a shared library beside the running program or in its installed directory, loads it and
 * returns the address of one function. programDirectory supplies the base for both places, and
 * moduleFunction tries them in order and gathers the loader's messages in case neither loads.
 */
#include "platform/loadable_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace vwdctl {
namespace {

// The directory of the running program, from the kernel's own link.
std::string programDirectory() {
  std::vector<char> path(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  std::string text(path.data(), static_cast<std::size_t>(n));
  std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

}  // namespace

void* moduleFunction(const char* fileName, const char* installedDirectory, const char* symbol,
                     std::string* error) {
  const std::string directory = programDirectory();
  if (directory.empty()) {
    *error = "the program's own directory is not known";
    return nullptr;
  }
  void* module = nullptr;
  std::string failures;
  for (const std::string& candidate :
       {directory + "/" + fileName, directory + "/" + installedDirectory + "/" + fileName}) {
    // An absent file adds no message, so failures holds just the files that exist but did not
    // load.
    if (access(candidate.c_str(), F_OK) != 0) continue;
    // RTLD_NOW makes unresolved symbols fail here, with a message, rather than at a later call.
    module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    const char* why = dlerror();
    failures += (failures.empty() ? "" : "; ") + std::string(why != nullptr ? why : candidate);
  }
  if (module == nullptr) {
    *error = failures.empty() ? std::string(fileName) + " is not installed beside vwdctl (in " +
                                    directory + "/" + installedDirectory + ")"
                              : failures;
    return nullptr;
  }
  void* function = dlsym(module, symbol);
  if (function == nullptr) *error = std::string(fileName) + " has no " + symbol;
  return function;
}

}  // namespace vwdctl
