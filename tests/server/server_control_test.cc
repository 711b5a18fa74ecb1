// The control commands of the server, carried out in process (no sockets:
// the server is never started).

#include <gtest/gtest.h>

#include <string>

#include "server/server_attributes.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/voltward_server.h"

namespace voltward {
namespace {

// Commands are taken only in their documented form; anything else is
// refused and leaves the device as it was. The cases run in order, each
// seeing the state the one before left.
TEST(ServerControlTest, RegAndCapacityTakeOnlyTheirDocumentedForms) {
  SetLogQuiet(true);
  VoltwardServer server(ServerOptions(), nullptr);
  struct Case {
    const char* command;
    int result;
    const char* state;
  };
  const Case cases[] = {
      {"reg 210 10", 0, "onbattery"},
      {"reg 210 -1", kValueRefused, "onbattery"},  // a sign
      {"reg 210 +F", kValueRefused, "onbattery"},
      {"reg 210 8", kValueRefused, "onbattery"},  // one digit
      {"reg 210 108", kValueRefused, "onbattery"},
      {"reg 210 0x", kValueRefused, "onbattery"},
      {"reg 210 G8", kValueRefused, "onbattery"},
      {"reg 212 08", kValueRefused, "onbattery"},  // no such register
      {"reg 210", kValueRefused, "onbattery"},
      {"reg 210 08 1", kValueRefused, "onbattery"},
      {"reg 210 50", 0, "lowbattery"},
      {"reg 210 08", 0, "online"},
      {"reg 210 0a", 0, "online"},  // either case
      {"reg 210 1F", 0, "onbattery"},
      {"reg 210 0c", 0, "online"},
      {"capacity 50", 0, "online"},
      {"capacity 12.5", 0, "online"},
      {"capacity 100", 0, "online"},
      {"capacity 0", 0, "online"},
      {"capacity 101", kValueRefused, "online"},
      {"capacity -0", kValueRefused, "online"},
      {"capacity +5", kValueRefused, "online"},
      {"capacity 0x10", kValueRefused, "online"},
      {"capacity 1e1", kValueRefused, "online"},
      {"capacity 5.", kValueRefused, "online"},
      {"capacity nan", kValueRefused, "online"},
  };
  for (const Case& c : cases) {
    std::string state;
    EXPECT_EQ(server.Control(c.command, &state), c.result) << c.command;
    EXPECT_EQ(state, c.state) << c.command;
  }
}

}  // namespace
}  // namespace voltward
