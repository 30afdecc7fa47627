#include "qx/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qx {
namespace {

constexpr uint8_t kUntouched = 0xEE;

// Decodes `text` from a heap copy of exactly its characters, without a
// terminator, so that AddressSanitizer sees any read past the end.
std::vector<uint8_t> decode(const std::string& text, int32_t length, size_t outSize = 8) {
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  std::vector<uint8_t> out(outSize, kUntouched);
  EXPECT_EQ(strto02hex(out.data(), exact.get(), length), 0);
  return out;
}

TEST(Hex, DecodesPairsByStrtolRules) {
  struct Case {
    const char* text;
    std::vector<uint8_t> expected;  // the decoded bytes, then untouched bytes
  };
  const Case cases[] = {
      {"0aFF", {0x0A, 0xFF, kUntouched}},
      {"00ff7F80", {0x00, 0xFF, 0x7F, 0x80, kUntouched}},
      {"-1", {0xFF, kUntouched}},   // negative: low 8 bits
      {"-f", {0xF1, kUntouched}},
      {"+a", {0x0A, kUntouched}},
      {" b", {0x0B, kUntouched}},   // leading space skipped
      {"zz", {0x00, kUntouched}},   // no digit
      {"0x", {0x00, kUntouched}},   // a prefix without digits
      {"5g", {0x05, kUntouched}},   // stops at the first non-digit
      {"g5", {0x00, kUntouched}},
      {"abc", {0xAB, 0x0C, kUntouched}},  // odd: the last character alone
      {"1", {0x01, kUntouched}},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    std::vector<uint8_t> out =
        decode(text, static_cast<int32_t>(text.size()), c.expected.size());
    EXPECT_EQ(out, c.expected) << '"' << c.text << '"';
  }
}

TEST(Hex, NeverReadsPastTheLength) {
  // The digit after the length would change the byte if it were read.
  EXPECT_EQ(decode("ab9", 1, 2), (std::vector<uint8_t>{0x0A, kUntouched}));
  EXPECT_EQ(decode("ab9", 2, 2), (std::vector<uint8_t>{0xAB, kUntouched}));
}

TEST(Hex, EmptyOrNegativeLengthWritesNothing) {
  const std::vector<uint8_t> untouched(4, kUntouched);
  EXPECT_EQ(decode("ab", 0, 4), untouched);
  EXPECT_EQ(decode("ab", -1, 4), untouched);
  EXPECT_EQ(decode("ab", INT32_MIN, 4), untouched);
}

TEST(Hex, TextIsNotChanged) {
  char text[] = "0a1b";
  uint8_t out[2];
  strto02hex(out, text, 4);
  EXPECT_STREQ(text, "0a1b");
}

}  // namespace
}  // namespace qx
