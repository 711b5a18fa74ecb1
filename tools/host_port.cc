// The HOST:PORT texts of serve-metrics --listen and mqtt --broker, checked
// by vwdctl when it reads its command line and used by the commands.

#include <algorithm>
#include <string>

#include "core/text.h"
#include "exports.h"

namespace vwdctl {

bool splitHostPort(const std::string& text, long lowPort, long defaultPort, std::string* host,
                   long* port) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close < 2) return false;
    *host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    *host = text.substr(0, text.find(':'));
    rest = text.substr(text.find(':'));
  } else {
    *host = text;
  }
  if (host->empty()) return false;
  if (rest.empty()) {
    *port = defaultPort;
    return defaultPort != -1;
  }
  return rest[0] == ':' && traxcomm::readDecimal(rest.c_str() + 1, lowPort, 65535, port);
}

}  // namespace vwdctl
