#include "keyfile/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "keybox/reader.h"
#include "keyfile/writer.h"
#include "qx/crc.h"
#include "support/endian.h"
#include "testutil.h"

namespace qx {
namespace {

std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

const uint8_t* bytesOf(const KdbHeader& h) { return reinterpret_cast<const uint8_t*>(&h); }

std::vector<uint8_t> range(const KdbHeader& h, size_t from, size_t to) {
  return {bytesOf(h) + from, bytesOf(h) + to};
}

class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sha = pattern(32, 0x11);
    runKey = pattern(16, 0xA0);
  }
  KdbHeader build(const std::tm& t) {
    KdbHeader h;
    std::memset(&h, 0x5A, sizeof h);  // the fill must not rely on a cleared struct
    fillKdbHeader(t, sha.data(), runKey.data(), &h);
    return h;
  }
  std::vector<uint8_t> sha, runKey;
};

TEST_F(HeaderTest, FixedTimeGivesEveryField) {
  const KdbHeader h = build(localTime(2015, 3, 7, 9, 5, 30));
  EXPECT_EQ(range(h, 0, 6), (std::vector<uint8_t>{0x4B, 0x42, 0x4F, 0x58, 0x20, 0x31}));
  EXPECT_EQ(range(h, 6, 14), (std::vector<uint8_t>{0x9E, 0x05, 0x09, 0x00, 0x07, 0x03, 0xDF, 0x07}));
  EXPECT_EQ(range(h, 14, 24), (std::vector<uint8_t>{0xA0, 0x86, 0x01, 0x00, 0xA0, 0x86, 0x01, 0x00, 0x8C, 0x90}));
  EXPECT_EQ(range(h, 24, 56), sha);
  EXPECT_EQ(range(h, 56, 72), runKey);
  EXPECT_EQ(range(h, 72, kKdbCrcCovered), std::vector<uint8_t>(kKdbSlotBitmapSize, 0));
  EXPECT_EQ(loadLe32(h.headerCrc), CRC32(bytesOf(h), kKdbCrcCovered, nullptr));
}

TEST_F(HeaderTest, SecondZeroStillHasBitSeven) {
  const KdbHeader h = build(localTime(1999, 12, 31, 23, 59, 0));
  EXPECT_EQ(h.second, 0x80);
  EXPECT_EQ(range(h, 7, 14), (std::vector<uint8_t>{59, 23, 0, 31, 12, 0xCF, 0x07}));
}

/// qxsWriteHeader against a real file that already holds a record.
class WriteHeaderTest : public HeaderTest {
 protected:
  void SetUp() override {
    HeaderTest::SetUp();
    std::memcpy(keysha, sha.data(), sizeof keysha);
    paeskey = runKey.data();
    record = pattern(kKdbKeyItemSize, 0x33);
    file = std::fopen("key.kdb", "wb+");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, kKdbHeaderSize, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(record.data(), 1, record.size(), file), record.size());
  }
  void TearDown() override {
    if (file != nullptr) std::fclose(file);
    paeskey = nullptr;
  }
  test::ScopedTempDir dir;
  std::vector<uint8_t> record;
  std::FILE* file = nullptr;
};

TEST_F(WriteHeaderTest, WritesHeaderInFrontOfRecordAndPrintsItsLines) {
  const std::time_t before = std::time(nullptr);
  test::CaptureFd out(1);
  const int32_t end = qxsWriteHeader(file);
  const std::string printed = out.finish();
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(end, static_cast<int32_t>(kKdbHeaderSize));
  std::fclose(file);
  file = nullptr;

  const std::string bytes = test::readFile("key.kdb");
  ASSERT_EQ(bytes.size(), kKeyFileSize);
  EXPECT_EQ(bytes.substr(kKdbHeaderSize), std::string(record.begin(), record.end()));

  KdbHeader written;
  std::memcpy(&written, bytes.data(), sizeof written);
  std::tm stamp{};
  stamp.tm_sec = written.second & 0x7F;
  stamp.tm_min = written.minute;
  stamp.tm_hour = written.hour;
  stamp.tm_mday = written.day;
  stamp.tm_mon = written.month - 1;
  stamp.tm_year = loadLe16(written.year) - 1900;
  stamp.tm_isdst = -1;
  EXPECT_NE(written.second & 0x80, 0);
  std::tm normalised = stamp;
  const std::time_t when = std::mktime(&normalised);
  EXPECT_LE(before, when + 1);  // one second of slack for a DST-ambiguous mktime
  EXPECT_GE(after + 1, when);

  // Apart from the time, the file holds exactly what fillKdbHeader builds.
  const KdbHeader expected = build(stamp);
  EXPECT_EQ(std::memcmp(&written, &expected, sizeof written), 0);

  char crcLine[32];
  std::snprintf(crcLine, sizeof crcLine, "CRC: %x \n", loadLe32(written.headerCrc));
  EXPECT_EQ(printed, std::string("keyItemSize: 908c\nHead size: 12576, withoutcrc size:12572 \n") + crcLine);
}

TEST_F(WriteHeaderTest, NoRunKeyWritesNothing) {
  paeskey = nullptr;
  test::CaptureFd out(1);
  EXPECT_EQ(qxsWriteHeader(file), -1);
  EXPECT_EQ(out.finish(), "");
  std::fclose(file);
  file = nullptr;
  EXPECT_EQ(test::readFile("key.kdb").substr(0, kKdbHeaderSize), std::string(kKdbHeaderSize, '\0'));
}

}  // namespace
}  // namespace qx
