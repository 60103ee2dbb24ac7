#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "multicast/MulticastGroup.h"
#include "multicast/MulticastTransport.h"

namespace {

using orvessa::MulticastGroup;
using orvessa::MulticastTransport;

struct GroupCase {
  std::string typed;
  std::optional<std::string> group;  // the full dotted form; none: not an address
  bool multicast;
};

// The window checks the typed text, the preference stores it, the receiver joins what it means
// and the teacher tool sends there: one reading for all of them.
TEST(MulticastGroupTest, ShortAndFullFormsReadAsTheGroupTheSystemsToolsMean) {
  const std::vector<GroupCase> cases = {
      {"239.255.42.99", "239.255.42.99", true},
      {" 239.255.42.99\n", "239.255.42.99", true},
      {"239.1", "239.0.0.1", true},
      {"239.1.2", "239.1.0.2", true},
      {"0xEF.1", "239.0.0.1", true},
      {"224.0.0.1", "224.0.0.1", true},
      {"240.0.0.1", "240.0.0.1", false},
      {"192.168.1.1", "192.168.1.1", false},
      {"255.255.255.255", std::nullopt, false},
      {"239.1.2.3.4", std::nullopt, false},
      {"239.256", "239.0.1.0", true},
      {"239.16777216", std::nullopt, false},
      {"239.1.2.3 x", std::nullopt, false},
      {"239.1 .2", std::nullopt, false},
      {"group", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto group = MulticastGroup::parse(c.typed);
    ASSERT_EQ(group.has_value(), c.group.has_value());
    if (!group) {
      EXPECT_EQ(MulticastTransport::groupFromSetting(c.typed), "239.255.42.99");
      continue;
    }
    EXPECT_EQ(group->dottedText(), *c.group);
    EXPECT_EQ(group->isInMulticastRange(), c.multicast);
    // What the receiver joins for the stored text.
    EXPECT_EQ(MulticastTransport::groupFromSetting(c.typed), *c.group);
  }
}

}  // namespace
