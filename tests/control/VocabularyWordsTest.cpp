/*
 * Checks the small text helpers: trimming Unicode white space from both ends of UTF-8 text, and
 * the words for peer roles and stream tiers. Roles and tiers each have a strict form that must
 * match exactly and a loose form that trims and ignores case before matching.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/PeerNodeRole.h"
#include "control/StreamTier.h"
#include "control/TextTrimming.h"

namespace {

using orvessa::PeerNodeRole;
using orvessa::StreamTier;
using orvessa::TextTrimming::trimmedWhitespaceAndNewlines;

TEST(TextTrimming, RemovesUnicodeWhitespaceAndLineBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimmedWhitespaceAndNewlines(" \t\r\n\v\f x y \n"), "x y");
  // U+3000, U+00A0, U+2028, U+0085 and U+202F around, U+2003 inside.
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\xE3\x80\x80\xC2\xA0" "a\xE2\x80\x83" "b"
                                         "\xE2\x80\xA8\xC2\x85\xE2\x80\xAF"),
            "a\xE2\x80\x83" "b");
  // Text made only of white space trims to empty.
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\xC2\xA0\xE3\x80\x80 "), "");
  // Not white space: a zero-width space and bytes of broken UTF-8 stay.
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
  // A lone continuation byte at the start and a cut-off lead byte at the end are kept as they are.
  EXPECT_EQ(trimmedWhitespaceAndNewlines("\xA0" "a\xC2"), "\xA0" "a\xC2");
}

TEST(PeerNodeRoleWords, ExactTextForJSONLooseWordsForGreetings) {
  for (const auto role : {PeerNodeRole::teacher, PeerNodeRole::relay, PeerNodeRole::student}) {
    // Each of the three roles reads back from its own text, so roleText and peerNodeRoleFromText
    // undo each other.
    EXPECT_EQ(orvessa::peerNodeRoleFromText(orvessa::roleText(role)), role);
  }
  EXPECT_EQ(orvessa::roleText(PeerNodeRole::teacher), "teacher");
  EXPECT_EQ(orvessa::peerNodeRoleFromText("Teacher"), std::nullopt);
  EXPECT_EQ(orvessa::peerNodeRoleFromText(" relay"), std::nullopt);
  EXPECT_EQ(orvessa::peerNodeRoleFromWord(" Teacher\n"), PeerNodeRole::teacher);
  EXPECT_EQ(orvessa::peerNodeRoleFromWord("\tSTUDENT "), PeerNodeRole::student);
  EXPECT_EQ(orvessa::peerNodeRoleFromWord("audio"), std::nullopt);
  // White space inside the word is not trimmed, so it matches no role.
  EXPECT_EQ(orvessa::peerNodeRoleFromWord("re lay"), std::nullopt);
}

TEST(StreamTierWords, RawValuesAndFlexibleWords) {
  EXPECT_EQ(orvessa::rawValue(StreamTier::primary), 0);
  EXPECT_EQ(orvessa::rawValue(StreamTier::secondary), 1);
  EXPECT_EQ(orvessa::label(StreamTier::primary), "primary");
  EXPECT_EQ(orvessa::label(StreamTier::secondary), "secondary");
  EXPECT_EQ(orvessa::streamTierFromRawValue(1), StreamTier::secondary);
  // Only raw values 0 and 1 map to a tier; 257 is refused as well rather than wrapping round to 1.
  EXPECT_EQ(orvessa::streamTierFromRawValue(2), std::nullopt);
  EXPECT_EQ(orvessa::streamTierFromRawValue(-1), std::nullopt);
  EXPECT_EQ(orvessa::streamTierFromRawValue(257), std::nullopt);

  struct Case {
    const char* word;
    std::optional<StreamTier> expected;
  };
  // Digits must be exactly 0 or 1, so "01" fails. Names match after trimming and ignoring case,
  // but a prefix such as "second" does not.
  const Case cases[] = {
      {"0", StreamTier::primary},   {" Primary\n", StreamTier::primary},
      {"1", StreamTier::secondary}, {"SECONDARY ", StreamTier::secondary},
      {"2", std::nullopt},          {"01", std::nullopt},
      {"", std::nullopt},           {"second", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvessa::streamTierFromFlexibleString(c.word), c.expected) << c.word;
  }
}

}  // namespace
