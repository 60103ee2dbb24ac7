/*
 * OnScreenLog keeps only the most recent 200 lines, oldest first, and reports every append and
 * clear through its onChange callback.
 */
#include <gtest/gtest.h>

#include "control/OnScreenLog.h"

namespace {

TEST(OnScreenLogTest, KeepsTheLast200LinesOldestFirst) {
  orvessa::OnScreenLog log;
  for (int i = 1; i <= 201; ++i) log.append("line " + std::to_string(i));
  ASSERT_EQ(log.lines().size(), 200u);
  EXPECT_EQ(log.lines().front(), "line 2");
  EXPECT_EQ(log.lines().back(), "line 201");
}

TEST(OnScreenLogTest, TellsItsFollowerOfEveryLineAndOfAClear) {
  orvessa::OnScreenLog log;
  std::vector<std::string> seen;
  int clears = 0;
  // The callback gets a cleared flag; on a clear only the flag is checked here, not the line
  // argument.
  log.onChange = [&](const std::string& line, bool cleared) {
    if (cleared) {
      ++clears;
    } else {
      seen.push_back(line);
    }
  };
  log.append("收到鎖定指令");
  log.clear();
  EXPECT_EQ(seen, std::vector<std::string>{"收到鎖定指令"});
  EXPECT_EQ(clears, 1);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
