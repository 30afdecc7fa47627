#include "inspect/file_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

/// What the checks say of a file of this mode and owner, as "check: message" lines.
std::string verdict(mode_t mode, uid_t owner, const OwnerRule& rule) {
  struct stat st {};
  st.st_mode = S_IFREG | mode;
  st.st_uid = owner;
  std::string text;
  for (const InspectFailure& f : checkFileAccess(st, rule)) text += f.check + ": " + f.message + "\n";
  return text;
}

TEST(FileAccess, AnyoneButTheOwnerMayNeitherReadNorWrite) {
  const OwnerRule any;
  struct Row {
    mode_t mode;
    std::string expected;
  } rows[] = {
      {0600, ""},
      {0400, ""},
      {0700, ""},  // its owner's alone, however odd
      {0601, ""},  // executable by others: nothing to read or write
      {0640, "file.mode: mode 0640, readable by others\n"},
      {0644, "file.mode: mode 0644, readable by others\n"},
      {0620, "file.mode: mode 0620, writable by others\n"},
      {0602, "file.mode: mode 0602, writable by others\n"},
      {0666, "file.mode: mode 0666, readable and writable by others\n"},
      {04604, "file.mode: mode 4604, readable by others\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(verdict(row.mode, 0, any), row.expected) << std::oct << row.mode;
}

TEST(FileAccess, TheOwnerIsTheRulesWhenItHasOne) {
  OwnerRule rule;
  std::string error;
  ASSERT_TRUE(ownerRuleFor("0", &rule, &error)) << error;
  EXPECT_EQ(verdict(0600, 0, rule), "");
  EXPECT_EQ(verdict(0600, 4242, rule), "file.owner: owned by uid 4242, not by root (uid 0)\n");
  EXPECT_EQ(verdict(0644, 4242, rule),
            "file.mode: mode 0644, readable by others\nfile.owner: owned by uid 4242, not by root (uid 0)\n");
  ASSERT_TRUE(ownerRuleFor("root", &rule, &error)) << error;
  EXPECT_EQ(rule.uid, 0u);
  ASSERT_TRUE(ownerRuleFor("4242", &rule, &error));  // a number needs no name
  EXPECT_EQ(verdict(0600, 0, rule), "file.owner: owned by uid 0, not by uid 4242\n");
  for (const char* bad : {"", "no-such-user-here", "12x", "-1", "99999999999999999999"}) {
    EXPECT_FALSE(ownerRuleFor(bad, &rule, &error)) << bad;
  }
  EXPECT_EQ(error, "no user 99999999999999999999");

  // Without --owner: the user inspecting, unless root.
  const OwnerRule self = inspectingUser();
  EXPECT_EQ(self.check, geteuid() != 0);
  EXPECT_EQ(verdict(0600, geteuid(), self), "");
}

test::ProcessResult inspect(std::vector<std::string> args) {
  args.insert(args.begin(), QX_INSPECT_PATH);
  return test::runProcess(args);
}

// End to end: a key file the packer wrote passes; made readable by others,
// or (as root) handed to another user, it fails, whatever it holds.
TEST(FileAccess, TheCommandFailsAKeyFileOthersCanRead) {
  test::ScopedTempDir dir;
  test::writeFile("a.xml", test::dataFileXml(1, {test::keyboxXml("dev-1", test::rsaTestKey(), test::ecTestKey())}));
  const test::ProcessResult packed = test::runProcess({test::packerPath(), "-q", "a.xml"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(inspect({"--quiet", "out/dev-1.kdb"}).out, "out/dev-1.kdb: ok\n");

  ASSERT_EQ(chmod("out/dev-1.kdb", 0644), 0);
  test::ProcessResult r = inspect({"--quiet", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "out/dev-1.kdb: FAILED: file.mode: mode 0644, readable by others\n");
  ASSERT_EQ(chmod("out/dev-1.kdb", 0600), 0);

  r = inspect({"--owner", "no-such-user-here", "out"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qxinspect: no user no-such-user-here\n");
  if (geteuid() != 0) GTEST_SKIP() << "handing a key file to another user takes root";
  std::string missing;
  const auto other = test::unprivilegedUser(&missing);
  ASSERT_TRUE(other) << missing;
  ASSERT_EQ(chown("out/dev-1.kdb", other->uid, other->gid), 0);
  EXPECT_EQ(inspect({"--quiet", "out"}).status, 0);  // root, without --owner: anyone's
  r = inspect({"--quiet", "--owner=root", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "out/dev-1.kdb: FAILED: file.owner: owned by uid " + std::to_string(other->uid) +
                       ", not by root (uid 0)\n");
}

}  // namespace
}  // namespace qx
