// What a JSON library reads back from a string the one JSON writer wrote,
// for the writer's tests and its fuzz target.
#ifndef QX_TESTS_JSON_LATIN1_READING_H_
#define QX_TESTS_JSON_LATIN1_READING_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "support/escape.h"

namespace qx::test {

/// bytes as the library reads them back once written: each byte outside
/// well-formed UTF-8 as the character of its Latin-1 reading (U+0080 to
/// U+00FF, which the writer's \u00XX names), the rest as it was.
inline std::string latin1Reading(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8CharLength(bytes, i);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i++]);
    out += static_cast<char>(0xC0 | byte >> 6);
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return out;
}

}  // namespace qx::test

#endif  // QX_TESTS_JSON_LATIN1_READING_H_
