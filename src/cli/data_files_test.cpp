#include "cli/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "testutil.h"

namespace qx {
namespace {

TEST(DataFilesTest, OnlyRegularFilesAreOpenedUnlessStreamsAreTaken) {
  const test::ScopedTempDir dir;
  ASSERT_EQ(mkdir("dir", 0700), 0);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);  // opening must not wait for a writer
  test::writeFile("plain.xml", "x");
  struct Row {
    const char* path;
    std::string reason;
  };
  for (const Row& row : {Row{"dir", std::strerror(EISDIR)}, Row{"fifo", "not a regular file"},
                         Row{"/dev/null", "not a regular file"}, Row{"nothing", std::strerror(ENOENT)}}) {
    std::string error;
    EXPECT_EQ(openDataFile(row.path, &error), nullptr) << row.path;
    EXPECT_EQ(error, row.reason) << row.path;
  }
  std::string error;
  std::FILE* file = openDataFile("plain.xml", &error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fgetc(file), 'x');
  std::fclose(file);

  // Data files proper: a character device is a stream too (a FIFO as well,
  // which waits for its writer: the end-to-end tests give it one); a socket
  // or a directory never.
  test::bindUnixSocket("socket");
  for (const Row& row : {Row{"dir", std::strerror(EISDIR)}, Row{"socket", "not a regular file"},
                         Row{"nothing", std::strerror(ENOENT)}}) {
    bool stream = true;
    EXPECT_EQ(openDataFile(row.path, &error, &stream), nullptr) << row.path;
    EXPECT_EQ(error, row.reason) << row.path;
  }
  for (const auto& [path, isStream] : {std::pair{"plain.xml", false}, std::pair{"/dev/null", true}}) {
    bool stream = !isStream;
    file = openDataFile(path, &error, &stream);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(stream, isStream) << path;
    std::fclose(file);
  }
}

}  // namespace
}  // namespace qx
