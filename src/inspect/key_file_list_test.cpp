#include "inspect/key_file_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

/// Every entry the list gives, as "path" or "path: problem".
std::vector<std::string> walk(std::vector<std::string> args) {
  KeyFileList list(std::move(args));
  std::vector<std::string> seen;
  KeyFileEntry entry;
  while (list.next(&entry)) seen.push_back(entry.problem.empty() ? entry.path : entry.path + ": " + entry.problem);
  return seen;
}

TEST(KeyFileList, DirectoriesGiveTheirKeyFilesInByteOrder) {
  test::ScopedTempDir dir;
  std::filesystem::create_directories("out/sub.kdb");
  std::filesystem::create_directory("empty");
  for (const char* name : {"b.kdb", "A.kdb", "\xff.kdb", "a.kdb", "a.kdb.Xy12z", ".a.kdb.Xy12z", ".kdb", ".x.kdb",
                           "x.KDB", "kdb", "notes"}) {
    test::writeFile(std::string("out/") + name, "");
  }
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(listKeyFiles("out", &names, &error)) << error;
  // A directory named like a key file is listed: reading it is refused later.
  // Hidden names are key files too (an identifier may start with a dot); the
  // packer's temporary names are not.
  EXPECT_EQ(names, (std::vector<std::string>{".kdb", ".x.kdb", "A.kdb", "a.kdb", "b.kdb", "sub.kdb", "\xff.kdb"}));
  EXPECT_FALSE(listKeyFiles("missing", &names, &error));
  EXPECT_EQ(error, "No such file or directory");

  EXPECT_EQ(walk({"out/", "x.kdb", "empty", "missing", "out/b.kdb"}),
            (std::vector<std::string>{"out/.kdb", "out/.x.kdb", "out/A.kdb", "out/a.kdb", "out/b.kdb", "out/sub.kdb",
                                      "out/\xff.kdb", "x.kdb", "empty: no key file in empty", "missing",
                                      "out/b.kdb"}));
  EXPECT_EQ(walk({"out/sub.kdb", "./out"}),
            (std::vector<std::string>{"out/sub.kdb: no key file in out/sub.kdb", "./out/.kdb", "./out/.x.kdb",
                                      "./out/A.kdb", "./out/a.kdb", "./out/b.kdb", "./out/sub.kdb",
                                      "./out/\xff.kdb"}));
  EXPECT_TRUE(walk({}).empty());
}

}  // namespace
}  // namespace qx
