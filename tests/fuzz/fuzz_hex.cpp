// Feeds arbitrary text to the hexadecimal decoder. The text and the output
// buffer are exactly as large as the decoder may read and write, so any
// overrun is reported; a pair of two hexadecimal digits must decode to its
// value whatever surrounds it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qx/hex.h"

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int32_t length = static_cast<int32_t>(size);
  const std::vector<char> text(data, data + size);
  std::vector<uint8_t> out(static_cast<size_t>((length + 1) / 2));
  if (qx::strto02hex(out.data(), text.data(), length) != 0) std::abort();
  for (size_t i = 0; i + 1 < size; i += 2) {
    const int high = digitValue(text[i]), low = digitValue(text[i + 1]);
    if (high >= 0 && low >= 0 && out[i / 2] != high * 16 + low) {
      std::fprintf(stderr, "fuzz_hex: pair at %zu decoded wrongly\n", i);
      std::abort();
    }
  }
  return 0;
}
