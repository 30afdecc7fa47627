#include "keybox/record.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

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
