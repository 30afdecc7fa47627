#include "support/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace qx {
namespace {

std::string jsonOf(std::string_view bytes) {
  std::string out;
  appendJsonString(&out, bytes);
  return out;
}

// Each case: the bytes, the JSON text written for them, and the string a
// JSON parser reads back (UTF-8).
struct JsonCase {
  const char* name;
  std::string bytes;
  std::string json;
  std::string parsed;
};

const JsonCase kJsonCases[] = {
    {"plain", "qx-0001", "\"qx-0001\"", "qx-0001"},
    {"empty", "", "\"\"", ""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
    {"short escapes", "\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\"", "\n\t\r\b\f"},
    {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"",
     std::string("\x01\x1f\x7f", 3)},
    {"zero byte", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
    {"UTF-8 of two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
     "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
    {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
    {"Latin-1 byte", "caf\xe9", "\"caf\\u00e9\"", "caf\xc3\xa9"},
    {"stray continuation byte", "\x80z", "\"\\u0080z\"", "\xc2\x80z"},
    {"truncated sequence", "\xe2\x82", "\"\\u00e2\\u0082\"", "\xc3\xa2\xc2\x82"},
    {"truncated before a valid byte", "\xe2\x82" "A", "\"\\u00e2\\u0082A\"", "\xc3\xa2\xc2\x82" "A"},
    {"overlong slash", "\xc0\xaf", "\"\\u00c0\\u00af\"", "\xc3\x80\xc2\xaf"},
    {"overlong of three bytes", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\"", "\xc3\xa0\xc2\x80\xc2\xaf"},
    {"encoded surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\"", "\xc3\xad\xc2\xa0\xc2\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"",
     "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
    {"bytes never in UTF-8", "\xf5\xff", "\"\\u00f5\\u00ff\"", "\xc3\xb5\xc3\xbf"},
};

TEST(JsonText, WritesEachKindOfByte) {
  for (const JsonCase& c : kJsonCases) {
    SCOPED_TRACE(c.name);
    const std::string json = jsonOf(c.bytes);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.parsed);
  }
}

TEST(JsonText, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendJsonString(&out, "v");
  EXPECT_EQ(out, "{\"k\":\"v\"");
}

// Whatever the bytes, the text is JSON that a strict parser (which also
// refuses text that is not UTF-8) reads, and bytes that are printable ASCII
// come back as they were.
TEST(JsonText, AnyBytesGiveValidJson) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(static_cast<size_t>(length(random)), '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random));
    const std::string json = jsonOf(bytes);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    ASSERT_TRUE(parsed.is_string());
    bool ascii = true;
    for (char b : bytes) ascii = ascii && static_cast<unsigned char>(b) < 0x80;
    if (ascii) {
      ASSERT_EQ(parsed.get<std::string>(), bytes);
    }
  }
}

}  // namespace
}  // namespace qx
