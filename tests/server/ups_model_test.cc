// The simulated device's raw replies, turned into values by the
// dictionary's own conversions: what a client reads is what the device's
// reply converts to.

#include "server/ups_model.h"

#include <gtest/gtest.h>
#include <traxcomm/event_record.h>
#include <traxcomm/list.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "protocol/attribute_dictionary.h"

namespace voltward {
namespace {

class UpsModelTest : public ::testing::Test {
 protected:
  UpsModelTest() { dictionary_.Fill(); }

  // The value a read of `code` gives: the device's reply to the entry's
  // command, converted by the entry. *rc receives the conversion result.
  std::string Read(int code, int* rc = nullptr) {
    const traxcomm::AttributeDef* definition = dictionary_.Definition(code);
    EXPECT_NE(definition, nullptr) << code;
    if (definition == nullptr) return "";
    std::string value;
    traxcomm::List events;
    int result = dictionary_.ConvertDeviceReply(code, model_.Answer(definition->command()).c_str(),
                                                &value, &events);
    events.clearAndDestroy();
    if (rc != nullptr) *rc = result;
    return value;
  }

  // The events the status conversion of `code` raises for the present reply.
  std::vector<std::pair<int, std::string>> Events(int code) {
    std::string value;
    traxcomm::List events;
    const char* command = dictionary_.Definition(code)->command();
    // The events are what is looked at, not the result.
    (void)dictionary_.ConvertDeviceReply(code, model_.Answer(command).c_str(), &value, &events);
    std::vector<std::pair<int, std::string>> out;
    traxcomm::ListIterator it(&events);
    for (auto* object = it.current(); object != nullptr; object = it.next()) {
      auto* event = static_cast<traxcomm::EventRecord*>(object);
      out.emplace_back(event->Code(), event->Text() != nullptr ? event->Text() : "");
    }
    events.clearAndDestroy();
    return out;
  }

  traxcomm::AttributeDictionary dictionary_;
  UpsModelSettings settings_;
  UpsModel model_{settings_};
};

TEST_F(UpsModelTest, ReadingsAtStartConvertToTheirValues) {
  const std::vector<std::pair<int, std::string>> expected = {
      {6, "100.0"},    // battery capacity
      {9, "5400"},     // run time: "0090:" minutes become seconds
      {11, "27.60"},   // battery voltage
      {12, "031.5"},   // temperature
      {13, "60.00"},   // frequency
      {14, "118.0"},   // line voltage
      {17, "118.0"},   // output voltage
      {18, "025.0"},   // load
      {8, "15"},       // option switches, hexadecimal "0F"
      {3, "353"},      // last transfer cause "O"
      {41, "313"},     // self-test result "OK"
      {155, "118.0"},  // first field of the ctrl-D reply
      {161, "118.0"},  // first input phase
      {162, "0.0"},    // a single-phase unit has no second phase
      {25, "132"},     // high transfer voltage setting
      {21, "VWUPS001"}, {1028, "4Mx"},
  };
  for (const auto& [code, value] : expected) {
    int rc = -1;
    EXPECT_EQ(Read(code, &rc), value) << "code " << code;
    EXPECT_EQ(rc, 0) << "code " << code;
  }
}

TEST_F(UpsModelTest, EveryQueryReplyIsAcceptedByItsConversion) {
  // Each entry with a device command accepts what the device answers to a
  // query, except the actions (queried, the device says "NA"; the bypass
  // command tells its mode) and code 10, which no device reply satisfies.
  for (int code = 0; code < traxcomm::AttributeDictionary::kSlotCount; ++code) {
    const traxcomm::AttributeDef* definition = dictionary_.Definition(code);
    if (definition == nullptr || definition->command()[0] == '\0') continue;
    if (UpsModel::IsAction(definition->command()) && code != 220) {
      EXPECT_EQ(model_.Answer(definition->command()), "NA") << code;
      continue;
    }
    int rc = -1;
    Read(code, &rc);
    if (code == 10) {
      EXPECT_EQ(rc, 26);
    } else {
      EXPECT_TRUE(rc == 0 || rc == 6) << "code " << code << " rc " << rc << " reply \""
                                      << model_.Answer(definition->command()) << "\"";
    }
  }
}

TEST_F(UpsModelTest, ActionRepliesConvertToAcceptanceOnLine) {
  for (int code : {401, 402, 403, 404, 405, 406, 407, 408, 409}) {
    std::string value;
    const char* command = dictionary_.Definition(code)->command();
    EXPECT_EQ(
        dictionary_.ConvertDeviceReply(code, model_.Perform(command).c_str(), &value, nullptr), 0)
        << code;
  }
  EXPECT_EQ(model_.Perform("Y"), "SM");
}

TEST_F(UpsModelTest, ActionsTheDeviceRefuses) {
  std::string value;
  model_.set_battery_capacity(80.0);
  // A calibration needs a full battery ("NO": 20) and the line ("NA": 21).
  EXPECT_EQ(dictionary_.ConvertDeviceReply(408, model_.Perform("D").c_str(), &value, nullptr), 20);
  model_.FailPower();
  EXPECT_EQ(dictionary_.ConvertDeviceReply(408, model_.Perform("D").c_str(), &value, nullptr), 21);
  EXPECT_EQ(dictionary_.ConvertDeviceReply(409, model_.Perform("W").c_str(), &value, nullptr), 19);
}

TEST_F(UpsModelTest, BypassToggleShowsInItsRegister) {
  EXPECT_EQ(model_.Answer("^"), "INV");
  EXPECT_EQ(model_.Perform("^"), "BYP");
  EXPECT_EQ(model_.Register('~'), UpsModel::kBypassByCommand);
  EXPECT_EQ(Events(101), (std::vector<std::pair<int, std::string>>{{220, "369"}}));
  EXPECT_EQ(model_.Perform("^"), "INV");
  EXPECT_EQ(Events(101), (std::vector<std::pair<int, std::string>>{{220, "368"}}));
}

TEST_F(UpsModelTest, PowerFailureLowBatteryAndReturnMoveStatusAndReadings) {
  using Events = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(model_.Answer("Q"), "08");
  EXPECT_EQ(this->Events(210), (Events{{202, "312"}}));

  model_.FailPower();
  EXPECT_EQ(model_.power_state(), PowerState::kOnBattery);
  EXPECT_EQ(model_.Answer("Q"), "10");
  EXPECT_EQ(Read(14), "000.0");
  EXPECT_EQ(Read(16), "000.0");  // the lowest line voltage seen
  EXPECT_EQ(Read(3), "356");     // transfer for a low line
  EXPECT_EQ(Read(211), "317");   // the line-fault register reads "FF"
  EXPECT_EQ(this->Events(210), (Events{{202, "311"}}));

  model_.LowBattery();
  EXPECT_EQ(model_.power_state(), PowerState::kLowBattery);
  EXPECT_EQ(model_.Answer("Q"), "50");
  EXPECT_EQ(Read(6), "015.0");
  EXPECT_EQ(this->Events(210), (Events{{202, "311"}, {201, "307"}}));

  model_.ReturnPower();
  EXPECT_EQ(model_.power_state(), PowerState::kOnLine);
  EXPECT_EQ(model_.Answer("Q"), "08");
  EXPECT_EQ(Read(14), "118.0");
  EXPECT_EQ(Read(211), "316");
  // The low-battery condition has just ended: its cleared event, once.
  EXPECT_EQ(this->Events(210), (Events{{202, "312"}, {201, "308"}}));
  EXPECT_EQ(this->Events(210), (Events{{202, "312"}}));
}

TEST_F(UpsModelTest, BatteryDrainsOnBatteryAndChargesOnLine) {
  UpsModelSettings settings;
  settings.drain_per_second = 10.0;
  settings.charge_per_second = 5.0;
  UpsModel model(settings);
  model.Advance(1000);
  EXPECT_DOUBLE_EQ(model.battery_capacity(), 100.0);  // full stays full
  model.FailPower();
  model.Advance(2000);
  EXPECT_DOUBLE_EQ(model.battery_capacity(), 80.0);
  EXPECT_EQ(model.Answer("f"), "080.0");
  EXPECT_EQ(model.Answer("j"), "0072:");
  // Reaching the low-battery mark raises the condition by itself.
  model.Advance(6500);
  EXPECT_EQ(model.power_state(), PowerState::kLowBattery);
  model.Advance(100000);
  EXPECT_EQ(model.Answer("f"), "000.0");
  EXPECT_EQ(model.Answer("j"), "0000:");
  model.ReturnPower();
  model.Advance(4000);
  EXPECT_DOUBLE_EQ(model.battery_capacity(), 20.0);
}

// The fixed-width readings are "%05.1f" and "%05.2f" of the clamped value,
// rounded as printf rounds (ties of the binary value included).
TEST_F(UpsModelTest, FixedWidthReadingsAreTheDevicesNumberForms) {
  auto printed = [](const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  for (double v : {0.0,    0.04,  0.05,   0.25,   0.35,   0.45,   1.0,    9.95,  12.25, 31.5,
                   59.995, 60.0,  99.949, 99.95,  99.994, 99.995, 99.999, 100.0, 118.0, 999.84,
                   999.85, 999.9, 999.96, 1000.0, 1e9,    -0.0,   -0.04,  -5.0,  -1e9}) {
    UpsModelSettings settings;
    settings.temperature = v;
    settings.frequency = v;
    UpsModel model(settings);
    // + 0.0: a negative zero reads as zero.
    EXPECT_EQ(model.Answer("C"), printed("%05.1f", std::clamp(v, 0.0, 999.9) + 0.0)) << v;
    EXPECT_EQ(model.Answer("F"), printed("%05.2f", std::clamp(v, 0.0, 99.99) + 0.0)) << v;
  }
  for (double percent : {0.0, 0.05, 12.5, 33.333, 49.95, 99.96, 100.0}) {
    model_.set_battery_capacity(percent);
    double capacity = model_.battery_capacity();
    EXPECT_EQ(model_.Answer("f"), printed("%05.1f", capacity)) << percent;
    EXPECT_EQ(model_.Answer("B"), printed("%05.2f", 22.0 + 5.6 * capacity / 100.0)) << percent;
  }
  // Every tie of both forms between 0 and 100, and the doubles either side
  // of it: where a reading written from its scaled integer could round
  // otherwise than printf.
  for (int i = 0; i <= 20000; ++i) {
    const double tie = i * 0.005;
    for (double percent : {std::nextafter(tie, -1.0), tie, std::nextafter(tie, 200.0)}) {
      model_.set_battery_capacity(percent);
      double capacity = model_.battery_capacity();
      ASSERT_EQ(model_.Answer("f"), printed("%05.1f", capacity)) << percent;
      ASSERT_EQ(model_.Answer("B"), printed("%05.2f", 22.0 + 5.6 * capacity / 100.0)) << percent;
    }
  }
  model_.SetRegister('Q', 0xA7);
  EXPECT_EQ(model_.Answer("Q"), "A7");
  model_.SetRegister('Q', 0x0F);
  EXPECT_EQ(model_.Answer("Q"), "0F");
}

TEST_F(UpsModelTest, SettingsKeepTheirWidth) {
  EXPECT_TRUE(model_.IsSetting("u"));
  EXPECT_FALSE(model_.IsSetting("f"));
  EXPECT_TRUE(model_.SetSetting("u", "135"));
  EXPECT_EQ(model_.Answer("u"), "135");
  EXPECT_FALSE(model_.SetSetting("u", "1350"));
  EXPECT_FALSE(model_.SetSetting("f", "050.0"));
  EXPECT_EQ(model_.Answer("u"), "135");
  model_.Reset();
  EXPECT_EQ(model_.Answer("u"), "132");
}

TEST_F(UpsModelTest, UnknownCommandsAndRegisters) {
  EXPECT_EQ(model_.Answer("?"), "NA");
  EXPECT_EQ(model_.Perform("f"), "NA");
  model_.SetRegister('Q', 0x1FF);
  EXPECT_EQ(model_.Answer("Q"), "FF");
  model_.SetRegister('z', 1);
  EXPECT_EQ(model_.Register('z'), 0u);
  model_.SetRegister('\'', 0x02);
  EXPECT_EQ(Read(214), "361");
}

}  // namespace
}  // namespace voltward
