// What the key file writer's tests share: a working directory of their own,
// a run's key file settings, a record with a recognisable pattern, and the
// looks at what they leave.
#ifndef QX_KEYFILE_WRITER_TEST_SUPPORT_H_
#define QX_KEYFILE_WRITER_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "keyfile/check_file_system.h"
#include "keyfile/header.h"
#include "keyfile/writer.h"
#include "support/endian.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

inline std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

inline mode_t permissions(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

inline std::string headerLines(const std::string& file) {
  const std::string bytes = test::readFile(file);
  char crcLine[32];
  std::snprintf(crcLine, sizeof crcLine, "CRC: %x \n",
                loadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + kKdbCrcCovered));
  return std::string("keyItemSize: 908c\nHead size: 12576, withoutcrc size:12572 \n") + crcLine;
}

/// All the text of a printout, in order, whatever its streams.
inline std::string allText(const Printout& p) {
  std::string text;
  for (size_t i = 0; i < p.pieceCount(); ++i) text += p.piece(i).text;
  return text;
}

/// A working directory of its own, a run's key file settings and a record
/// with a recognisable pattern.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < sizeof runKey; ++i) runKey[i] = static_cast<uint8_t>(0xC0 + i);
    settings.runKey = runKey;
    settings.dir = &outDir;
    settings.headerSize = static_cast<int32_t>(kKdbHeaderSize);
    settings.capacity = 100000;
    for (size_t i = 0; i < sizeof image->record; ++i) image->record[i] = static_cast<uint8_t>(i * 31 + 5);
    record.assign(image->record, image->record + sizeof image->record);
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
  }

  /// writeKeyFile, then placeKeyFile when it wrote the temporary file.
  int32_t write(const char* id) {
    if (writeKeyFile(image.get(), id, settings, &local, digest, &temp, &outcome) != 0) return -1;
    EXPECT_TRUE(outcome.complete);
    return placeKeyFile(&temp, outcome.path, &outcome.printout);
  }

  test::ScopedTempDir dir;
  uint8_t runKey[16];
  TempFileRegistry registry{4};
  AnonymousTempFiles anonymous;
  AnonymousTempFiles throughProc{false};  // as where the kernel refuses links by descriptor
  OutDir outDir{"out"};
  CheckFileSystem checkOnly{realFileSystem()};
  OutDir checkedDir{"out", checkOnly};  // --check's: nothing made
  KeyFileSettings settings;
  std::unique_ptr<KeyFileImage> image = std::make_unique<KeyFileImage>();
  std::vector<uint8_t> record;
  std::tm local{};
  RecordDigest digest;
  TemporaryKeyFile temp;
  KeyFileOutcome outcome;
};

/// The printout's text with the CRC line's value masked: two writes of one
/// record a second apart differ only there.
inline std::string withoutCrc(const Printout& p) {
  std::string text = allText(p);
  const size_t crc = text.find("CRC: ");
  if (crc != std::string::npos) text.replace(crc, text.find(' ', crc + 5) - crc, "CRC: *");
  return text;
}

/// The failure line of out/ABC123.kdb for err.
inline std::string wrote(int err) { return "out/ABC123.kdb cannot be wrote. (" + std::to_string(err) + ") \n"; }

}  // namespace
}  // namespace qx

#endif  // QX_KEYFILE_WRITER_TEST_SUPPORT_H_
