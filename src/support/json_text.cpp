#include "support/json_text.h"

#include <cstddef>
#include <cstdint>

#include "support/escape.h"
#include "support/hex_text.h"

namespace qx {

namespace {

void appendEscape(std::string* out, uint8_t byte) {
  out->append("\\u00");
  appendHexByte(out, byte);
}

}  // namespace

void appendJsonString(std::string* out, std::string_view bytes) {
  out->push_back('"');
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x80) {
      const size_t length = utf8CharLength(bytes, i);
      if (length == 0) {
        appendEscape(out, c);
        ++i;
      } else {
        out->append(bytes.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\t': out->append("\\t"); break;
      case '\r': out->append("\\r"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendEscape(out, c);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

}  // namespace qx
