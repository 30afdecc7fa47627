// The packer where another local user can write: each row is what that user
// plants or does around the output directory, with all that the run must
// print on standard error, its exit status and where its key files must be.
// Every row leaves every file outside the output directory as it was, and
// ends within seconds.
//
// Two users take part: the runner and the other user. Run as root, each row
// runs twice, with root as the runner and with an ordinary one; the rows
// that need a second user skip without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

constexpr unsigned kGuardSeconds = 20;  // a run that hangs is killed, and fails its row

std::string summary(int written, bool dryRun = false) {
  return "qxpacker: " + std::to_string(written) + (dryRun ? " key files would be written" : " key files written") +
         ", 0 keyboxes skipped, 0 data files with errors\n";
}

std::string dataFile(const std::vector<std::string>& ids) {
  std::vector<std::string> keyboxes;
  for (const std::string& id : ids) keyboxes.push_back(test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()));
  return test::dataFileXml(static_cast<int>(ids.size()), keyboxes);
}

/// Who runs the packer and who plants things for it.
struct Users {
  std::string name;
  std::optional<test::UnprivilegedUser> runner;  // none: this process's own user
  std::optional<test::UnprivilegedUser> other;   // none: no second user to be had
};

/// The scene of one row: top/ holds the runner's working directory work/
/// (with the data files) and victim/, the runner's own files that the other
/// user would have the run overwrite or remove.
class Scene {
 public:
  explicit Scene(const Users& users) : users_(users) {
    top_ = scratch_.path();
    if (chmod(top_.c_str(), 0755) != 0) throw std::runtime_error("cannot open the scene to its users");
    fs::create_directory(work());
    fs::create_directory(victim());
    test::writeFile(victim() + "/qx-example-0001.kdb", "the runner's own key file");
    test::writeFile(victim() + "/.notes.kdb.ABCDEF", "the runner's notes");
    test::writeFile(work() + "/a.xml", dataFile({"dev-1", "dev-2"}));
    test::writeFile(work() + "/b.xml", dataFile({"dev-3"}));
  }

  const std::string& top() const { return top_; }
  std::string work() const { return top_ + "/work"; }
  std::string victim() const { return top_ + "/victim"; }
  const Users& users() const { return users_; }

  /// Hands the scene to the runner, before anything is planted.
  void giveToRunner() {
    if (users_.runner) test::giveTree(top_, *users_.runner);
  }
  uid_t runnerUid() const { return users_.runner ? users_.runner->uid : geteuid(); }

  /// The directory work/name, the runner's, of this mode.
  void dir(const std::string& name, mode_t mode = 0755) const {
    const std::string at = work() + "/" + name;
    fs::create_directory(at);
    handOver(at);
    if (chmod(at.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + at);
  }
  /// A FIFO at work/name that the runner reads.
  void fifo(const std::string& name) const {
    const std::string at = work() + "/" + name;
    if (mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + at);
    handOver(at);
  }

  /// A symbolic link at work/name to target, owned by uid.
  void link(const std::string& target, const std::string& name, uid_t uid) const {
    const std::string at = work() + "/" + name;
    fs::create_symlink(target, at);
    if (lchown(at.c_str(), uid, static_cast<gid_t>(-1)) != 0) throw std::runtime_error("cannot hand over " + at);
  }

  /// Every entry below top except those below the given paths (relative to
  /// top): its kind, mode, owner and content or target.
  std::map<std::string, std::string> snapshot(const std::set<std::string>& except) const {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(top_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(top_).string();
      bool skipped = false;
      for (const std::string& e : except) {
        if (rel == e || rel.rfind(e + "/", 0) == 0) skipped = true;
      }
      if (skipped) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      struct stat st;
      if (lstat(it->path().c_str(), &st) != 0) continue;
      std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
      if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
      // The content by its digest: a key file's bytes have no place in a message.
      if (S_ISREG(st.st_mode)) what += std::to_string(std::hash<std::string>{}(test::readFile(it->path().string())));
      seen[rel] = what;
    }
    return seen;
  }

 private:
  void handOver(const std::string& at) const {
    if (users_.runner && chown(at.c_str(), users_.runner->uid, users_.runner->gid) != 0)
      throw std::runtime_error("cannot hand over " + at);
  }

  Users users_;
  test::ScopedTempDir scratch_{false};
  std::string top_;
};

/// The packer started in work/ as the runner, standard error in a file.
class PackerRun {
 public:
  PackerRun(const Scene& scene, const std::vector<std::string>& args) {
    errPath_ = logs_.path() + "/err";
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0) throw std::runtime_error("cannot make the standard error file");
    test::ChildSpec how;
    how.argv = {test::packerPath(), "-q"};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.cwd = scene.work();
    how.err = err;
    how.asUser = scene.users().runner;
    how.guardSeconds = kGuardSeconds;
    pid_ = test::startChild(how);
    close(err);
  }
  ~PackerRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  PackerRun(const PackerRun&) = delete;
  PackerRun& operator=(const PackerRun&) = delete;

  test::ProcessResult finish() {
    test::ProcessResult result;
    result.status = test::waitChild(pid_);
    pid_ = -1;
    result.err = test::readFile(errPath_);
    return result;
  }

 private:
  test::ScopedTempDir logs_{false};
  std::string errPath_;
  pid_t pid_ = -1;
};

/// Names in dir (none when it is missing).
Names namesIn(const std::string& dir) {
  Names names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

/// Waits (a few seconds at most) until path exists.
bool appears(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// A process of the other user's (or, without one, of this process's user)
/// that holds dir locked exclusively for as long as this value lives.
class HeldLock {
 public:
  HeldLock(const std::string& dir, const std::optional<test::UnprivilegedUser>& as) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(ready[0]);
      if (as && !test::dropPrivileges(*as)) _exit(126);
      const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "l", 1) != 1) _exit(1);
      alarm(kGuardSeconds);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~HeldLock() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

struct Row {
  std::string name{};
  bool needsOther = false;  // a second user: skipped without root
  /// What is there before the run: the runner's own setup and what the
  /// other user plants, once the scene is the runner's.
  std::function<void(Scene&)> plant{};
  std::vector<std::string> args{};
  int status = 0;
  std::string err{};  // all of standard error
  std::string outDir{};  // relative to the scene's top: where the key files must be; "" for none
  Names keyFiles{};    // what must be there afterwards
  /// Paths (relative to the top) beside outDir that the row itself changes.
  std::set<std::string> alsoChanged{};
  /// Instead of a plain run: the run, with what happens while it goes.
  std::function<test::ProcessResult(Scene&)> run{};
};

const Names kAll = {"dev-1.kdb", "dev-2.kdb"};

std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({.name = "OutIsAnotherUsersLink",
               .needsOther = true,
               .plant = [](Scene& s) { s.link("../victim", "out", s.users().other->uid); },
               .args = {"a.xml"},
               .status = 1,
               .err = "qxpacker: out is a link owned by another user\n" + summary(0)});
  r.push_back({.name = "CheckPredictsTheRefusal",
               .needsOther = true,
               .plant = [](Scene& s) { s.link("../victim", "out", s.users().other->uid); },
               .args = {"--check", "a.xml"},
               .status = 1,
               .err = "qxpacker: out is a link owned by another user\n" + summary(0, true)});
  r.push_back({.name = "ALinkOfAnotherUsersAlongTheWay",
               .needsOther = true,
               .plant = [](Scene& s) { s.link("../victim", "shared", s.users().other->uid); },
               .args = {"--out-dir", "shared/batch", "a.xml"},
               .status = 1,
               .err = "qxpacker: shared is a link owned by another user\n" + summary(0)});
  // The runner's own link, and root's, lead where they lead.
  r.push_back({.name = "TheRunnersOwnLinkIsFollowed",
               .plant = [](Scene& s) {
                 s.dir("real");
                 s.link("real", "out", s.runnerUid());
               },
               .args = {"a.xml"},
               .err = summary(2),
               .outDir = "work/real",
               .keyFiles = kAll});
  r.push_back({.name = "RootsLinkIsFollowed",
               .needsOther = true,  // root's link takes root to make
               .plant = [](Scene& s) {
                 s.dir("real");
                 s.link("real", "out", 0);
               },
               .args = {"a.xml"},
               .err = summary(2),
               .outDir = "work/real",
               .keyFiles = kAll});
  // Between the key files of the first data file and those of the second
  // (read from a FIFO that the test feeds), out is renamed and a link to
  // victim put in its place: every key file goes into the directory opened.
  r.push_back({.name = "SwappedBetweenTwoWrites",
               .plant = [](Scene& s) {
                 s.dir("out");
                 s.fifo("feed");
               },
               .err = summary(3),
               .outDir = "work/out.real",
               .keyFiles = {"dev-1.kdb", "dev-2.kdb", "dev-3.kdb"},
               .alsoChanged = {"work/out"},
               .run = [](Scene& s) {
                 PackerRun packer(s, {"a.xml", "feed"});
                 // The packer opens it before out, and reads its head (its
                 // first 512 bytes, for the declared count) before it packs
                 // a.xml; the rest of the keybox waits for the swap.
                 const int feed = open((s.work() + "/feed").c_str(), O_WRONLY | O_CLOEXEC);
                 const std::string second = test::readFile(s.work() + "/b.xml");
                 const size_t head = 1024;
                 const auto feedPart = [feed](std::string_view part) {
                   return feed >= 0 && write(feed, part.data(), part.size()) == static_cast<ssize_t>(part.size());
                 };
                 bool fed = feedPart(std::string_view(second).substr(0, head));
                 const bool first = appears(s.work() + "/out/dev-2.kdb");
                 fs::rename(s.work() + "/out", s.work() + "/out.real");
                 s.link("../victim", "out", s.runnerUid());
                 fed = feedPart(std::string_view(second).substr(head)) && fed;
                 if (feed >= 0) close(feed);
                 test::ProcessResult result = packer.finish();
                 if (!first || !fed) result.err += "the test could not swap out between the data files\n";
                 return result;
               }});
  // Another user's lock on out holds no run: one line, and the run goes on
  // without its clean-up (the killed run's temporary file stays).
  r.push_back({.name = "AnotherUsersLockOnOut",
               .plant = [](Scene& s) {
                 s.dir("out");
                 test::writeFile(s.work() + "/out/.old.kdb.ABCDEF", "a killed run's");
               },
               .err = "qxpacker: out is locked by another process; the run goes on without its clean-up\n" +
                            summary(2),
               .outDir = "work/out",
               .keyFiles = {"dev-1.kdb", "dev-2.kdb", ".old.kdb.ABCDEF"},
               .run = [](Scene& s) {
                 const HeldLock lock(s.work() + "/out", s.users().other);
                 if (!lock.locked()) return test::ProcessResult{-1, "", "the lock could not be taken"};
                 PackerRun packer(s, {"a.xml"});
                 return packer.finish();
               }});
  const std::string writable = "Warning: out is writable by other users; its key files can be removed or replaced after the run\n";
  for (const mode_t mode : {0777, 0775, 0757}) {
    char name[32];
    std::snprintf(name, sizeof name, "WritableByOthers%04o", static_cast<unsigned>(mode));
    r.push_back({.name = name,
                 .plant = [mode](Scene& s) { s.dir("out", mode); },
                 .args = {"a.xml"},
                 .err = writable + summary(2),
                 .outDir = "work/out",
                 .keyFiles = kAll});
  }
  r.push_back({.name = "WritableByOthersRefusedWithStrict",
               .plant = [](Scene& s) { s.dir("out", 0777); },
               .args = {"--strict", "a.xml"},
               .status = 1,
               .err = "qxpacker: out is writable by other users; --strict writes no key files there\n" +
                            summary(0),
               .outDir = "work/out"});
  r.push_back({.name = "StickyIsNoWarning",
               .plant = [](Scene& s) { s.dir("out", 01777); },
               .args = {"--strict", "a.xml"},
               .err = summary(2),
               .outDir = "work/out",
               .keyFiles = kAll});
  r.push_back({.name = "OwnedByAnotherUser",
               .needsOther = true,
               .plant = [](Scene& s) {
                 const std::string out = s.work() + "/out";
                 s.dir("out");
                 if (chown(out.c_str(), s.users().other->uid, s.users().other->gid) != 0 || chmod(out.c_str(), 0777) != 0)
                   throw std::runtime_error("cannot hand out over");
               },
               .args = {"a.xml"},
               .err = writable + summary(2),
               .outDir = "work/out",
               .keyFiles = kAll});
  return r;
}

std::vector<Users> userSets() {
  std::vector<Users> sets;
  std::string missing;
  const auto nobody = test::unprivilegedUser(&missing);
  if (geteuid() != 0 || !nobody) {
    sets.push_back({"Self", std::nullopt, std::nullopt});
    return sets;
  }
  // A second ordinary user needs no name: root hands it files by number.
  const test::UnprivilegedUser second{nobody->uid - 1, nobody->gid};
  sets.push_back({"RootRuns", std::nullopt, nobody});
  sets.push_back({"UserRuns", nobody, second});
  return sets;
}

class SharedDirTest : public ::testing::TestWithParam<std::tuple<Row, Users>> {};

TEST_P(SharedDirTest, NothingOutsideTheOutputDirectoryChanges) {
  const auto& [row, users] = GetParam();
  if (row.needsOther && !users.other) GTEST_SKIP() << "another user's files take root to make";
  Scene scene(users);
  scene.giveToRunner();
  if (row.plant) row.plant(scene);
  std::set<std::string> except = row.alsoChanged;
  if (!row.outDir.empty()) except.insert(row.outDir);
  const auto before = scene.snapshot(except);

  const test::ProcessResult result = row.run ? row.run(scene) : PackerRun(scene, row.args).finish();
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.status, row.status) << result.err;
  EXPECT_EQ(scene.snapshot(except), before);
  if (!row.outDir.empty()) {
    EXPECT_EQ(namesIn(scene.top() + "/" + row.outDir), row.keyFiles);
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, SharedDirTest, ::testing::Combine(::testing::ValuesIn(rows()),
                                                                     ::testing::ValuesIn(userSets())),
                         [](const ::testing::TestParamInfo<std::tuple<Row, Users>>& param) {
                           return std::get<0>(param.param).name + "_" + std::get<1>(param.param).name;
                         });

}  // namespace
}  // namespace qx
