#ifndef TRAXCOMM_TOOLS_PLATFORM_LOADABLE_MODULE_H_
#define TRAXCOMM_TOOLS_PLATFORM_LOADABLE_MODULE_H_

// vwdctl's modules: code it loads only for the commands that need it.

#include <string>

namespace vwdctl {

// The address of `symbol` in the module `fileName`, loaded from the
// directory of the running program (a build tree) or else from
// `installedDirectory`, relative to that directory (an installation). Only
// these two places are tried: never the working directory or a search
// path that the environment could change. The module stays loaded until
// the program ends. Null, with *error saying why, when it cannot be
// loaded or lacks the symbol.
void* moduleFunction(const char* fileName, const char* installedDirectory, const char* symbol,
                     std::string* error);

}  // namespace vwdctl

#endif  // TRAXCOMM_TOOLS_PLATFORM_LOADABLE_MODULE_H_
