#include <gtest/gtest.h>

#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "platform/linux/AvahiConversions.h"

using namespace orvessa;

TEST(AvahiConversionsTest, TypesAndDomainsLoseTheirFinalDot) {
  EXPECT_EQ(AvahiConversions::withoutFinalDot("_classroom-ctrl._tcp."), "_classroom-ctrl._tcp");
  EXPECT_EQ(AvahiConversions::withoutFinalDot("local"), "local");
  EXPECT_EQ(AvahiConversions::withoutFinalDot(""), "");
}

TEST(AvahiConversionsTest, LongInstanceNamesAreCutToSixtyThreeBytesOnACharacterBoundary) {
  const std::string ascii(70, 'a');
  EXPECT_EQ(AvahiConversions::instanceName(ascii), std::string(63, 'a'));
  // 22 three-byte characters are 66 bytes; 21 of them (63 bytes) fit.
  std::string chinese;
  for (int i = 0; i < 22; ++i) chinese += "教";
  EXPECT_EQ(AvahiConversions::instanceName(chinese), chinese.substr(0, 63));
  // With one byte in front, the 21st character would be cut: only 20 stay.
  std::string shifted = "x";
  shifted.append(chinese);
  EXPECT_EQ(AvahiConversions::instanceName(shifted), shifted.substr(0, 61));
  EXPECT_EQ(AvahiConversions::instanceName("Room 3"), "Room 3");
}

TEST(AvahiConversionsTest, TXTRecordsSurviveTheTripThroughAvahisList) {
  const TXTRecord txt{{"role", "relay"}, {"id", "a=b"}, {"empty", ""}};
  AvahiStringList* list = AvahiConversions::stringList(txt);
  EXPECT_EQ(AvahiConversions::txtRecord(list), txt);
  avahi_string_list_free(list);

  // A bare key (a boolean attribute) reads as an empty value; of two equal keys, the one
  // Avahi's own lookup finds counts.
  AvahiStringList* loose = avahi_string_list_new("flag", "role=teacher", "role=student", nullptr);
  const auto read = AvahiConversions::txtRecord(loose);
  EXPECT_EQ(read.at("flag"), "");
  char* key = nullptr;
  char* value = nullptr;
  ASSERT_EQ(avahi_string_list_get_pair(avahi_string_list_find(loose, "role"), &key, &value, nullptr), 0);
  EXPECT_EQ(read.at("role"), value);
  EXPECT_EQ(read.size(), 2u);
  avahi_free(key);
  avahi_free(value);
  avahi_string_list_free(loose);
}
