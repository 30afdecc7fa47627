// strto02hex: hexadecimal text to bytes, one strtol per pair.
#include "qx/hex.h"

#include <cstdlib>

namespace qx {

int32_t strto02hex(uint8_t* out, const char* text, int32_t length) {
  if (out == nullptr || text == nullptr)
    return 0;
  // 64-bit index: stepping by two past INT32_MAX - 1 must not overflow.
  for (int64_t i = 0; i < length; i += 2) {
    // strtol needs a terminated string; copying the pair also keeps it from
    // reading the character after the text when the length is odd.
    char pair[3] = {text[i], i + 1 < length ? text[i + 1] : '\0', '\0'};
    out[i / 2] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16));
  }
  return 0;
}

}  // namespace qx
