/*
 * Checks the two ways PeerText prepares text that came from a peer. forLog swaps each byte or
 * character that could break or repaint a log line for a question mark, and shortens long text
 * with an ellipsis. cut only shortens text to a byte limit without splitting a UTF-8 character,
 * and keeps everything else as it is.
 */
#include <gtest/gtest.h>

#include "control/PeerText.h"

using orvessa::PeerText;

namespace {

TEST(PeerTextTest, WhatCouldBreakOrRepaintALineBecomesAQuestionMark) {
  struct Case {
    std::string why;
    std::string text;
    std::string logged;
  };
  // Each byte of a malformed sequence becomes its own question mark: the encoded surrogate gives
  // three, the overlong slash gives two, and a three-byte character cut after two bytes gives two.
  // A well-formed but unwanted character, such as the two-byte C1 control or the three-byte line
  // separator, becomes a single question mark.
  const std::vector<Case> cases = {
      {"plain text stays", "Teacher 王老師", "Teacher 王老師"},
      {"line feed", "T\n10:00:00 已接收教師端下發的管理員密碼", "T?10:00:00 已接收教師端下發的管理員密碼"},
      {"carriage return", "T\rX", "T?X"},
      {"escape sequence", "\x1b[2J\x1b[31mred", "?[2J?[31mred"},
      {"bell and delete", "a\x07" "b\x7f", "a?b?"},
      {"C1 control (CSI)", "a\xc2\x9b" "2J", "a?2J"},
      {"line separator", "a\xe2\x80\xa8" "b", "a?b"},
      {"lone surrogate, UTF-8 encoded", "a\xed\xa0\x80" "b", "a???b"},
      {"overlong slash", "a\xc0\xaf" "b", "a??b"},
      {"cut multibyte sequence at the end", "ab\xe7\x8e", "ab??"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(PeerText::forLog(testCase.text), testCase.logged) << testCase.why;
  }
}

TEST(PeerTextTest, LongTextIsCutOnACharacterBoundaryWithAnEllipsis) {
  // A mebibyte of x is cut to maxLogBytes, then the three-byte UTF-8 ellipsis is appended, so the
  // size is maxLogBytes + 3.
  EXPECT_EQ(PeerText::forLog(std::string(1 << 20, 'x')).size(), PeerText::maxLogBytes + 3);
  EXPECT_EQ(PeerText::forLog("abcdef", 4), "abcd…");
  // Text exactly at the limit gets no ellipsis.
  EXPECT_EQ(PeerText::forLog("abcd", 4), "abcd");
  // Three bytes per character: the fourth byte would split the second character.
  EXPECT_EQ(PeerText::forLog("王老師", 4), "王…");
}

TEST(PeerTextTest, StoredTextIsCutToItsLimitOnACharacterBoundaryAndOtherwiseKept) {
  // With no limit given, cut shortens to exactly maxStoredBytes.
  EXPECT_EQ(PeerText::cut(std::string(15 << 20, 'x')).size(), PeerText::maxStoredBytes);
  EXPECT_EQ(PeerText::cut("abcd", 4), "abcd");
  // A limit of 4 keeps one three-byte character, because a second one would need six bytes; a
  // limit of 6 keeps exactly two. Unlike forLog, cut appends no ellipsis.
  EXPECT_EQ(PeerText::cut("王老師", 4), "王");
  EXPECT_EQ(PeerText::cut("王老師", 6), "王老");
  // Nothing is replaced: an identifier stays the identifier the peer knows.
  EXPECT_EQ(PeerText::cut("a\nb\x1b"), "a\nb\x1b");
}

}  // namespace
