// Prints the check value of the key file header checksum.
#include <cstdint>
#include <cstdio>

#include "qx/crc.h"

int main() {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::printf("%08x\n", qx::CRC32(digits, sizeof digits, nullptr));
  return 0;
}
