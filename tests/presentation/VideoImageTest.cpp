/*
 * Checks that a picture buffer pads each row to a multiple of 64 bytes and stores four bytes per
 * pixel as blue, green, red, alpha. It also checks that a zero or negative size gives no buffer,
 * and that memory freed by one picture serves the next picture of the same size.
 */
#include <gtest/gtest.h>

#include "presentation/VideoImage.h"

namespace {

using orvessa::VideoImage;

TEST(VideoImageTest, RowsAreAlignedAndPixelsReadAsBGRA) {
  auto image = VideoImage::allocate(3, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bytesPerRow() % 64, 0u);
  // Three pixels at four bytes each need 12 bytes, and padding to a multiple of 64 makes this row
  // at least 64.
  EXPECT_GE(image->bytesPerRow(), 12u);
  std::uint8_t* p = image->row(1) + 2 * VideoImage::bytesPerPixel;
  p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;  // B, G, R, A
  const auto pixel = image->pixel(2, 1);
  EXPECT_EQ(pixel.r, 30);
  EXPECT_EQ(pixel.g, 20);
  EXPECT_EQ(pixel.b, 10);
  EXPECT_EQ(pixel.a, 255);
  EXPECT_FALSE(VideoImage::allocate(0, 10));
  EXPECT_FALSE(VideoImage::allocate(10, -1));
}

TEST(VideoImageTest, MemoryOfAReleasedPictureServesTheNextOfTheSameSize) {
  const std::uint8_t* first = nullptr;
  {
    auto image = VideoImage::allocate(640, 360);
    first = image->data();
  }
  auto again = VideoImage::allocate(640, 360);
  EXPECT_EQ(again->data(), first);
  // Another size while that memory is in use gets its own.
  auto other = VideoImage::allocate(320, 180);
  EXPECT_NE(other->data(), first);
  EXPECT_EQ(other->byteCount(), other->bytesPerRow() * 180);
}

}  // namespace
