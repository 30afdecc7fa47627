// The one JSON string writer against the JSON library, on any bytes: the
// library reads every string back, as the bytes' Latin-1 reading of what is
// not UTF-8; where the library can write the string itself (UTF-8 without
// U+007F) the two give the same bytes; and the escape rule for terminals
// leaves nothing a terminal acts on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_fail.h"
#include "latin1_reading.h"
#include "support/escape.h"
#include "support/json_text.h"

namespace qx {
namespace {

[[noreturn]] void fail(const std::string& what) { fuzzFail("fuzz_json", what); }

using test::latin1Reading;

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string written;
  appendJsonString(&written, bytes);
  const nlohmann::json parsed = nlohmann::json::parse(written, nullptr, false);
  if (!parsed.is_string()) fail("the written string does not parse");
  if (parsed.get_ref<const std::string&>() != latin1Reading(bytes)) fail("the string reads back as other bytes");
  if (bytes.find('\x7f') == std::string_view::npos) {
    std::string library;
    bool utf8 = true;
    try {
      library = nlohmann::json(std::string(bytes)).dump();
    } catch (const nlohmann::json::type_error&) {
      utf8 = false;  // not UTF-8: the library cannot write it
    }
    if (utf8 && library != written) fail("the library writes the string otherwise");
  }
  for (const std::string& shown : {escapeControlChars(bytes), escapeToAscii(bytes)}) {
    for (size_t i = 0; i < shown.size();) {
      const size_t len = utf8CharLength(shown, i);
      if (len == 0 || controlCharLength(shown, i) != 0) fail("an escaped text keeps a control or a stray byte");
      i += len;
    }
  }
  return 0;
}
