/*
 * Checks the encoder and decoder against known pairs and a round trip, then checks that malformed
 * text is refused at the exact byte.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    std::string plain, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodeBase64(c.plain), c.text);
    auto back = decodeBase64(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.plain);
  }
  std::string all;
  // 256 bytes are 85 full groups and one byte over, so this covers every byte value and the
  // two-character padding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*decodeBase64(encodeBase64(all)), all);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    // The expected position: the group's start for text cut short, otherwise the offending
    // character.
    size_t at;
  } cases[] = {
      {"Zg", 0},       {"Zm9", 0},       {"Zg=", 2},    {"Z===", 1}, {"Zg=a", 3},
      {"Zg==Zg==", 2}, {"Zm9v YmFy", 4}, {"Zm9v\n", 4}, {"Zm-v", 2}, {"Zm_v", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeBase64(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

}  // namespace
}  // namespace tolvane
