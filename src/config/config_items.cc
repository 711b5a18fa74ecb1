/*
 * Holds the built-in list of configuration items, each with a code, a section, a key and a default
 * value, and finds a row by its code or by its section and key. The list is constant and ends with
 * a row whose code is -1; the size count and both lookups stop there, so new rows must go above it
 * and no item may use -1 as its code. Both lookups read from the top and return the first match,
 * which makes the row order matter where rows repeat. ConfigItem turns a row, or separate values,
 * into an object with its own copies of the texts.
 */
#include "config/config_items.h"

#include <cstring>

#include "core/text.h"

namespace traxcomm {

// Rows are grouped by section as the configuration file is usually laid out;
// within a section they keep the order in which the items were introduced.
// Sections compare without regard to case, so "EMail" and "Email" (and
// "NetWork" and "Network") name one section each.
const ConfigRow kConfigTable[] = {
    {1, "Ups", "SignallingType", "Smart"},
    {198, "Ups", "AllowedPortNames", "COM1,COM2,COM3,COM4,COM5,COM6,COM7,COM8"},
    {2, "Ups", "PortName", "COM1"},
    {3, "Ups", "PortType", "Serial"},
    {4, "Ups", "Protocol", "Cordtalk"},
    {5, "Ups", "MaxBatteryRunTime", "300"},
    {172, "Ups", "UpsPollInterval", "4"},
    {215, "Ups", "UpsServerResponseTimeout", "60"},
    {139, "Ups", "AutoUpsRebootEnabled", "YES"},
    {157, "Ups", "BatteryAgeLimit", "1"},
    {156, "Ups", "BatteryReplacementDate", "N/A"},
    {105, "Ups", "BatteryRuntimeEnabled", "YES"},
    {260, "Ups", "CableType", "NORMAL"},
    {8, "EventLogging", "EventLogEnabled", "YES"},
    {9, "EventLogging", "EventLogName", "voltward.log"},
    {10, "EventLogging", "EventLogMaxSize", "50000"},
    {11, "EventLogging", "EventLogRollPercentage", "30"},
    {12, "DataLogging", "DataLogEnabled", "YES"},
    {13, "DataLogging", "DataLogName", "voltward.dat"},
    {14, "DataLogging", "DataLogMaxSize", "50000"},
    {15, "DataLogging", "DataLogInterval", "600"},
    {16, "DataLogging", "DataLogRollPercentage", "30"},
    {17, "Messaging", "MessageDelay", "5"},
    {18, "Messaging", "MessageInterval", "30"},
    {19, "Messaging", "PowerFailMsg", "Power failed"},
    {166, "Messaging", "UnlimitedPowerFailMsg",
     "Power failed at server #HOSTNAME#, shutdown is imminent."},
    {20, "Messaging", "PowerReturnMessage", "Power returned"},
    {21, "Messaging", "LowBatteryMessage", "Low battery"},
    {22, "Messaging", "RuntimeExpiredMessage", "Run time expired"},
    {169, "Messaging", "FinalShutdownMessage", "System Shutting Down !"},
    {170, "Messaging", "CancelShutdownMessage", "Cancel System Shutdown"},
    {168, "Messaging", "PrepareShutdownMessage", "Prepare For System Shutting Down"},
    {23, "Messaging", "ShutdownWarningMessage", "#HOSTNAME# will shutdown #TIME_REMAINING#"},
    {258, "Messaging", "ShutdownSoonMessage", "#HOSTNAME# will shutdown soon."},
    {138, "Messaging", "EnablePopups", "Yes"},
    {167, "Messaging", "EnableBroadcastMessaging", "NO"},
    {184, "Messaging", "AllowedNotifyTypes", "All,Domain,Some"},
    {175, "Messaging", "NotifyType", "Domain"},
    {182, "Messaging", "NotifyUsers", ""},
    {183, "Messaging", "AdminNotifyUsers", ""},
    {190, "EventUsers", "Users", ""},
    {24, "SelfTests", "EnableSelfTests", "YES"},
    {25, "SelfTests", "SelfTestSchedule", "At turn on"},
    {26, "SelfTests", "SelfTestDay", "MONDAY"},
    {27, "SelfTests", "SelfTestTime", "8:00 PM"},
    {29, "SelfTests", "LastSelfTestResult", "Unknown"},
    {30, "SelfTests", "LastSelfTestDay", "Unknown"},
    {92, "BatteryCalibration", "LastCalibrationDate", "Unknown"},
    {93, "BatteryCalibration", "LastCalibrationResult", "No Calibration Test"},
    {94, "BatteryCalibration", "BatteryCalibrationDay", "MONDAY"},
    {155, "BatteryCalibration", "BatteryCalibrationTime", "7:00 AM"},
    {95, "BatteryCalibration", "Enabled", "YES"},
    {31, "Shutdown", "LowBatteryShutdownDelay", "30"},
    {174, "Shutdown", "ShutdownDelay", "300"},
    {32, "Shutdown", "AdminShutdownDelay", "900"},
    {33, "Shutdown", "DailyShutdownEnabled", "NO"},
    {34, "Shutdown", "DailyShutdownTime", "5:00 PM"},
    {35, "Shutdown", "DailyWakeupTime", "7:00 AM"},
    {36, "Shutdown", "WeeklyShutdownEnabled", "NO"},
    {37, "Shutdown", "WeeklyShutdownDay", "Friday"},
    {38, "Shutdown", "WeeklyShutdownTime", "5:00 PM"},
    {39, "Shutdown", "WeeklyWakeupDay", "Monday"},
    {40, "Shutdown", "WeeklyWakeupTime", "7:00 AM"},
    {192, "Shutdown", "UpsOffFile", "/upsoff.cmd"},
    {193, "Shutdown", "UpsOffPath", "0"},
    {207, "Shutdown", "LowBatteryShutdownType", "NORMAL"},
    {45, "LanManager", "LOCALBINDERYADDRESS", "c:\\VOLTWARD\\BINDERY.DAT"},
    {43, "LanManager", "CLIENTADDRESS", "\\PIPE\\SERVRCON"},
    {44, "LanManager", "ALERTADDRESS", "\\PIPE\\ALERTS"},
    {41, "LanManager", "SERVERSBINDERYADDRESS", "\\MAILSLOT\\BINDERY"},
    {42, "LanManager", "BINDERYRESPONSEADDRESS", "\\MAILSLOT\\BINDRESP"},
    {177, "NetWork", "NETSOCKETADDRESSData", "6547"},
    {178, "NetWork", "NETSOCKETADDRESSALERT", "6548"},
    {179, "NetWork", "NETSOCKETADDRESSBINDERY", "6549"},
    {216, "NetWork", "NETTCPSOCKETADDRESSPOLL", "6667"},
    {217, "NetWork", "NETTCPSOCKETADDRESSALERT", "6668"},
    {218, "NetWork", "NETTCPSOCKETADDRESSBINDERY", "6666"},
    {219, "NetWork", "NETSPXSOCKETADDRESSPOLL", "26547"},
    {220, "NetWork", "NETSPXSOCKETADDRESSALERT", "26548"},
    {221, "NetWork", "NETSPXSOCKETADDRESSBINDERY", "26549"},
    {402, "Network", "UseTCP", "Yes"},
    {46, "Server", "HostName", "System"},
    {171, "Server", "PAUSEEnabled", "YES"},
    {208, "Server", "Security", "Yes"},
    {209, "Server", "GenerateMif", "Yes"},
    {211, "Server", "MifDirectory", ""},
    {47, "HumiditySensor", "EnableLowThreshold", "NO"},
    {48, "HumiditySensor", "EnableHighThreshold", "NO"},
    {49, "HumiditySensor", "LowThresholdValue", "20"},
    {50, "HumiditySensor", "HighThresholdValue", "80"},
    {165, "AmbientTemperatureSensor", "EnableLowThreshold", "NO"},
    {164, "AmbientTemperatureSensor", "EnableHighThreshold", "NO"},
    {163, "AmbientTemperatureSensor", "LowThresholdValue", "20"},
    {162, "AmbientTemperatureSensor", "HighThresholdValue", "80"},
    {148, "ContactSensor1", "Enabled", "NO"},
    {140, "ContactSensor1", "DefaultState", "Open"},
    {144, "ContactSensor1", "Description", ""},
    {149, "ContactSensor2", "Enabled", "NO"},
    {141, "ContactSensor2", "DefaultState", "Open"},
    {145, "ContactSensor2", "Description", ""},
    {150, "ContactSensor3", "Enabled", "NO"},
    {142, "ContactSensor3", "DefaultState", "Open"},
    {146, "ContactSensor3", "Description", ""},
    {151, "ContactSensor4", "Enabled", "NO"},
    {143, "ContactSensor4", "DefaultState", "Open"},
    {147, "ContactSensor4", "Description", ""},
    {51, "UserInterface", "TemperatureUnits", "F"},
    {52, "UserInterface", "SoundEffects", "OFF"},
    {51, "UserInterface", "TemperatureUnits", "Fahrenheit"},
    {300, "UserInterface", "INDICATORCOLOR", "Black"},
    {301, "UserInterface", "BORDERCOLOR", "Black"},
    {302, "UserInterface", "TICKCOLOR", "0,128,128"},
    {303, "UserInterface", "INRANGECOLOR", "Green"},
    {304, "UserInterface", "OUTOFRANGECOLOR", "Red"},
    {305, "UserInterface", "DataCOLOR", "Blue"},
    {306, "UserInterface", "LABELCOLOR", "Black"},
    {307, "UserInterface", "DISABLEDCOLOR", "LightGray"},
    {308, "UserInterface", "WINDOWCOLOR", "LightGray"},
    {309, "UserInterface", "LIGHTSHADOWCOLOR", "224,224,224"},
    {310, "UserInterface", "DARKSHADOWCOLOR", "DarkGray"},
    {311, "UserInterface", "STATUSPANECOLOR", "White"},
    {312, "UserInterface", "EventPANECOLOR", "LightGray"},
    {313, "UserInterface", "ErrorCOLOR", "Red"},
    {314, "UserInterface", "WARNINGCOLOR", "Yellow"},
    {250, "UserInterface", "FirstBarGraphType", "Utility Voltage"},
    {251, "UserInterface", "SecondBarGraphType", "Output Voltage"},
    {252, "UserInterface", "ThirdBarGraphType", "Battery Capacity"},
    {56, "FrequencySensor", "EnableLowThreshold", "NO"},
    {55, "FrequencySensor", "EnableHighThreshold", "NO"},
    {54, "FrequencySensor", "LowThresholdValue", "55"},
    {53, "FrequencySensor", "HighThresholdValue", "65"},
    {161, "BatteryVoltageSensor", "EnableLowThreshold", "NO"},
    {160, "BatteryVoltageSensor", "EnableHighThreshold", "NO"},
    {159, "BatteryVoltageSensor", "LowThresholdValue", "19"},
    {158, "BatteryVoltageSensor", "HighThresholdValue", "28"},
    {60, "LineVoltageSensor", "EnableLowThreshold", "NO"},
    {59, "LineVoltageSensor", "EnableHighThreshold", "NO"},
    {58, "LineVoltageSensor", "LowThresholdValue", "100"},
    {57, "LineVoltageSensor", "HighThresholdValue", "130"},
    {64, "MaxLineVoltageSensor", "EnableLowThreshold", "NO"},
    {63, "MaxLineVoltageSensor", "EnableHighThreshold", "NO"},
    {62, "MaxLineVoltageSensor", "LowThresholdValue", "100"},
    {61, "MaxLineVoltageSensor", "HighThresholdValue", "130"},
    {68, "MinLineVoltageSensor", "EnableLowThreshold", "NO"},
    {67, "MinLineVoltageSensor", "EnableHighThreshold", "NO"},
    {66, "MinLineVoltageSensor", "LowThresholdValue", "100"},
    {65, "MinLineVoltageSensor", "HighThresholdValue", "130"},
    {226, "PhaseAInputVoltageSensor", "EnableLowThreshold", "NO"},
    {225, "PhaseAInputVoltageSensor", "EnableHighThreshold", "NO"},
    {224, "PhaseAInputVoltageSensor", "LowThresholdValue", "100"},
    {223, "PhaseAInputVoltageSensor", "HighThresholdValue", "130"},
    {230, "PhaseBInputVoltageSensor", "EnableLowThreshold", "NO"},
    {229, "PhaseBInputVoltageSensor", "EnableHighThreshold", "NO"},
    {228, "PhaseBInputVoltageSensor", "LowThresholdValue", "100"},
    {227, "PhaseBInputVoltageSensor", "HighThresholdValue", "130"},
    {234, "PhaseCInputVoltageSensor", "EnableLowThreshold", "NO"},
    {233, "PhaseCInputVoltageSensor", "EnableHighThreshold", "NO"},
    {232, "PhaseCInputVoltageSensor", "LowThresholdValue", "100"},
    {231, "PhaseCInputVoltageSensor", "HighThresholdValue", "130"},
    {72, "OutputVoltageSensor", "EnableLowThreshold", "NO"},
    {71, "OutputVoltageSensor", "EnableHighThreshold", "NO"},
    {70, "OutputVoltageSensor", "LowThresholdValue", "100"},
    {69, "OutputVoltageSensor", "HighThresholdValue", "130"},
    {238, "PhaseAOutputVoltageSensor", "EnableLowThreshold", "NO"},
    {237, "PhaseAOutputVoltageSensor", "EnableHighThreshold", "NO"},
    {236, "PhaseAOutputVoltageSensor", "LowThresholdValue", "100"},
    {235, "PhaseAOutputVoltageSensor", "HighThresholdValue", "130"},
    {242, "PhaseBOutputVoltageSensor", "EnableLowThreshold", "NO"},
    {241, "PhaseBOutputVoltageSensor", "EnableHighThreshold", "NO"},
    {240, "PhaseBOutputVoltageSensor", "LowThresholdValue", "100"},
    {239, "PhaseBOutputVoltageSensor", "HighThresholdValue", "130"},
    {246, "PhaseCOutputVoltageSensor", "EnableLowThreshold", "NO"},
    {245, "PhaseCOutputVoltageSensor", "EnableHighThreshold", "NO"},
    {244, "PhaseCOutputVoltageSensor", "LowThresholdValue", "100"},
    {243, "PhaseCOutputVoltageSensor", "HighThresholdValue", "130"},
    {76, "UpsLoadSensor", "EnableLowThreshold", "NO"},
    {75, "UpsLoadSensor", "EnableHighThreshold", "Yes"},
    {74, "UpsLoadSensor", "LowThresholdValue", "20"},
    {73, "UpsLoadSensor", "HighThresholdValue", "100"},
    {80, "UpsTemperatureSensor", "EnableLowThreshold", "NO"},
    {79, "UpsTemperatureSensor", "EnableHighThreshold", "NO"},
    {78, "UpsTemperatureSensor", "LowThresholdValue", "20"},
    {77, "UpsTemperatureSensor", "HighThresholdValue", "80"},
    {153, "BatteryRunTimeSensor", "LowThresholdValue", "300"},
    {154, "BatteryRunTimeSensor", "HighThresholdValue", "6000"},
    {81, "AlarmDelaySensor", "AllowedValues", "0,T,L,N"},
    {82, "HighTransferVoltageSensor", "AllowedValues", "129,132,135,138"},
    {83, "LowTransferVoltageSensor", "AllowedValues", "097,100,103,106"},
    {84, "LowBatteryDurationSensor", "AllowedValues", "02,05,07,10"},
    {85, "MinReturnCapacitySensor", "AllowedValues", "00,10,25,90"},
    {86, "RatedOutputVoltageSensor", "AllowedValues", "115"},
    {87, "SelfTestScheduleSensor", "AllowedValues", "ON ,OFF"},
    {88, "ShutdownDelaySensor", "AllowedValues", "020,180,300,600"},
    {89, "TurnoffDelaySensor", "AllowedValues", "00,02,05,10"},
    {90, "TurnonDelaySensor", "AllowedValues", "000,060,180,300"},
    {91, "UpsSensitivitySensor", "AllowedValues", "H,M,L"},
    {206, "RunTimeAfterLowBatterySensor", "AllowedValues", "02,05,08,NO"},
    {173, "CommandFiles", "CommandFileDelay", "0"},
    {106, "ErrorLogging", "ErrorLogEnabled", "YES"},
    {107, "ErrorLogging", "ErrorLogName", "voltward.err"},
    {108, "ErrorLogging", "ErrorLogMaxSize", "50000"},
    {109, "ErrorLogging", "ErrorLogRollPercentage", "30"},
    {125, "Pager", "Enabled", "Yes"},
    {126, "Pager", "Delay", "10"},
    {127, "Pager", "Retries", "1"},
    {128, "Pager", "Services", ""},
    {135, "Modem", "PortName", "COM3"},
    {199, "Modem", "Enabled", "No"},
    {132, "Modem", "InitializationString", ""},
    {136, "Modem", "DialType", "Tone"},
    {129, "Modem", "HardwareType", "1"},
    {130, "Modem", "PortNumber", "0"},
    {131, "Modem", "BoardNumber", "1"},
    {133, "Modem", "BaudRate", "2400"},
    {134, "Modem", "AllowedBaudRates", "300,1200,2400,9600,14400,19200"},
    {194, "EMail", "Enabled", "No"},
    {195, "EMail", "MessageDelay", "10"},
    {196, "Email", "FilePath", "SYS:MHS\\MAIL\\SND"},
    {197, "Email", "LoginName", ""},
    {186, "Email", "Users", ""},
    {204, "Email", "Header", "Message from Voltwarden@#HOSTNAME#:"},
    {203, "Email", "Password", ""},
    {205, "Email", "SMFType", "SMF-71"},
    {10001, "Transports", "0", "NamedPipes"},
    {10002, "Devices", "0", "Ups"},
    {10003, "Users", "0", "Ups"},
    {253, "Communication", "Rpc", "Yes"},
    {254, "Communication", "TcpIp", "Yes"},
    {255, "Communication", "IpxSpx", "Yes"},
    {256, "PrepareForShutdown", "ShutdownDelay", "60"},
    {257, "PrepareForShutdown", "ApplicationShutdownEnabled", "YES"},
    {261, "PrepareForShutdown", "AppsToIgnore", ""},
    {259, "AppShutDownTimer", "AppShutDownTimerValue", "6"},
    {403, "Help", "BrowserPath", "help\\iexplore.exe"},
    {404, "Help", "File", "help\\intro.html"},
    // Display names of the UPS models, keyed by the model character the UPS
    // reports (no model uses the character 1).
    {448, "UPSModel", "0", "Model 0"},
    {450, "UPSModel", "2", "Model 2"},
    {451, "UPSModel", "3", "Model 3"},
    {452, "UPSModel", "4", "Model 4"},
    {453, "UPSModel", "5", "Model 5"},
    {454, "UPSModel", "6", "Model 6"},
    {455, "UPSModel", "7", "Model 7"},
    {456, "UPSModel", "8", "Model 8"},
    {457, "UPSModel", "9", "Model 9"},
    {465, "UPSModel", "A", "Model A"},
    {466, "UPSModel", "B", "Model B"},
    {467, "UPSModel", "C", "Model C"},
    {468, "UPSModel", "D", "Model D"},
    {469, "UPSModel", "E", "Model E"},
    {470, "UPSModel", "F", "Model F"},
    {471, "UPSModel", "G", "Model G"},
    {472, "UPSModel", "H", "Model H"},
    {473, "UPSModel", "I", "Model I"},
    {474, "UPSModel", "J", "Model J"},
    {475, "UPSModel", "K", "Model K"},
    {476, "UPSModel", "L", "Model L"},
    {477, "UPSModel", "M", "Model M"},
    {478, "UPSModel", "N", "Model N"},
    {479, "UPSModel", "O", "Model O"},
    {480, "UPSModel", "P", "Model P"},
    {481, "UPSModel", "Q", "Model Q"},
    {-1, nullptr, nullptr, nullptr},
};

// Counts the rows before the end row, which is itself left out. The result n therefore bounds an
// index loop: kConfigTable[0] to kConfigTable[n - 1] are items, and kConfigTable[n] is the end row
// with its null texts. Counting at run time means that a row added to the table needs no second
// change here.
int configTableSize() {
  // The table can't change while the program runs, so one count is enough. The language runs the
  // initializer of a local static once, on the first call, and makes other threads that arrive
  // meanwhile wait for it, so no lock is needed here.
  static const int size = [] {
    // Ends as the index of the end row: with three items at 0, 1 and 2 and the end row at 3, the
    // loop stops with n at 3, which is also the number of items.
    int n = 0;
    while (kConfigTable[n].code != -1) ++n;
    return n;
  }();
  return size;
}

// Finds a row by its code with a scan from the top, since the rows follow sections and not code
// order: the table opens with 1, 198, 2, so a binary search by code would fail. When a code has
// more than one row, the earliest counts. Code 51 stands twice under UserInterface, first with "F"
// and later with "Fahrenheit", and a search for 51 gives the row with "F". The result points into
// the table itself, so it stays valid for the whole run and must not be deleted.
const ConfigRow* findConfigRow(int code) {
  // The end test comes before the comparison, so a search for -1 returns null and not the end row,
  // whose null texts a caller would otherwise receive.
  for (const ConfigRow* row = kConfigTable; row->code != -1; ++row) {
    if (row->code == code) return row;
  }
  // The code has no row. The codes have gaps, so a caller must be ready for null even within a run
  // of neighbours: the UPSModel rows go from 448 to 450, and a search for 449 ends here.
  return nullptr;
}

// Finds a row by section and key together, because a key alone doesn't identify an item.
// ShutdownDelay, for example, is code 174 with default "300" under Shutdown, but code 256 with
// default "60" under PrepareForShutdown. As in the search by code, the first match wins, so
// UserInterface and TemperatureUnits give the row with "F", and the result points into the
// constant table.
const ConfigRow* findConfigRow(const char* section, const char* key) {
  // A null section or key counts as not found and gives the same null result as an unknown name.
  // The test also keeps null pointers away from the text comparison below.
  if (section == nullptr || key == nullptr) return nullptr;
  // The loop has to end on the code, before the body looks at the texts: the end row has null for
  // both its section and its key.
  for (const ConfigRow* row = kConfigTable; row->code != -1; ++row) {
    // Both parts must match, and case is ignored in the key as well as in the section. A search
    // for "modem" and "portname" passes the PortName row of Ups, where the section differs, and
    // stops at code 135 with default "COM3". A search for "Email" and "Enabled" finds code 194,
    // although that row spells its section "EMail".
    if (sameIgnoringCase(row->section, section) && sameIgnoringCase(row->key, key)) {
      return row;
    }
  }
  return nullptr;
}

// Copies the three texts, so the item doesn't depend on how long the caller keeps its own strings.
// A null text is replaced with "" before the copy, so copyText is not handed a null pointer from
// here. The values are taken as they come: nothing checks that the code or the names appear in the
// table, so an item can also stand for a setting that the table doesn't list.
ConfigItem::ConfigItem(int code, const char* section, const char* key, const char* defaultValue)
    : code_(code),
      section_(copyText(section != nullptr ? section : "")),
      key_(copyText(key != nullptr ? key : "")),
      default_(copyText(defaultValue != nullptr ? defaultValue : "")) {}

// Goes through the constructor above, so the texts of a row are copied too and the item keeps no
// pointer into the table. The null replacement applies here as well: even the end row would give
// an item, with code -1 and empty texts.
ConfigItem::ConfigItem(const ConfigRow& row)
    : ConfigItem(row.code, row.section, row.key, row.defaultValue) {}

// The item owns its three copies and gives them up here. They are released with delete[], so
// copyText has to allocate with new[]; a change of allocation there needs the matching change in
// these lines.
ConfigItem::~ConfigItem() {
  delete[] section_;
  delete[] key_;
  delete[] default_;
}

// Identifies the type at run time. IsEqual compares this value before it casts, so another class
// that returned the same value would be read as a ConfigItem.
int ConfigItem::ClassId() const { return kClassId; }

// Two items are equal when code, section and key all agree; the default value takes no part. Items
// made from the two rows of code 51 are therefore equal, although one holds "F" and the other
// "Fahrenheit". Code that needs to notice a different default has to compare it separately.
int ConfigItem::IsEqual(const BaseObject* other) const {
  // Null and objects of another class are unequal, not errors. This test must stay ahead of the
  // cast below, which does no check of its own and is valid only for an object that really is a
  // ConfigItem.
  if (other == nullptr || other->ClassId() != kClassId) return 0;
  const auto* item = static_cast<const ConfigItem*>(other);
  // The code is compared first, so items with different codes are told apart without reading their
  // texts. Unlike the table search, strcmp heeds case: an item made from the row of code 194, with
  // section "EMail", is not equal to one built with code 194, "Email" and the same key, though a
  // search finds the same row for both spellings.
  return item->code_ == code_ && std::strcmp(item->section_, section_) == 0 &&
                 std::strcmp(item->key_, key_) == 0
             ? 1
             : 0;
}

}  // namespace traxcomm
