#include "qx/ciphers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qx {
namespace {

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k + 1 < text.size();) {
    if (text[k] == ' ') {
      ++k;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(k, 2), nullptr, 16)));
    k += 2;
  }
  return bytes;
}

std::vector<uint8_t> pseudoRandomBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// The AES-128 example of FIPS-197, appendix C.1.
const std::vector<uint8_t> kFipsKey = fromHex("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kFipsPlain = fromHex("00112233445566778899aabbccddeeff");
const std::vector<uint8_t> kFipsCipher = fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");

// First, a middle and the last block of the record.
const size_t kOffsets[] = {0, 16, 27744, RECORD_CIPHER_SIZE - 16};

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xC5;

// A record image with the FIPS plaintext at every offset of kOffsets and
// zero blocks elsewhere, followed by guard bytes beyond the record.
std::vector<uint8_t> fipsImage(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> image(RECORD_CIPHER_SIZE + kGuard, kGuardByte);
  std::memset(image.data(), 0, RECORD_CIPHER_SIZE);
  for (size_t offset : kOffsets)
    std::memcpy(image.data() + offset, block.data(), 16);
  return image;
}

bool blockIs(const std::vector<uint8_t>& image, size_t offset, const std::vector<uint8_t>& block) {
  return std::memcmp(image.data() + offset, block.data(), 16) == 0;
}

bool guardIntact(const std::vector<uint8_t>& image) {
  for (size_t k = RECORD_CIPHER_SIZE; k < image.size(); ++k)
    if (image[k] != kGuardByte)
      return false;
  return true;
}

TEST(Aes, EnciphersEachBlockOnItsOwn) {
  const std::vector<uint8_t> in = fipsImage(kFipsPlain);
  std::vector<uint8_t> out(RECORD_CIPHER_SIZE + kGuard, kGuardByte);
  ASSERT_EQ(aes_encrypt(in.data(), kFipsKey.data(), out.data()), 1);
  for (size_t offset : kOffsets)
    EXPECT_TRUE(blockIs(out, offset, kFipsCipher)) << offset;
  // Every zero block gives the same ciphertext, whatever its position.
  const std::vector<uint8_t> zeroCipher(out.begin() + 32, out.begin() + 48);
  for (size_t offset = 32; offset < RECORD_CIPHER_SIZE - 16; offset += 16) {
    if (offset != 27744) {
      ASSERT_TRUE(blockIs(out, offset, zeroCipher)) << offset;
    }
  }
  EXPECT_NE(zeroCipher, std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(guardIntact(out));
}

TEST(Aes, DeciphersTheFipsExample) {
  const std::vector<uint8_t> in = fipsImage(kFipsCipher);
  std::vector<uint8_t> out(RECORD_CIPHER_SIZE + kGuard, kGuardByte);
  ASSERT_EQ(aes_decrypt(in.data(), kFipsKey.data(), out.data()), 1);
  for (size_t offset : kOffsets)
    EXPECT_TRUE(blockIs(out, offset, kFipsPlain)) << offset;
  EXPECT_TRUE(guardIntact(out));
}

TEST(Aes, RoundTripRestoresTheRecord) {
  const std::vector<uint8_t> plain = pseudoRandomBytes(RECORD_CIPHER_SIZE, 1);
  const std::vector<uint8_t> key = pseudoRandomBytes(16, 2);
  std::vector<uint8_t> cipher(RECORD_CIPHER_SIZE);
  std::vector<uint8_t> back(RECORD_CIPHER_SIZE);
  ASSERT_EQ(aes_encrypt(plain.data(), key.data(), cipher.data()), 1);
  EXPECT_NE(cipher, plain);
  ASSERT_EQ(aes_decrypt(cipher.data(), key.data(), back.data()), 1);
  EXPECT_EQ(back, plain);
}

TEST(Aes, WorksInPlace) {
  const std::vector<uint8_t> plain = pseudoRandomBytes(RECORD_CIPHER_SIZE, 3);
  std::vector<uint8_t> expected(RECORD_CIPHER_SIZE);
  ASSERT_EQ(aes_encrypt(plain.data(), kFipsKey.data(), expected.data()), 1);
  std::vector<uint8_t> buf = plain;
  ASSERT_EQ(aes_encrypt(buf.data(), kFipsKey.data(), buf.data()), 1);
  EXPECT_EQ(buf, expected);
  ASSERT_EQ(aes_decrypt(buf.data(), kFipsKey.data(), buf.data()), 1);
  EXPECT_EQ(buf, plain);
}

// Bytes beyond the record must not influence the result: with exactly sized
// heap buffers, AddressSanitizer also catches any access past them.
TEST(Aes, TouchesNothingBeyondTheRecord) {
  std::vector<uint8_t> in = pseudoRandomBytes(RECORD_CIPHER_SIZE, 4);
  std::vector<uint8_t> out(RECORD_CIPHER_SIZE);
  ASSERT_EQ(aes_encrypt(in.data(), kFipsKey.data(), out.data()), 1);
  std::vector<uint8_t> longer = in;
  longer.resize(RECORD_CIPHER_SIZE + kGuard, 0x77);
  std::vector<uint8_t> longerOut(RECORD_CIPHER_SIZE + kGuard, kGuardByte);
  ASSERT_EQ(aes_encrypt(longer.data(), kFipsKey.data(), longerOut.data()), 1);
  EXPECT_EQ(0, std::memcmp(longerOut.data(), out.data(), RECORD_CIPHER_SIZE));
  EXPECT_TRUE(guardIntact(longerOut));
  ASSERT_EQ(aes_decrypt(longer.data(), kFipsKey.data(), longerOut.data()), 1);
  EXPECT_TRUE(guardIntact(longerOut));
}

TEST(Aes, NullArgumentFailsAndLeavesOutputUntouched) {
  using Routine = int32_t (*)(const uint8_t*, const uint8_t*, uint8_t*);
  const std::vector<uint8_t> in(RECORD_CIPHER_SIZE, 0x11);
  for (Routine routine : {Routine{aes_encrypt}, Routine{aes_decrypt}}) {
    std::vector<uint8_t> out(RECORD_CIPHER_SIZE, 0x22);
    EXPECT_EQ(routine(nullptr, kFipsKey.data(), out.data()), 0);
    EXPECT_EQ(routine(in.data(), nullptr, out.data()), 0);
    EXPECT_EQ(routine(in.data(), kFipsKey.data(), nullptr), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(RECORD_CIPHER_SIZE, 0x22));
  }
}

// rc4key is process-wide: every test starts from and leaves the all-zero key.
class Rc4Test : public testing::Test {
 protected:
  void SetUp() override { std::memset(rc4key, 0, sizeof(rc4key)); }
  void TearDown() override { std::memset(rc4key, 0, sizeof(rc4key)); }
  static void setKey(const std::string& hex) {
    const std::vector<uint8_t> key = fromHex(hex);
    ASSERT_EQ(key.size(), sizeof(rc4key));
    std::memcpy(rc4key, key.data(), sizeof(rc4key));
  }
  // The first `length` keystream bytes: RC4 over zero bytes.
  static std::vector<uint8_t> keystream(size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    RC4(bytes.data(), static_cast<uint32_t>(length));
    return bytes;
  }
};

TEST_F(Rc4Test, MatchesPublishedKeystreams) {
  struct Row {
    size_t offset;
    const char* bytes;
  };
  struct Vector {
    const char* key;
    std::vector<Row> rows;
  };
  const Vector vectors[] = {
      {"0102030405060708090a0b0c0d0e0f10",
       {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {240, "065902e4b620f6cc36c8589f66432f2b"},
        {256, "d39d566bc6bce3010768151549f3873f"},
        {496, "b6d1e6c4a5e4771cad79538df295fb11"},
        {512, "c68c1d5c559a974123df1dbc52a43b89"},
        {752, "c5ecf88de897fd57fed301701b82a259"},
        {768, "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
        {1008, "e7a72574f8782ae26aabcf9ebcd66065"},
        {1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
        {1520, "b40110c4190b5622a96116b0017ed297"},
        {1536, "ffa0b514647ec04f6306b892ae661181"},
        {2032, "d03d1bc03cd33d70dff9fa5d71963ebd"},
        {2048, "8a44126411eaa78bd51e8d87a8879bf5"},
        {3056, "fabeb76028ade2d0e48722e46c4615a3"},
        {3072, "c05d88abd50357f935a63c59ee537623"},
        {4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
        {4096, "a36a4c301ae8ac13610ccbc12256cacc"}}},
      {"ebb46227c6cc8b37641910833222772a",
       {{0, "720c94b63edf44e131d950ca211a5a30"},
        {256, "4847d81da4942dbc249defc48c922b9f"},
        {496, "08128c469f275342adda202b2b58da95"}}},
  };
  for (const Vector& v : vectors) {
    setKey(v.key);
    const std::vector<uint8_t> stream = keystream(4112);
    for (const Row& row : v.rows) {
      const std::vector<uint8_t> expected = fromHex(row.bytes);
      EXPECT_EQ(std::vector<uint8_t>(stream.begin() + row.offset,
                                     stream.begin() + row.offset + 16),
                expected)
          << v.key << " at " << row.offset;
    }
  }
}

TEST_F(Rc4Test, TwiceRestoresAndEmptyChangesNothing) {
  setKey("0102030405060708090a0b0c0d0e0f10");
  const std::vector<uint8_t> plain = pseudoRandomBytes(1000, 5);
  std::vector<uint8_t> buf = plain;
  RC4(buf.data(), 1000);
  EXPECT_NE(buf, plain);
  RC4(buf.data(), 1000);
  EXPECT_EQ(buf, plain);
  RC4(buf.data(), 0);
  EXPECT_EQ(buf, plain);
}

TEST_F(Rc4Test, EveryCallStartsTheKeystreamAfresh) {
  setKey("0102030405060708090a0b0c0d0e0f10");
  const std::vector<uint8_t> plain = pseudoRandomBytes(300, 6);
  std::vector<uint8_t> whole = plain;
  RC4(whole.data(), 300);
  std::vector<uint8_t> halves = plain;
  RC4(halves.data(), 150);
  RC4(halves.data() + 150, 150);
  std::vector<uint8_t> secondAlone(plain.begin() + 150, plain.end());
  RC4(secondAlone.data(), 150);
  EXPECT_TRUE(std::equal(halves.begin(), halves.begin() + 150, whole.begin()));
  EXPECT_TRUE(std::equal(halves.begin() + 150, halves.end(), secondAlone.begin()));
  EXPECT_FALSE(std::equal(halves.begin() + 150, halves.end(), whole.begin() + 150));
}

}  // namespace
}  // namespace qx
