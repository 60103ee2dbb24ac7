// Which seat a real device node is on, as udev recorded it. The node is /dev/null (a character
// device every machine has); its udev record is written into a folder of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "inputguard/EvdevDeviceLayer.h"
#include "support/TempDir.h"

namespace orvessa {
namespace {

TEST(InputGuardDeviceSeatTest, SeatIsUdevsIdSeatElseSeat0) {
  struct stat facts {};
  ASSERT_EQ(::stat("/dev/null", &facts), 0);
  const std::string recordName =
      "c" + std::to_string(major(facts.st_rdev)) + ":" + std::to_string(minor(facts.st_rdev));
  struct Case {
    const char* what;
    const char* record;  // null: no record at all (no udev daemon, as in the virtual machine)
    const char* seat;
  };
  const Case cases[] = {
      {"no udev record", nullptr, "seat0"},
      {"a record without a seat", "I:123456\nE:ID_INPUT=1\nE:ID_INPUT_KEYBOARD=1\nG:seat\n", "seat0"},
      {"another seat", "I:123456\nE:ID_INPUT=1\nE:ID_SEAT=seat1\nG:seat\nQ:seat\n", "seat1"},
      {"seat0 named", "E:ID_SEAT=seat0\n", "seat0"},
      {"an empty seat", "E:ID_SEAT=\n", "seat0"},
      {"a look-alike key", "E:ID_SEATS=seat1\nE:XID_SEAT=seat2\n", "seat0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir udev;
    if (c.record != nullptr) std::ofstream(udev.path() / recordName) << c.record;
    EvdevDeviceLayer layer(udev.path().string(), udev.path().string());
    EXPECT_EQ(layer.seatOf("/dev/null"), c.seat);
  }
  // A path that is no device node is on the default seat: it cannot be opened as one anyway.
  test::TempDir udev;
  EvdevDeviceLayer layer(udev.path().string(), udev.path().string());
  EXPECT_EQ(layer.seatOf((udev.path() / "missing").string()), "seat0");
}

}  // namespace
}  // namespace orvessa
