// What the run report's tests share: a digest to report and a keybox's outcome.
#ifndef QX_CLI_REPORT_TEST_SUPPORT_H_
#define QX_CLI_REPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <string_view>

#include "cli/outcome.h"

namespace qx {
namespace {

inline constexpr uint8_t kDigest[32] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30,
                                        0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0,
                                        0xf0, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87};
inline constexpr char kDigestHex[] = "00017f80abcdefff102030405060708090a0b0c0d0e0f00f1e2d3c4b5a697887";

/// A keybox's outcome, the fields a case sets given.
inline KeyboxOutcome outcomeOf(KeyboxStatus status, int32_t index, std::string_view id, std::string_view keyFile,
                               const uint8_t* digest, std::string_view reason = {}, std::string_view line = {}) {
  KeyboxOutcome k;
  k.dataFilePath = "batch.xml";
  k.index = index;
  k.deviceId = id;
  k.status = status;
  k.keyFile = keyFile;
  k.recordSha256 = digest;
  k.reason = reason;
  k.line = line;
  return k;
}

}  // namespace
}  // namespace qx

#endif  // QX_CLI_REPORT_TEST_SUPPORT_H_
