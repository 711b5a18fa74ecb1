// The alert queues in process: one shared list of the last alerts with each
// client's place in it, a small queue limit so that it wraps.

#include "server/alert_broadcaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/server_log.h"

namespace voltward {
namespace {

using Sockets = std::vector<AlertBroadcaster::ClientId>;

// The clients named ready, in socket order.
Sockets Ready(AlertBroadcaster& broadcaster) {
  Sockets ready;
  broadcaster.TakeReady(&ready);
  std::sort(ready.begin(), ready.end());
  return ready;
}

std::string TakeAll(AlertBroadcaster& broadcaster, int socket) {
  std::string out;
  EXPECT_TRUE(broadcaster.Take(socket, &out));
  return out;
}

// A client that keeps taking gets every alert in order, however often the
// list wraps; one that stops is dropped at the limit, named once more so
// that its owner closes it, and counted no more.
TEST(AlertBroadcasterTest, AClientThatStopsTakingIsDroppedAndTheOthersGetEverything) {
  SetLogQuiet(true);
  AlertBroadcaster broadcaster(4);
  broadcaster.Broadcast("before ");  // nobody's
  broadcaster.Add(7);
  broadcaster.Add(8);
  EXPECT_EQ(broadcaster.count(), 2u);

  std::string taken;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(broadcaster.Broadcast("a" + std::to_string(i) + " "), 2) << i;
    taken += TakeAll(broadcaster, 7);
  }
  EXPECT_EQ(broadcaster.queued(8), 4u);  // full, not dropped yet
  EXPECT_FALSE(broadcaster.dropped(8));
  // Each was named once, when its queue first filled from empty.
  EXPECT_EQ(Ready(broadcaster), (Sockets{7, 8}));
  EXPECT_EQ(Ready(broadcaster), Sockets{});

  EXPECT_EQ(broadcaster.Broadcast("a4 "), 1);
  EXPECT_TRUE(broadcaster.dropped(8));
  EXPECT_EQ(broadcaster.count(), 1u);
  EXPECT_EQ(Ready(broadcaster), (Sockets{7, 8}));
  std::string ignored;
  EXPECT_FALSE(broadcaster.Take(8, &ignored));
  EXPECT_EQ(ignored, "");

  for (int i = 5; i < 12; ++i) {
    broadcaster.Broadcast("a" + std::to_string(i) + " ");
    taken += TakeAll(broadcaster, 7);
  }
  EXPECT_EQ(taken, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 ");
  broadcaster.Remove(8);
  EXPECT_FALSE(broadcaster.dropped(8));
  EXPECT_FALSE(broadcaster.Take(8, &ignored));  // not known any more
}

// A take stays within its byte bound in whole alerts (the first always
// goes); the rest waits for the next take, and the client is not named
// again until it has taken everything.
TEST(AlertBroadcasterTest, ATakeStaysWithinItsBoundInWholeAlerts) {
  SetLogQuiet(true);
  AlertBroadcaster broadcaster(8);
  broadcaster.Add(3);
  for (const char* text : {"one ", "two ", "three ", "four "}) broadcaster.Broadcast(text);
  EXPECT_EQ(Ready(broadcaster), (Sockets{3}));
  std::string out;
  ASSERT_TRUE(broadcaster.Take(3, &out, 9));
  EXPECT_EQ(out, "one two ");
  EXPECT_EQ(broadcaster.queued(3), 2u);
  broadcaster.Broadcast("five ");
  EXPECT_EQ(Ready(broadcaster), Sockets{});
  out = "held already ";
  ASSERT_TRUE(broadcaster.Take(3, &out, 1));
  EXPECT_EQ(out, "held already three ");
  out.clear();
  ASSERT_TRUE(broadcaster.Take(3, &out));
  EXPECT_EQ(out, "four five ");
  EXPECT_EQ(broadcaster.queued(3), 0u);
  broadcaster.Broadcast("six ");
  EXPECT_EQ(Ready(broadcaster), (Sockets{3}));

  // A client removed while named is named no more.
  broadcaster.Add(4);
  broadcaster.Broadcast("seven ");
  broadcaster.Remove(4);
  EXPECT_EQ(Ready(broadcaster), Sockets{});  // 3 still had "six " waiting
  EXPECT_EQ(TakeAll(broadcaster, 3), "six seven ");
}

}  // namespace
}  // namespace voltward
