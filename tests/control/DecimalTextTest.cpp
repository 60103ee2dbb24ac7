/*
 * DecimalText::fixed rounds to the requested number of digits and always writes a point. The
 * second test checks this under a comma-decimal locale.
 */
#include <gtest/gtest.h>

#include "control/DecimalText.h"
#include "support/CommaDecimalLocale.h"

using orvessa::DecimalText;

namespace {

TEST(DecimalTextTest, RoundsToTheDigitsAsked) {
  EXPECT_EQ(DecimalText::fixed(0.714, 2), "0.71");
  EXPECT_EQ(DecimalText::fixed(2.0, 1), "2.0");
  EXPECT_EQ(DecimalText::fixed(-3.14159, 3), "-3.142");
  EXPECT_EQ(DecimalText::fixed(12.5, 0), "12");  // halves go to even, as printf's do
}

TEST(DecimalTextTest, APointWhateverTheLocaleSays) {
  // The locale switch can fail on a machine without that locale; whyNot() then says why, instead
  // of the test passing vacuously.
  orvessa::test::CommaDecimalLocale german;
  ASSERT_TRUE(german.isActive()) << german.whyNot();
  EXPECT_EQ(DecimalText::fixed(0.71, 2), "0.71");
  EXPECT_EQ(DecimalText::fixed(1234.5, 1), "1234.5");
}

}  // namespace
