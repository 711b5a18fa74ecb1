// Status changes of the device become alert messages, one per event of the
// dictionary's status conversions.

#include "server/alert_watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/alert_broadcaster.h"
#include "server/server_log.h"
#include "server/ups_model.h"

namespace voltward {
namespace {

using Texts = std::vector<std::string>;

class AlertWatcherTest : public ::testing::Test {
 protected:
  AlertWatcherTest() { SetLogQuiet(true); }

  UpsModel model_;
  AlertBroadcaster broadcaster_;  // no clients: the texts are what counts
  AlertWatcher watcher_{&model_, &broadcaster_};
};

TEST_F(AlertWatcherTest, NothingChangedNothingSent) {
  EXPECT_TRUE(watcher_.Check().empty());
  model_.Advance(1000);
  EXPECT_TRUE(watcher_.Check().empty());
}

TEST_F(AlertWatcherTest, PowerFailureLowBatteryAndReturn) {
  model_.FailPower();
  EXPECT_EQ(watcher_.Check(),
            (Texts{"029|1|anyone|0|1|0|0|202~311|", "029|1|anyone|0|2|0|0|211~317|"}));
  model_.LowBattery();
  EXPECT_EQ(watcher_.Check(),
            (Texts{"029|1|anyone|0|3|0|0|202~311|", "029|1|anyone|0|4|0|0|201~307|"}));
  model_.ReturnPower();
  EXPECT_EQ(watcher_.Check(),
            (Texts{"029|1|anyone|0|5|0|0|202~312|", "029|1|anyone|0|6|0|0|201~308|",
                   "029|1|anyone|0|7|0|0|211~316|"}));
  EXPECT_TRUE(watcher_.Check().empty());
}

TEST_F(AlertWatcherTest, ExtraPairsTravelAsItemsOfATypeEightAlert) {
  model_.SetRegister('~', 0x20);
  EXPECT_EQ(watcher_.Check(), (Texts{"037|1|anyone|8|1|0|0|220\t108~110~369|"}));
  model_.SetRegister('~', 0x00);
  EXPECT_EQ(watcher_.Check(), (Texts{"037|1|anyone|8|2|0|0|220\t108~110~368|"}));
}

TEST_F(AlertWatcherTest, EveryStatusBitHasItsEvents) {
  struct Case {
    unsigned status;
    Texts alerts;
  };
  // From the start-up status "08" (on line), one change each, back to "08"
  // in between (two alerts: on line, and the condition cleared).
  const Case cases[] = {
      {0x09, {"029|1|anyone|0|1|0|0|209~322|", "029|1|anyone|0|2|0|0|202~312|"}},
      {0x0C, {"029|1|anyone|0|5|0|0|202~312|", "029|1|anyone|0|6|0|0|203~305|"}},
      {0x28, {"029|1|anyone|0|9|0|0|202~312|", "030|1|anyone|0|10|0|0|205~303|"}},
      {0x88, {"030|1|anyone|0|13|0|0|202~312|", "030|1|anyone|0|14|0|0|206~318|"}},
      {0x0A, {"030|1|anyone|0|17|0|0|202~312|", "030|1|anyone|0|18|0|0|225~391|"}},
  };
  for (const Case& c : cases) {
    model_.SetRegister('Q', c.status);
    EXPECT_EQ(watcher_.Check(), c.alerts) << std::hex << c.status;
    model_.SetRegister('Q', 0x08);
    EXPECT_EQ(watcher_.Check().size(), 2u) << std::hex << c.status;
  }
}

}  // namespace
}  // namespace voltward
