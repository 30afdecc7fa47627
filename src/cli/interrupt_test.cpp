#include "cli/interrupt.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

/// Starts a thread that makes out/.<id>.kdb.AAAAAA through the registry,
/// the make resting for a moment before and after its system call, and
/// returns once the make has reached the rest given (true: after the file
/// exists, false: the name registered, the file not yet made). The thread
/// then stays, as a worker in the middle of a run does.
void makeOnAnotherThread(TempFileRegistry& r, const char* id, bool afterTheCall) {
  // 1: the name taken, 2: the file made; shared, as the thread outlives this.
  const auto reached = std::make_shared<std::atomic<int>>(0);
  std::thread([&r, reached, id] {
    std::string path = std::string("out/.") + id + ".kdb.AAAAAA";
    int slot = -1;
    int err = 0;
    r.add(
        [&] {
          *reached = 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          *reached = 2;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return fd;
        },
        AT_FDCWD, &path, &slot, &err);
    for (;;) pause();
  }).detach();
  while (reached->load() < (afterTheCall ? 2 : 1)) std::this_thread::yield();
}

TEST(Interrupt, TerminationSignalsLeaveNoTemporaryFile) {
  const struct {
    const char* moment;
    std::function<void(TempFileRegistry&)> steps;
    std::vector<std::string> keyFiles;  // what stays under final names
  } moments[] = {
      {"before any key file", [](TempFileRegistry&) {}, {}},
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
      // The registry's lock is not held across the system call: the end
      // finds the name taken before the file exists, and the file made
      // before its outcome is recorded.
      {"a name taken, its file not yet made", [](TempFileRegistry& r) { makeOnAnotherThread(r, "m", false); }, {}},
      {"a file made, not yet recorded", [](TempFileRegistry& r) { makeOnAnotherThread(r, "m", true); }, {}},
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

// A signal that comes while another thread creates a file waits for the
// create, and then removes the file: nothing is made after the clean-up.
TEST(Interrupt, ASignalDuringACreateRemovesTheFileMade) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    test::ScopedTempDir dir;
    fs::create_directory("out");
    ASSERT_EQ(mkfifo("gate", 0600), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      TempFileRegistry registry(2);
      installTerminationHandlers(&registry);
      std::thread([&registry, &ready] {
        std::string path = "out/.a.kdb.AAAAAA";
        int slot = -1;
        int err = 0;
        registry.add(
            [&] {
              if (write(ready[1], "r", 1) != 1) _exit(6);
              const int gate = open("gate", O_RDONLY);  // until the parent opens it
              if (gate < 0) _exit(7);
              close(gate);
              return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            },
            AT_FDCWD, &path, &slot, &err);
        for (;;) pause();
      }).detach();
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << strsignal(signal) << ": the end did not wait for the create";
    const int gate = open("gate", O_WRONLY);
    ASSERT_GE(gate, 0);
    close(gate);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": status " << status;
    EXPECT_EQ(leftIn("out").tempFiles, std::vector<std::string>()) << strsignal(signal);
  }
}

// Threads go on making, filling and renaming key files as the signal comes:
// it ends the process by the signal, no temporary file is left, and every
// key file under its own name is whole. Each round signals at another moment.
TEST(Interrupt, ASignalWhileThreadsWriteLeavesWholeKeyFiles) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 10; ++round) {
    test::ScopedTempDir dir;
    fs::create_directory("out");
    const int status = runUntilSignalled(
        [round](TempFileRegistry& r) {
          for (int t = 0; t < kThreads; ++t) {
            std::thread([&r, t] {
              for (int n = 0;; ++n) {
                const std::string id = std::to_string(t) + "-" + std::to_string(n);
                const test::MadeTempFile file = makeTemp(r, id);
                writeBytes(file, kFileBytes);
                close(file.fd);
                if (rename(file.file.path.c_str(), ("out/" + id + ".kdb").c_str()) != 0) {
                  r.holdIfEnding();  // the end took the file
                  _exit(5);
                }
                r.release(file.file.slot);
              }
            }).detach();
          }
          std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
        },
        SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "round " << round << ": status " << status;
    const Left left = leftIn("out");
    EXPECT_EQ(left.tempFiles, std::vector<std::string>()) << "round " << round;
    for (const std::string& keyFile : left.keyFiles) {
      EXPECT_EQ(keyFile.substr(keyFile.find(' ') + 1), std::to_string(kFileBytes)) << "round " << round;
    }
  }
}

// Once the handling is removed, the signals have their default actions
// again, in the thread that installed it and in threads started after.
TEST(Interrupt, RemovedHandlingLeavesTheDefaultActions) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TempFileRegistry registry(1);
      installTerminationHandlers(&registry);
      removeTerminationHandlers();
      installTerminationHandlers(&registry);  // a second run in the same process
      removeTerminationHandlers();
      std::thread([signal] { raise(signal); }).join();
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": status " << status;
  }
}

// A signal the process was started with blocked is not taken: it stays
// pending, as it would without the handling.
TEST(Interrupt, ASignalBlockedAtStartStaysBlocked) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    TempFileRegistry registry(1);
    installTerminationHandlers(&registry);
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    removeTerminationHandlers();
    sigset_t pending;
    sigpending(&pending);
    _exit(sigismember(&pending, SIGTERM) == 1 ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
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
