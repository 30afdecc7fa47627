/*
 * Checks seraze_ca by building a CaImage in memory, serialising it and comparing the result with a
 * record that a separate test helper writes from the same items. The image starts zeroed, then
 * takes an identifier, keys and certificates through small builders that keep its counts and sums
 * consistent, so a test can break one rule on purpose. One wrapper runs the call and gathers the
 * return value, the whole record buffer and the printed text, which the tests compare with literal
 * lines.
 */
#include "carecord/ca_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

// The smallest image that seraze_ca accepts: with no certificates, a chain_size of 0 already
// agrees with cert_count. It lives on the heap because it takes 37004 bytes.
std::unique_ptr<CaImage> emptyImage() {
  auto image = std::make_unique<CaImage>();  // value-initialised: all zero
  // Three bytes, so that the literal's terminating zero becomes the third magic byte.
  std::memcpy(image->magic, "CA", 3);
  image->data_size[0] = 0x8c;  // 37004 = 0x908c
  image->data_size[1] = 0x90;
  return image;
}

// Clears the whole field first, so no tail of a longer, earlier identifier survives. The copy is
// unbounded: id must fit device_id, and only up to 32 bytes leave the zero that seraze_ca looks
// for.
void setId(CaImage* image, const std::string& id) {
  std::memset(image->device_id, 0, sizeof image->device_id);
  std::memcpy(image->device_id, id.data(), id.size());
}

// Fills slot with len bytes of a pattern that tells slots apart.
void fillSlot(DerSlot* slot, uint32_t len, uint8_t seed) {
  // Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on, and two different seeds
  // differ at each position. Bytes from len on are left alone; len must not exceed DER_SLOT_SIZE.
  for (uint32_t i = 0; i < len; ++i) slot->data[i] = static_cast<uint8_t>(seed + i * 7);
  slot->len = len;
}

// Appends at index cert_count, so the count goes up last. chain_size grows with it to stay the sum
// seraze_ca verifies: two certificates of 1000 bytes give 2 * 1004 = 2008. Nothing stops a ninth
// call, which would write past the slots.
void addCert(CaKeySection* section, uint32_t len, uint8_t seed) {
  fillSlot(&section->cert_der[section->cert_count], len, seed);
  section->chain_size += 4 + len;
  ++section->cert_count;
}

// A section as the test helper writes it: the slots in use.
test::RecordSection sectionOf(const CaKeySection& s) {
  // Copies just the first len bytes of each slot, so leftovers behind an item cannot enter the
  // expected record.
  test::RecordSection section{{s.key_der.data, s.key_der.data + s.key_der.len}, {}};
  for (uint32_t i = 0; i < s.cert_count; ++i)
    section.certs.emplace_back(s.cert_der[i].data, s.cert_der[i].data + s.cert_der[i].len);
  return section;
}

// The record that the image stands for, written out by the test helper.
std::vector<uint8_t> expectedRecord(const CaImage& image, const std::string& id) {
  // The identifier comes from the caller, not from image, so the expectation does not depend on
  // what follows the terminator in device_id.
  return test::recordBytes(id, sectionOf(image.rsa), sectionOf(image.ec));
}

struct Serialised {
  int32_t result;
  std::vector<uint8_t> record;
  std::string out;
};

/// Serialises image; out is the printout's text, diagnostics and messages
/// in order (seraze_ca prints to standard output only).
Serialised serialise(const CaImage* image) {
  // Zero-filled because seraze_ca leaves the bytes after the serialised length untouched;
  // comparing the whole buffer then also covers that tail.
  Serialised s{0, std::vector<uint8_t>(CA_RECORD_SIZE, 0), {}};
  Printout printout;
  uint32_t size = 0;
  s.result = seraze_ca(s.record.data(), image, &printout, &size);
  for (size_t i = 0; i < printout.pieceCount(); ++i) s.out += printout.piece(i).text;
  EXPECT_EQ(printout.textOf(Stream::kStderr), "");
  // size is set only on success. It must match real_size, which starts at offset 7 of the record;
  // three bytes are enough, since 37004 is below 2^24.
  if (s.result == 0) {
    EXPECT_EQ(size, s.record[7] | s.record[8] << 8 | s.record[9] << 16);
  }
  return s;
}

// The 44 bytes are 16 of head, 4 of device_id_size and six 32-bit values. The last printed line
// dumps the head, where 2c is 44.
TEST(SerazeCa, SmallestImageIs44Bytes) {
  auto image = emptyImage();
  Serialised s = serialise(image.get());
  ASSERT_EQ(s.result, 0);
  // Head, device_id_size 0, then 1, 0, 0, 3, 0, 0 as 32-bit values.
  EXPECT_EQ(s.record, test::recordBytes("", {}, {}));
  EXPECT_EQ(s.record[7], 44);
  EXPECT_EQ(s.out,
            "seraze_ca\n"
            "\n"
            "device_id_size:0\n"
            "tag:3,deviceid: read_data_size:37004,read_real_size:44,real_size:44\n"
            "43,41,00,8c,90,00,00,2c,00,00,00,00,00,00,00,00,");
}

TEST(SerazeCa, SectionsInRecordOrderWithCertificateLines) {
  auto image = emptyImage();
  setId(image.get(), "ABC123");
  fillSlot(&image->rsa.key_der, 1190, 1);
  addCert(&image->rsa, 1000, 2);
  addCert(&image->rsa, 1000, 3);
  fillSlot(&image->ec.key_der, 121, 4);
  addCert(&image->ec, 7, 5);
  Serialised s = serialise(image.get());
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.record, expectedRecord(*image, "ABC123"));
  // Only certificates bring a 4-byte length of their own, hence 1004 and 11; the other length
  // fields are already in the 44. Nothing is padded, not even the 6-byte identifier. In the head
  // dump the sum appears low byte first, as 34,0d.
  const std::string len = std::to_string(44 + 6 + 1190 + 2 * 1004 + 121 + 11);  // 3380 = 0x0d34
  EXPECT_EQ(s.out, "seraze_ca\n\n"
                   "seraze_rsa0,2,1000\n"
                   "seraze_rsa1,2,1000\n"
                   "seraze_ecdsa0,1,7\n"
                   "device_id_size:6\n"
                   "tag:3,deviceid:ABC123 read_data_size:37004,read_real_size:" + len + ",real_size:" + len + "\n"
                   "43,41,00,8c,90,00,00,34,0d,00,00,00,00,00,00,00,");
}

// The upper bound: 44 + 32 for the identifier + 2 * 2048 for the keys + 16 * 2052 for the
// certificates = 37004, exactly CA_RECORD_SIZE.
TEST(SerazeCa, FullImageFillsTheRecordExactly) {
  auto image = emptyImage();
  const std::string id(32, 'Z');
  setId(image.get(), id);
  fillSlot(&image->rsa.key_der, DER_SLOT_SIZE, 10);
  fillSlot(&image->ec.key_der, DER_SLOT_SIZE, 20);
  // Seeds 30 to 37 and 40 to 47, with 10 and 20 for the keys, give each slot its own pattern, so a
  // swapped item would show.
  for (uint8_t i = 0; i < kCaCertSlots; ++i) {
    addCert(&image->rsa, DER_SLOT_SIZE, static_cast<uint8_t>(30 + i));
    addCert(&image->ec, DER_SLOT_SIZE, static_cast<uint8_t>(40 + i));
  }
  Serialised s = serialise(image.get());
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.record, expectedRecord(*image, id));
  EXPECT_EQ(s.record[7] | s.record[8] << 8, 37004);
  EXPECT_NE(s.out.find("device_id_size:32\ntag:3,deviceid:" + id + " read_data_size:37004,read_real_size:37004,"
                                                                    "real_size:37004\n"),
            std::string::npos);
  EXPECT_NE(s.out.find("seraze_ecdsa7,8,2048\n"), std::string::npos);
}

TEST(SerazeCa, StaleBytesBeyondLengthsNeverReachTheRecord) {
  auto clean = emptyImage();
  setId(clean.get(), "dev");
  fillSlot(&clean->rsa.key_der, 100, 1);
  addCert(&clean->rsa, 50, 2);
  fillSlot(&clean->ec.key_der, 30, 3);

  auto stale = std::make_unique<CaImage>(*clean);
  // Starts at offset 4 because "dev" ends with its zero at offset 3; overwriting that zero would
  // change the identifier itself.
  std::memset(stale->device_id + 4, 'x', 20);  // after the terminator
  std::memset(stale->rsa.key_der.data + 100, 0xee, 500);
  std::memset(stale->rsa.cert_der[0].data + 50, 0xee, 500);
  // fillSlot sets the slot's len but neither cert_count nor chain_size, so the image stays valid:
  // the sum runs over slots in use only.
  fillSlot(&stale->rsa.cert_der[1], 900, 9);  // slot beyond cert_count
  fillSlot(&stale->ec.cert_der[0], 900, 9);
  std::memset(stale->ec.key_der.data + 30, 0xee, 100);

  EXPECT_EQ(serialise(stale.get()).record, serialise(clean.get()).record);
  // Needed beside the comparison above: had both images been refused, their two zero records would
  // be equal as well.
  EXPECT_EQ(serialise(clean.get()).record, expectedRecord(*clean, "dev"));
}

TEST(SerazeCa, RecordHeadSizesDoNotDependOnTheImage) {
  auto image = emptyImage();
  setId(image.get(), "dev");
  const uint8_t odd[8] = {0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(image->data_size, odd, 4);
  std::memcpy(image->real_size, odd + 4, 4);
  // A bytewise comparison is exact here, as the fields of CaImage fill its 37004 bytes without
  // padding.
  CaImage before = *image;
  Serialised s = serialise(image.get());
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(std::memcmp(&before, image.get(), sizeof before), 0);  // read only
  EXPECT_EQ(s.record, expectedRecord(*emptyImage(), "dev"));
}

// A null argument, or an image whose lengths could carry the record past its
// 37004 bytes, is refused before anything is printed or written.
TEST(SerazeCa, RefusesNullAndUnsoundImages) {
  struct Case {
    const char* name;
    void (*spoil)(CaImage*);
  };
  // Each case starts from a valid empty image. The identifier case needs 33 letters, since 32
  // would still leave a zero at offset 32. In the last case the sum over no certificates is 0, not
  // 4.
  const Case cases[] = {
      {"identifier without terminator", [](CaImage* i) { std::memset(i->device_id, 'a', 33); }},
      {"key longer than its slot", [](CaImage* i) { i->ec.key_der.len = DER_SLOT_SIZE + 1; }},
      {"certificate longer than its slot",
       [](CaImage* i) {
         // The count must be 1 for the slot's len to matter, and chain_size follows the oversized
         // len, 4 + 2049 = 2053, so the length alone is at fault.
         i->rsa.cert_count = 1;
         i->rsa.cert_der[0].len = DER_SLOT_SIZE + 1;
         i->rsa.chain_size = 4 + DER_SLOT_SIZE + 1;
       }},
      {"nine certificates", [](CaImage* i) { i->ec.cert_count = 9; }},
      {"chain_size that disagrees", [](CaImage* i) { i->rsa.chain_size = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = emptyImage();
    c.spoil(image.get());
    Serialised s = serialise(image.get());
    EXPECT_EQ(s.result, -1);
    // Equality rather than a search: not even the "seraze_ca" heading may come before the message.
    EXPECT_EQ(s.out, "ERR_INVALID_ARGS");
    EXPECT_EQ(s.record, std::vector<uint8_t>(CA_RECORD_SIZE, 0));
  }

  Serialised s = serialise(nullptr);
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.out, "ERR_INVALID_ARGS");
  auto image = emptyImage();
  Printout printout(false);  // a quiet run still says it
  // Called directly because serialise passes a real buffer for the record.
  EXPECT_EQ(seraze_ca(nullptr, image.get(), &printout), -1);
  EXPECT_EQ(printout.textOf(Stream::kStdout), "ERR_INVALID_ARGS");
}

TEST(SerazeCa, QuietPrintoutGetsNoLinesButTheSameRecord) {
  auto image = emptyImage();
  setId(image.get(), "ABC123");
  fillSlot(&image->rsa.key_der, 1190, 1);
  addCert(&image->rsa, 1000, 2);
  std::vector<uint8_t> record(CA_RECORD_SIZE, 0);
  Printout quiet(false);
  ASSERT_EQ(seraze_ca(record.data(), image.get(), &quiet), 0);
  EXPECT_TRUE(quiet.empty());
  // The normal run of the same image is the reference, so silence changes the printed lines and
  // not the bytes.
  EXPECT_EQ(record, serialise(image.get()).record);
}

}  // namespace
}  // namespace qx
