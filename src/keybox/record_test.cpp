#include "keybox/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qx {
namespace {

bool allZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

TEST(RecordTest, InitElmClearsRecordAndNotesButNotThePlaceOrTheMessages) {
  auto keybox = std::make_unique<ParsedKeybox>();
  std::memset(&keybox->record, 0xab, sizeof keybox->record);
  keybox->notes.deviceId = "device";
  keybox->notes.refusal = "reason";
  keybox->index = 4;
  keybox->before.add(Stream::kStdout, "warning");

  initElm(keybox.get());

  EXPECT_TRUE(allZero(&keybox->record, sizeof keybox->record));
  EXPECT_TRUE(keybox->notes.deviceId.empty());
  EXPECT_TRUE(keybox->notes.refusal.empty());
  EXPECT_EQ(keybox->index, 4);
  EXPECT_EQ(keybox->before.textOf(Stream::kStdout), "warning");
}

TEST(RecordTest, FirstRefusalWins) {
  KeyboxNotes notes;
  refuseKeybox(&notes, "device identifier is 40 bytes; at most 32 fit");
  refuseKeybox(&notes, "rsa private key text is over 3072 bytes");
  EXPECT_EQ(notes.refusal, "device identifier is 40 bytes; at most 32 fit");
}

TEST(RecordTest, WipePrivateKeysLeavesTheCertificates) {
  auto record = std::make_unique<KeyboxRecord>();
  std::memset(record.get(), 0x5a, sizeof *record);
  wipePrivateKeys(record.get());
  EXPECT_TRUE(allZero(record->rsaKey.privateKeyPem, kPemTextSize));
  EXPECT_TRUE(allZero(record->ecdsaKey.privateKeyPem, kPemTextSize));
  EXPECT_EQ(record->rsaKey.privateKeyLen, 0x5a5a5a5au);  // lengths say what was there; the text is gone
  EXPECT_EQ(record->ecdsaKey.certificates[7].pem[kPemTextSize - 1], 0x5a);
  EXPECT_EQ(record->deviceID[0], 0x5a);
}

}  // namespace
}  // namespace qx
