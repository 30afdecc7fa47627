#include "cli/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_file_testutil.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 49580;

/// What a directory holds: the names of temporary key files, and the key
/// files with their sizes.
struct Left {
  std::vector<std::string> tempFiles;
  std::vector<std::string> keyFiles;  // "<name> <size>"
};

Left leftIn(const std::string& dir) {
  Left left;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (isTempKeyFileName(name)) left.tempFiles.push_back(name);
    if (e.path().extension() == ".kdb") left.keyFiles.push_back(name + " " + std::to_string(fs::file_size(e.path())));
  }
  return left;
}

/// Runs steps in a child that has the termination handlers installed, waits
/// until the child has done them (it then waits for a signal), sends signal
/// and returns the child's wait status.
int runUntilSignalled(const std::function<void(TempFileRegistry&)>& steps, int signal, int ignoredSignal = 0) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (ignoredSignal != 0) ::signal(ignoredSignal, SIG_IGN);  // as a shell starts a background job
    TempFileRegistry registry(8);
    installTerminationHandlers(&registry);
    steps(registry);
    if (write(ready[1], "r", 1) != 1) _exit(6);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool stepsDone = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (ignoredSignal != 0) {
    kill(child, ignoredSignal);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "an ignored signal ended the child";
  }
  kill(child, signal);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(stepsDone);
  return status;
}

test::MadeTempFile makeTemp(TempFileRegistry& registry, const std::string& id) {
  test::MadeTempFile file;
  int err = 0;
  if (!test::makeTempFile(&registry, "out", id, &file, &err)) _exit(7);
  return file;
}

void writeBytes(const test::MadeTempFile& file, size_t count) {
  const std::vector<char> bytes(count, 'k');
  if (write(file.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(8);
}

TEST(Interrupt, TerminationSignalsLeaveNoTemporaryFile) {
  const struct {
    const char* moment;
    std::function<void(TempFileRegistry&)> steps;
    std::vector<std::string> keyFiles;  // what stays under final names
  } moments[] = {
      {"before any key file", [](TempFileRegistry&) {}, {}},
      {"a name claimed, no file yet",
       [](TempFileRegistry& r) {
         const int slot = r.claim();
         std::snprintf(r.nameBuffer(slot), TempFileRegistry::kNameBytes, "out/.a.kdb.AAAAAA");
       },
       {}},
      {"an empty temporary file", [](TempFileRegistry& r) { makeTemp(r, "a"); }, {}},
      {"half a key file", [](TempFileRegistry& r) { writeBytes(makeTemp(r, "a"), kFileBytes / 2); }, {}},
      {"a whole key file not yet renamed",
       [](TempFileRegistry& r) { writeBytes(makeTemp(r, "a"), kFileBytes); }, {}},
      {"renamed, not yet released",
       [](TempFileRegistry& r) {
         const test::MadeTempFile file = makeTemp(r, "a");
         writeBytes(file, kFileBytes);
         if (rename(file.file.path.c_str(), "out/a.kdb") != 0) _exit(9);
       },
       {"a.kdb 49580"}},
      {"one renamed and released, two more on their way",
       [](TempFileRegistry& r) {
         const test::MadeTempFile done = makeTemp(r, "a");
         writeBytes(done, kFileBytes);
         if (rename(done.file.path.c_str(), "out/a.kdb") != 0) _exit(9);
         r.release(done.file.slot);
         writeBytes(makeTemp(r, "b"), 100);
         makeTemp(r, "c");
       },
       {"a.kdb 49580"}},
      {"files of other threads",
       [](TempFileRegistry& r) {
         for (const char* id : {"t1", "t2", "t3"}) {
           std::thread([&r, id] {
             writeBytes(makeTemp(r, id), 1000);
             for (;;) pause();
           }).detach();
         }
         while (r.slotsInUse() < 3) std::this_thread::yield();
       },
       {}},
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& m : moments) {
      test::ScopedTempDir dir;
      fs::create_directory("out");
      const int status = runUntilSignalled(m.steps, signal);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
          << strsignal(signal) << ", " << m.moment << ": status " << status;
      const Left left = leftIn("out");
      EXPECT_EQ(left.tempFiles, std::vector<std::string>()) << strsignal(signal) << ", " << m.moment;
      EXPECT_EQ(left.keyFiles, m.keyFiles) << strsignal(signal) << ", " << m.moment;
    }
  }
}

TEST(Interrupt, ASignalIgnoredAtStartStaysIgnored) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  const int status = runUntilSignalled([](TempFileRegistry& r) { makeTemp(r, "a"); }, SIGTERM, SIGHUP);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(leftIn("out").tempFiles, std::vector<std::string>());
}

}  // namespace
}  // namespace qx
