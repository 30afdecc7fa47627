#include "inspect/json_layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "latin1_reading.h"
#include "support/escape.h"

namespace qx {
namespace {

using Json = nlohmann::ordered_json;

/// Writes j with w, call by call.
void replay(const Json& j, JsonLayout& w) {
  if (j.is_object()) {
    w.beginObject();
    for (const auto& [name, value] : j.items()) {
      w.key(name);
      replay(value, w);
    }
    w.endObject();
  } else if (j.is_array()) {
    w.beginArray();
    for (const Json& value : j) replay(value, w);
    w.endArray();
  } else if (j.is_string()) {
    w.string(j.get_ref<const std::string&>());
  } else if (j.is_boolean()) {
    w.boolean(j.get<bool>());
  } else if (j.is_number_unsigned()) {
    w.number(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    w.number(j.get<int64_t>());
  } else {
    w.null();
  }
}

/// The library's dump of j, every line indented by indent more spaces.
std::string libraryLayout(const Json& j, size_t indent) {
  const std::string dump = j.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out(indent, ' ');
  for (const char c : dump) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

using test::latin1Reading;

// Strings from a file hold anything: what needs no escape, what the library
// escapes, and bytes that are not UTF-8. Where the library can write the
// string (UTF-8 without U+007F) the bytes are the library's; whatever the
// string, the library reads back its Latin-1 reading.
TEST(JsonLayoutTest, StringsAreWhatTheLibraryWritesAndReadsBack) {
  const struct {
    std::string text;
    bool libraryWrites;
  } cases[] = {
      {"", true},
      {"CN=device 1,O=maker", true},
      {"a \"quoted\" name", true},
      {"back\\slash", true},
      {std::string("\x01\x1f\n\t\r\b\f", 7), true},
      {std::string("nul \0 inside", 12), true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\x7f", false},
      {"\xff", false},
      {"cut \xe2\x82", false},
      {"overlong \xc0\xaf", false},
      {"a\xff" "b\xe2\x82" "c\xed\xa0\x80" "d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.text).dump(-1, ' ', true, Json::error_handler_t::replace));
    JsonLayout w;
    w.string(c.text);
    if (c.libraryWrites) {
      EXPECT_EQ(w.text(), Json(c.text).dump());
    }
    EXPECT_EQ(Json::parse(w.text()).get<std::string>(), latin1Reading(c.text));
  }
  // Two names that differ in a byte that is not UTF-8 give two strings.
  JsonLayout ff, fe;
  ff.string("bad\xff");
  fe.string("bad\xfe");
  EXPECT_EQ(ff.text(), "\"bad\\u00ff\"");
  EXPECT_NE(ff.text(), fe.text());
}

// Values of every kind, nested, empty containers among them, at the top and
// indented as an element of an array.
TEST(JsonLayoutTest, ValuesAreLaidOutAsTheLibraryDumpsThem) {
  const char* documents[] = {
      "{}",
      "[]",
      R"({"a":[]})",
      R"({"path":"x.kdb","ok":false,"failures":[{"check":"header.crc","message":"m"}],"rsa":null})",
      R"({"a":{"b":[1,{"c":null}],"d":true,"e":{}},"f":-5,"g":18446744073709551615})",
      R"([[],[[]],{},[{"k":"v"}],0,-1])",
      R"("top")",
      "42",
      "false",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    const Json j = Json::parse(document);
    for (const size_t indent : {0u, 2u}) {
      JsonLayout w(indent);
      replay(j, w);
      EXPECT_EQ(w.text(), libraryLayout(j, indent));
    }
  }
}

}  // namespace
}  // namespace qx
