#ifndef TRAXCOMM_PLATFORM_POSIX_SERVICES_FILE_H_
#define TRAXCOMM_PLATFORM_POSIX_SERVICES_FILE_H_
// Reading the services database (/etc/services) without the C library's
// name-service switch: a port lookup then costs neither loading the switch's
// modules nor a read of the file per name.

#include <cstdint>
#include <string_view>

namespace traxcomm {
namespace platform {
namespace backend {

// The port (host byte order) of the first line of `text`, in the services
// file's format ("name port/protocol aliases... # comment"), whose name or
// one of whose aliases is `service` and whose protocol is `protocol`, both
// compared exactly. False when no line has them; a line whose port is not a
// number from 0 to 65535 is passed over.
bool portInServicesText(std::string_view text, const char* service, const char* protocol,
                        std::uint16_t* port);

}  // namespace backend
}  // namespace platform
}  // namespace traxcomm

#endif  // TRAXCOMM_PLATFORM_POSIX_SERVICES_FILE_H_
