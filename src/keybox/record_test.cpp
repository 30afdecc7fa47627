#include "keybox/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qx {
namespace {

TEST(RecordTest, InitElmClearsRecordAndNotes) {
  std::memset(&keyBox, 0xab, sizeof keyBox);
  keyboxNotes.deviceId = "device";
  keyboxNotes.refusal = "reason";

  initElm();

  const std::vector<uint8_t> zeros(sizeof keyBox, 0);
  EXPECT_EQ(std::memcmp(&keyBox, zeros.data(), zeros.size()), 0);
  EXPECT_TRUE(keyboxNotes.deviceId.empty());
  EXPECT_TRUE(keyboxNotes.refusal.empty());
}

TEST(RecordTest, FirstRefusalWins) {
  initElm();
  refuseKeybox("device identifier is 40 bytes; at most 32 fit");
  refuseKeybox("rsa private key text is over 3072 bytes");
  EXPECT_EQ(keyboxNotes.refusal, "device identifier is 40 bytes; at most 32 fit");

  initElm();  // the next keybox starts without one
  refuseKeybox("rsa certificate at slot 8; at most 8 fit");
  EXPECT_EQ(keyboxNotes.refusal, "rsa certificate at slot 8; at most 8 fit");
  initElm();
}

}  // namespace
}  // namespace qx
