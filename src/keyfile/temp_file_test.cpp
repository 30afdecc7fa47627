#include "keyfile/temp_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_file_testutil.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> tempNamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (isTempKeyFileName(e.path().filename().string())) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(TempFileName, Shape) {
  EXPECT_TRUE(isTempKeyFileName(".qx-example-0001.kdb.zAiFmq"));
  EXPECT_TRUE(isTempKeyFileName("..kdb.ABCDEF"));  // a keybox without identifier, from older runs
  EXPECT_TRUE(isTempKeyFileName(".a.b.kdb.000000"));
  EXPECT_FALSE(isTempKeyFileName("qx-example-0001.kdb"));
  EXPECT_FALSE(isTempKeyFileName(".qx.kdb"));
  EXPECT_FALSE(isTempKeyFileName("x.qx.kdb.zAiFmq"));    // no leading dot
  EXPECT_FALSE(isTempKeyFileName(".qx.kdb.zAiFm"));      // five characters
  EXPECT_FALSE(isTempKeyFileName(".qx.kdb.zAiFmqq"));    // seven (".kdb." not before the last six)
  EXPECT_FALSE(isTempKeyFileName(".qx.kdb.zA-Fmq"));
  EXPECT_FALSE(isTempKeyFileName(".qx.kdx.zAiFmq"));
  EXPECT_FALSE(isTempKeyFileName(".kdb.zAiFmq"));        // the identifier's dot is missing
}

TEST(TempFile, CreatesAPrivateFileUnderANewRegisteredName) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(4);
  test::MadeTempFile first, second;
  int err = 0;
  ASSERT_TRUE(test::makeTempFile(&registry, "out", "dev-1", &first, &err)) << err;
  ASSERT_TRUE(test::makeTempFile(&registry, "out", "dev-1", &second, &err)) << err;
  EXPECT_NE(first.file.path, second.file.path);
  EXPECT_EQ(first.file.path.rfind("out/.dev-1.kdb.", 0), 0u) << first.file.path;
  EXPECT_TRUE(isTempKeyFileName(fs::path(first.file.path).filename().string()));
  EXPECT_STREQ(registry.name(first.file.slot), first.file.path.c_str());
  EXPECT_EQ(registry.slotsInUse(), 2u);
  struct stat st;
  ASSERT_EQ(fstat(first.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  close(first.fd);
  close(second.fd);
  registry.release(first.file.slot);
  EXPECT_EQ(registry.slotsInUse(), 1u);

  // Without a registry the file is the same, only unregistered.
  test::MadeTempFile plain;
  ASSERT_TRUE(test::makeTempFile(nullptr, "out", "dev-2", &plain, &err));
  EXPECT_EQ(plain.file.slot, -1);
  close(plain.fd);
}

TEST(TempFile, FailuresLeaveNoFileAndNoSlot) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(1);
  test::MadeTempFile file;
  int err = 0;
  EXPECT_FALSE(test::makeTempFile(&registry, "missing", "dev-1", &file, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(registry.slotsInUse(), 0u);
  EXPECT_FALSE(test::makeTempFile(&registry, "out", std::string(600, 'a'), &file, &err));
  EXPECT_EQ(err, ENAMETOOLONG);

  test::MadeTempFile held;
  ASSERT_TRUE(test::makeTempFile(&registry, "out", "dev-1", &held, &err));
  EXPECT_FALSE(test::makeTempFile(&registry, "out", "dev-2", &file, &err));
  EXPECT_EQ(err, EMFILE);  // the one slot is in use
  EXPECT_EQ(tempNamesIn("out").size(), 1u);
  close(held.fd);
}

// The probe makes and names one anonymous file, and leaves neither the file
// nor its name nor a slot behind; a directory that cannot hold one says no.
TEST(AnonymousTempFiles, ProbeLeavesNothingBehind) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(1);
  AnonymousTempFiles anonymous;
  const test::DirFd out("out");
  ASSERT_TRUE(anonymous.usable(realFileSystem(), out, &registry));
  EXPECT_TRUE(fs::is_empty("out"));
  EXPECT_EQ(registry.slotsInUse(), 0u);
  EXPECT_TRUE(anonymous.usable(realFileSystem(), -1, &registry));  // the first answer stands

  AnonymousTempFiles nowhere;
  EXPECT_FALSE(nowhere.usable(realFileSystem(), -1, &registry));

  // Told not to link by the descriptor, as where the kernel refuses it: the
  // files are linked through /proc/self/fd all the same.
  AnonymousTempFiles throughProc(false);
  ASSERT_TRUE(throughProc.usable(realFileSystem(), out, &registry));
  EXPECT_FALSE(throughProc.linksByDescriptor());
  EXPECT_TRUE(fs::is_empty("out"));
  EXPECT_EQ(registry.slotsInUse(), 0u);
}

// Where the kernel lets the opener link an anonymous file by its descriptor,
// the run does so: a named file, the file's own bytes, and never over a name
// that is taken.
TEST(AnonymousTempFiles, LinksByTheDescriptorWhereTheKernelAllows) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(1);
  AnonymousTempFiles anonymous;
  ASSERT_TRUE(anonymous.usable(realFileSystem(), test::DirFd("out"), &registry));
  if (!anonymous.linksByDescriptor())
    GTEST_SKIP() << "this kernel links anonymous files by descriptor only with CAP_DAC_READ_SEARCH";
  int err = 0;
  const int fd = createAnonymousKeyFile("out", &err);
  ASSERT_GE(fd, 0) << err;
  ASSERT_EQ(write(fd, "bytes", 5), 5);
  test::writeFile("out/taken.kdb", "an older key file");
  EXPECT_EQ(linkAnonymousFile(fd, "out/taken.kdb", true), EEXIST);
  EXPECT_EQ(linkAnonymousFile(fd, "out/dev-1.kdb", true), 0);
  close(fd);
  EXPECT_EQ(test::readFile("out/dev-1.kdb"), "bytes");
  EXPECT_EQ(test::readFile("out/taken.kdb"), "an older key file");
}

// A file made ahead is made only where the writer has taken one, is a
// private anonymous file that links like one made on the spot, and is never
// handed out for another directory or for one removed since.
TEST(SpareAnonymousFile, MadeWhereTheWriterTakesThemAndDroppedWithItsDirectory) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  fs::create_directory("other");
  const test::DirFd out("out");
  auto other = std::make_unique<test::DirFd>("other");
  SpareAnonymousFile spare;
  spare.prepare();
  EXPECT_FALSE(spare.ready());  // the writer has taken none yet: no directory known
  EXPECT_EQ(spare.take(realFileSystem(), out), -1);
  spare.prepare();
  ASSERT_TRUE(spare.ready());
  EXPECT_TRUE(fs::is_empty("out"));  // no name until it is linked

  const int fd = spare.take(realFileSystem(), out);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(spare.ready());
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(write(fd, "bytes", 5), 5);
  ASSERT_EQ(linkAnonymousFile(fd, "out/dev-1.kdb"), 0);
  close(fd);
  EXPECT_EQ(test::readFile("out/dev-1.kdb"), "bytes");

  spare.prepare();
  ASSERT_TRUE(spare.ready());
  EXPECT_EQ(spare.take(realFileSystem(), *other), -1);  // made for out: dropped, and from now on made in other
  EXPECT_FALSE(spare.ready());
  spare.prepare();
  ASSERT_TRUE(spare.ready());
  fs::remove("other");
  EXPECT_EQ(spare.take(realFileSystem(), *other), -1);  // its directory is gone: the writer meets that itself
  spare.prepare();
  EXPECT_FALSE(spare.ready());
  fs::create_directory("other");  // made again, as the writer does, and taken from there
  other = std::make_unique<test::DirFd>("other");
  EXPECT_EQ(spare.take(realFileSystem(), *other), -1);
  spare.prepare();
  EXPECT_TRUE(spare.ready());
}

// An anonymous file takes a registered temporary name of the usual shape,
// and a link never replaces a name that is taken.
TEST(AnonymousTempFiles, LinksUnderATemporaryNameAndNeverReplaces) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(2);
  int err = 0;
  const int fd = createAnonymousKeyFile("out", &err);
  ASSERT_GE(fd, 0) << err;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  TemporaryKeyFile named;
  const test::DirFd out("out");
  ASSERT_EQ(linkTempKeyFile(realFileSystem(), &registry, out, "dev-1", fd, &named, &err), 0) << err;
  EXPECT_EQ(tempNamesIn("out"), std::vector<std::string>{fs::path(named.path).filename().string()});
  EXPECT_STREQ(registry.name(named.slot), named.path.c_str());
  EXPECT_TRUE(named.mayExist);

  test::writeFile("out/dev-1.kdb", "an older key file");
  EXPECT_EQ(linkAnonymousFile(fd, "out/dev-1.kdb"), EEXIST);
  EXPECT_EQ(test::readFile("out/dev-1.kdb"), "an older key file");
  EXPECT_EQ(linkAnonymousFile(fd, "out/dev-2.kdb"), 0);
  close(fd);
  unlinkat(out, named.path.c_str(), 0);
  forgetTempKeyFile(&named);
  EXPECT_EQ(registry.slotsInUse(), 0u);
}

TEST(TempFile, RemoveAllTakesTheLiveFilesAndLeavesRenamedOnes) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(8);
  test::MadeTempFile partial, complete, renamed;
  int err = 0;
  ASSERT_TRUE(test::makeTempFile(&registry, "out", "a", &partial, &err));
  ASSERT_TRUE(test::makeTempFile(&registry, "out", "b", &complete, &err));
  ASSERT_TRUE(test::makeTempFile(&registry, "out", "c", &renamed, &err));
  ASSERT_EQ(write(partial.fd, "half", 4), 4);
  ASSERT_EQ(rename(renamed.file.path.c_str(), "out/c.kdb"), 0);  // not yet released: its unlink finds nothing
  registry.removeAll();
  EXPECT_TRUE(tempNamesIn("out").empty());
  EXPECT_TRUE(test::fileExists("out/c.kdb"));
  EXPECT_EQ(registry.slotsInUse(), 0u);
  registry.release(partial.file.slot);  // a late release changes nothing
  registry.removeAll();            // nor a second call
  for (int fd : {partial.fd, complete.fd, renamed.fd}) close(fd);
}

TEST(TempFile, NoFileIsCreatedOnceRemoveAllHasRun) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  TempFileRegistry registry(2);
  registry.removeAll();
  test::MadeTempFile file;
  int err = 0;
  EXPECT_FALSE(test::makeTempFile(&registry, "out", "late", &file, &err));
  EXPECT_EQ(err, ECANCELED);
  EXPECT_EQ(registry.slotsInUse(), 0u);
  EXPECT_TRUE(fs::is_empty("out"));
}

// Once the end holds the registry, another thread's create waits for the
// process to end, and makes nothing; a failed step waits the same way.
TEST(TempFile, TheEndHoldsEveryOtherThread) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TempFileRegistry registry(2);
    test::MadeTempFile early;
    int err = 0;
    if (!test::makeTempFile(&registry, "out", "early", &early, &err)) _exit(2);
    registry.removeAllForTheEnd();
    std::atomic<int> returned{0};
    std::thread([&] {
      test::MadeTempFile late;
      int lateErr = 0;
      test::makeTempFile(&registry, "out", "late", &late, &lateErr);
      returned |= 1;
    }).detach();
    std::thread([&] {
      registry.holdIfEnding();
      returned |= 2;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _exit(10 + returned.load());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << "a thread went on: " << status;
  EXPECT_TRUE(fs::is_empty("out"));
}

// Threads keep making, filling and renaming key files while another thread
// ends the run: at the end every temporary file is gone and every key file
// under its final name is whole. Each round ends at another moment.
TEST(TempFile, RemoveAllWhileThreadsWrite) {
  constexpr size_t kFileBytes = 49580;
  constexpr int kThreads = 4;
  for (int round = 0; round < 20; ++round) {
    test::ScopedTempDir dir;
    fs::create_directory("out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TempFileRegistry registry(kThreads);
      const std::vector<char> record(kFileBytes, 'k');
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&registry, &record, t] {
          for (int n = 0;; ++n) {
            const std::string id = std::to_string(t) + "-" + std::to_string(n);
            test::MadeTempFile file;
            int err = 0;
            if (!test::makeTempFile(&registry, "out", id, &file, &err)) {
              std::fprintf(stderr, "create failed: %s\n", std::strerror(err));
              _exit(4);
            }
            const bool whole = write(file.fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
            close(file.fd);
            if (!whole || rename(file.file.path.c_str(), ("out/" + id + ".kdb").c_str()) != 0) {
              registry.holdIfEnding();  // the end took the file
              _exit(5);
            }
            registry.release(file.file.slot);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
      registry.removeAllForTheEnd();
      _exit(0);  // the writers end with the process, waiting for the registry
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(tempNamesIn("out"), std::vector<std::string>()) << "round " << round;
    for (const auto& e : fs::directory_iterator("out")) {
      if (e.path().extension() == ".kdb") {
        EXPECT_EQ(fs::file_size(e.path()), kFileBytes) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace qx
