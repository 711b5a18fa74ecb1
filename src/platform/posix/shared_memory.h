#ifndef TRAXCOMM_PLATFORM_POSIX_SHARED_MEMORY_H_
#define TRAXCOMM_PLATFORM_POSIX_SHARED_MEMORY_H_

// Details of the POSIX backend's named kernel objects, for that backend and
// its own tests (tests/platform/); no other code includes this file.

#include <string>

namespace traxcomm {
namespace platform {

// The shared-memory name that a kernel object of `kind` ('m' mutex, 'e'
// event) called `name` lives under: "/traxcomm.<kind>." followed by the name
// with every character outside [A-Za-z0-9._-] written as %XX; a name too long
// for the system is cut and ends in a hash of the whole.
std::string sharedObjectName(char kind, const char* name);

}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_POSIX_SHARED_MEMORY_H_
