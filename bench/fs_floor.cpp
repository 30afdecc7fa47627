// fs_floor: the file system's floor for key files, the rate no packer can
// beat on a given directory.
//
// Writes N files of one key file's size into one directory the way a key file
// goes out: mkstemp in that directory under the temporary name
// ".<name>.kdb.XXXXXX" (mode 0600), one write of every byte, close, rename to
// "<name>.kdb". T threads write at once, each taking the next file number, so
// that the files are placed in the order of their numbers give or take the
// threads in flight. No conversion, no hashing, no header: only the system
// calls.
//
//   fs_floor --files N --threads T --dir D [--anonymous [--by-descriptor]
//            [--ordered]] [--over]
//
// With --anonymous each file is written the way the packer writes key files
// where the file system allows: an anonymous file (O_TMPFILE) in D, one
// write, then linked to "<name>.kdb" through /proc/self/fd, and closed.
// With --by-descriptor too, the link is made by the descriptor itself
// (linkat with AT_EMPTY_PATH), as the packer does where the kernel allows.
// Where the kernel refuses a link by descriptor (older kernels allow it only
// with CAP_DAC_READ_SEARCH), the first refusal turns every later link to
// /proc/self/fd, as the packer does. Links go into D's descriptor by name.
// With --ordered too, the writing threads hand their files to one linking
// thread that links them in the order of their numbers, through a ring of
// 2 x T + 128 slots as the packer's (no lock: each slot's descriptor is
// handed on with one atomic store, the linker takes every file ready in
// order at once and frees their slots with one store, and sleeps or wakes
// only when it has nothing to link); the linker only links, and a file's
// descriptor is closed by the writer that next takes its slot, as the
// packer's committer leaves the close to its workers: the floor of a packer
// whose one committer places every key file in input order.
//
// With --over, D must hold the N files of an earlier run with the same --files
// (and nothing else), and every file replaces its namesake in one step, as a
// packer's second run over its own output does: named, as above (the rename
// replaces); anonymous, the file is linked beside its namesake under a
// temporary name and renamed over it, since a link never replaces a name.
// Either way the replaced file's blocks are freed within the rename.
//
// Prints the wall time, files per second and microseconds per file (the wall
// time divided by N), then one "summary <name> <value>" line per figure for
// bench/run. The files stay in D. Exit status 0 when every file was written
// and placed, 1 when one was not (with the failing call and its error on
// standard error; the temporary file is removed), 2 for a command-line error.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "keyfile/header.h"
#include "support/escape.h"
#include "support/option_reader.h"

namespace qx::bench {
namespace {

const char kUsage[] =
    "usage: fs_floor --files N --threads T --dir D [--anonymous [--by-descriptor] [--ordered]] [--over]\n"
    "Writes N files of one key file's size into directory D as the packer writes\n"
    "a key file (mkstemp in D, one write, close, rename to <name>.kdb), on T\n"
    "threads at once, and prints files per second and microseconds per file.\n"
    "  --files N    number of files, 1 to 10000000\n"
    "  --threads T  writing threads, 1 to 256\n"
    "  --dir D      the directory; made if missing, and it must be empty (but\n"
    "               with --over)\n"
    "  --anonymous  each file made with O_TMPFILE and linked to its name instead\n"
    "  --by-descriptor  anonymous files linked by their descriptors (AT_EMPTY_PATH)\n"
    "  --ordered    anonymous files linked by one thread, in the order of their numbers\n"
    "  --over       D holds the N files of an earlier run, and each is replaced\n"
    "               (anonymous: linked under a temporary name, renamed over)\n";

constexpr uint32_t kMaxFiles = 10000000;
constexpr uint32_t kMaxThreads = 256;

/// What one measurement is asked to do, from the command line.
struct FloorOptions {
  uint32_t files = 0;
  uint32_t threads = 0;
  std::string dir;
  bool anonymous = false;
  bool byDescriptor = false;
  bool ordered = false;
  bool over = false;
};

// Digits only, the whole text, within [min, max].
bool parseCount(std::string_view text, uint32_t min, uint32_t max, uint32_t* value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) return false;
  *value = n;
  return true;
}

enum FloorOption { kAnonymous, kOver, kByDescriptor, kOrdered, kFiles, kThreads, kDir };

constexpr OptionSpec kFloorOptions[] = {
    {nullptr, "--anonymous", kAnonymous, false}, {nullptr, "--over", kOver, false},
    {nullptr, "--by-descriptor", kByDescriptor, false}, {nullptr, "--ordered", kOrdered, false},
    {nullptr, "--files", kFiles, true},          {nullptr, "--threads", kThreads, true},
    {nullptr, "--dir", kDir, true},
};

bool parseFloorArgs(int argc, char** argv, FloorOptions* options, std::string* error) {
  bool haveFiles = false, haveThreads = false;
  for (const OptionStep& step : readOptions(argc, argv, {kFloorOptions, GluedValue::kDigits})) {
    if (step.kind != OptionStep::Kind::kOption) {
      *error = "unknown option " + escapeControlChars(step.name);
      return false;
    }
    if (step.id == kAnonymous || step.id == kOver || step.id == kByDescriptor || step.id == kOrdered) {
      (step.id == kAnonymous ? options->anonymous
       : step.id == kOver    ? options->over
       : step.id == kOrdered ? options->ordered
                             : options->byDescriptor) = true;
      continue;
    }
    if (step.value == nullptr) {
      *error = "option " + std::string(step.name) + " needs a value";
      return false;
    }
    if (step.id == kDir) {
      if (step.value[0] == '\0') {
        *error = "option --dir needs a directory";
        return false;
      }
      options->dir = step.value;
      continue;
    }
    const uint32_t max = step.id == kFiles ? kMaxFiles : kMaxThreads;
    if (!parseCount(step.value, 1, max, step.id == kFiles ? &options->files : &options->threads)) {
      *error = badValueMessage(step.name, "a whole number from 1 to " + std::to_string(max),
                               escapeControlChars(step.value));
      return false;
    }
    (step.id == kFiles ? haveFiles : haveThreads) = true;
  }
  if (!haveFiles || !haveThreads || options->dir.empty()) {
    *error = "options --files, --threads and --dir are required";
    return false;
  }
  if ((options->byDescriptor || options->ordered) && !options->anonymous) {
    *error = "options --by-descriptor and --ordered need --anonymous";
    return false;
  }
  return true;
}

std::string errorText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Names of the length and alphabet of a device identifier.
std::string fileName(uint32_t index) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(index) * 0x9E3779B97F4A7C15ull);
  return name;
}

// The floor of new names needs an empty directory: replacing an existing
// file costs more, so a directory with anything in it would measure
// something else.
bool prepareEmptyDir(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec) {
    *error = "cannot make " + dir + ": " + ec.message();
    return false;
  }
  const bool empty = std::filesystem::is_empty(dir, ec);
  if (ec) {
    *error = "cannot read " + dir + ": " + ec.message();
    return false;
  }
  if (!empty) {
    *error = dir + " is not empty";
    return false;
  }
  return true;
}

// The floor of replaced names needs every name there, and nothing else: a
// missing one would be a new name, measured at the cheaper rate unseen.
bool checkFullDir(const std::string& dir, uint32_t files, std::string* error) {
  std::error_code ec;
  uint64_t entries = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++entries;
  if (ec) {
    *error = "cannot read " + dir + ": " + ec.message();
    return false;
  }
  for (uint32_t i = 0; i < files; ++i) {
    const std::string path = dir + "/" + fileName(i) + ".kdb";
    if (!std::filesystem::is_regular_file(path, ec)) {
      *error = path + " is missing: --over needs the files of an earlier run with the same --files";
      return false;
    }
  }
  if (entries != files) {
    *error = dir + " holds " + std::to_string(entries) + " entries, not the " + std::to_string(files) +
             " files of an earlier run";
    return false;
  }
  return true;
}

/// --ordered: one file between its writer and the linker. fd is the written
/// file's descriptor once handed on (-1 before; kStopped once the run has
/// failed); retired, the descriptor of the file the slot held last, linked
/// and left for the slot's next writer to close.
struct OrderedSlot {
  static constexpr int kStopped = -2;
  std::atomic<int> fd{-1};
  int retired = -1;
  char name[24] = {};
};

/// What the writing threads share: the next file number to take and the
/// first failure, after which every thread stops.
struct FloorRun {
  std::string dir;
  int dirFd = -1;
  uint32_t files = 0;
  std::vector<uint8_t> content;
  bool anonymous = false;
  /// Links by descriptor: set by --by-descriptor, cleared by the first
  /// refusal, from which on links go through /proc/self/fd.
  std::atomic<bool> byDescriptor{false};
  bool over = false;
  std::atomic<uint32_t> next{0};
  // --ordered: the ring, and the files linked so far (published in
  // batches): file i may take its slot once i < linked + ringSize.
  bool ordered = false;
  std::unique_ptr<OrderedSlot[]> ring;
  uint32_t ringSize = 0;
  std::atomic<uint32_t> linked{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::string error;
};

/// Files the linker links before it tells the writers that their slots are
/// free, as the packer's committer wakes its reader.
constexpr uint32_t kLinkBatch = 32;

// One key file's system calls. On failure the temporary file is removed and
// the call that failed is named.
bool writeOne(const FloorRun& run, uint32_t index, std::string* error) {
  const std::string name = fileName(index);
  std::string temp = run.dir + "/." + name + ".kdb.XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "mkstemp " + temp + ": " + errorText(errno);
    return false;
  }
  const ssize_t wrote = write(fd, run.content.data(), run.content.size());
  if (wrote < 0 || static_cast<size_t>(wrote) != run.content.size()) {
    *error = "write " + temp + ": " +
             (wrote < 0 ? errorText(errno) : "wrote " + std::to_string(wrote) + " of " +
                                                 std::to_string(run.content.size()) + " bytes");
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  if (close(fd) != 0) {
    *error = "close " + temp + ": " + errorText(errno);
    unlink(temp.c_str());
    return false;
  }
  const std::string final = run.dir + "/" + name + ".kdb";
  if (std::rename(temp.c_str(), final.c_str()) != 0) {
    *error = "rename " + temp + " to " + final + ": " + errorText(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// An anonymous file written in full: its descriptor, or -1 with the error.
int writeAnonymous(const FloorRun& run, std::string* error) {
  const int fd = openat(run.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "open O_TMPFILE in " + run.dir + ": " + errorText(errno);
    return -1;
  }
  const ssize_t wrote = write(fd, run.content.data(), run.content.size());
  if (wrote < 0 || static_cast<size_t>(wrote) != run.content.size()) {
    *error = "write to an anonymous file: " + (wrote < 0 ? errorText(errno) : "wrote " + std::to_string(wrote) +
                                                                                " of " +
                                                                                std::to_string(run.content.size()) +
                                                                                " bytes");
    close(fd);
    return -1;
  }
  return fd;
}

// Links the anonymous file fd as name in the directory: 0 or the errno. By
// its descriptor until the kernel refuses that, then through /proc/self/fd.
int linkByName(FloorRun& run, int fd, const char* name) {
  if (run.byDescriptor.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", run.dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    run.byDescriptor.store(false, std::memory_order_relaxed);  // not allowed here
  }
  char procPath[40];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, procPath, run.dirFd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Links the written anonymous file fd to file index's name (name, when
// given, is that name already); closes it unless keep.
bool linkAnonymous(FloorRun& run, uint32_t index, int fd, std::string* error, const char* name = nullptr,
                   bool keep = false) {
  const std::string own = name != nullptr ? std::string() : fileName(index) + ".kdb";
  const char* const final = name != nullptr ? name : own.c_str();
  // A link never replaces a name: over an existing file the link goes to a
  // temporary name beside it, and the rename replaces in one step.
  std::string aside;
  if (run.over) aside.append(".").append(final).append(".anon00");
  const char* const linked = run.over ? aside.c_str() : final;
  if (const int err = linkByName(run, fd, linked); err != 0) {
    *error = "linkat to " + run.dir + "/" + linked + ": " + errorText(err);
    if (!keep) close(fd);
    return false;
  }
  if (run.over && renameat(run.dirFd, linked, run.dirFd, final) != 0) {
    *error = "rename " + std::string(linked) + " to " + final + " in " + run.dir + ": " + errorText(errno);
    unlinkat(run.dirFd, linked, 0);
    if (!keep) close(fd);
    return false;
  }
  if (!keep && close(fd) != 0) {
    *error = "close " + run.dir + "/" + final + ": " + errorText(errno);
    return false;
  }
  return true;
}

// The same with an anonymous file: no temporary name is ever made.
bool writeOneAnonymous(FloorRun& run, uint32_t index, std::string* error) {
  const int fd = writeAnonymous(run, error);
  return fd >= 0 && linkAnonymous(run, index, fd, error);
}

void fail(FloorRun* run, const std::string& error) {
  {
    std::lock_guard<std::mutex> hold(run->errorLock);
    if (!run->failed.exchange(true)) run->error = error;
  }
  if (!run->ordered) return;
  // Nobody waits any more: the linker for a slot, the writers for room.
  for (uint32_t i = 0; i < run->ringSize; ++i) {
    int empty = -1;
    run->ring[i].fd.compare_exchange_strong(empty, OrderedSlot::kStopped);
    run->ring[i].fd.notify_all();
  }
  run->linked.store(run->files + run->ringSize);
  run->linked.notify_all();
}

// --ordered: a writing thread. Takes the next number once the ring has room
// for it, writes its file and hands the descriptor on.
void writeInOrder(FloorRun* run) {
  std::string error;
  for (;;) {
    const uint32_t index = run->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= run->files) return;
    for (uint32_t linked = run->linked.load(std::memory_order_acquire); index >= linked + run->ringSize;
         linked = run->linked.load(std::memory_order_acquire)) {
      run->linked.wait(linked, std::memory_order_acquire);
    }
    if (run->failed.load(std::memory_order_relaxed)) return;
    OrderedSlot& slot = run->ring[index % run->ringSize];
    if (slot.retired >= 0) close(std::exchange(slot.retired, -1));
    std::snprintf(slot.name, sizeof slot.name, "%s.kdb", fileName(index).c_str());
    const int fd = writeAnonymous(*run, &error);
    if (fd < 0) return fail(run, error);
    slot.fd.store(fd, std::memory_order_release);
    slot.fd.notify_one();  // only the linker waits, and only for the next one
  }
}

// --ordered: the one linking thread, in the order of the numbers.
void linkInOrder(FloorRun* run) {
  std::string error;
  uint32_t published = 0;
  for (uint32_t index = 0; index < run->files && !run->failed.load(std::memory_order_relaxed);) {
    OrderedSlot& slot = run->ring[index % run->ringSize];
    const int fd = slot.fd.load(std::memory_order_acquire);
    if (fd == OrderedSlot::kStopped) return;
    if (fd < 0) {
      // Nothing ready: the writers hear of the slots freed, then it sleeps.
      if (published != index) {
        run->linked.store(published = index, std::memory_order_release);
        run->linked.notify_all();
      }
      slot.fd.wait(-1, std::memory_order_acquire);
      continue;
    }
    if (!linkAnonymous(*run, index, fd, &error, slot.name, true)) {
      slot.retired = fd;
      return fail(run, error);
    }
    slot.fd.store(-1, std::memory_order_relaxed);
    slot.retired = fd;
    if (++index - published >= kLinkBatch || index == run->files) {
      run->linked.store(published = index, std::memory_order_release);
      run->linked.notify_all();
    }
  }
}

void writeFiles(FloorRun* run) {
  std::string error;
  while (!run->failed.load(std::memory_order_relaxed)) {
    const uint32_t index = run->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= run->files) return;
    if (!(run->anonymous ? writeOneAnonymous(*run, index, &error) : writeOne(*run, index, &error))) {
      std::lock_guard<std::mutex> hold(run->errorLock);
      if (!run->failed.exchange(true)) run->error = error;
      return;
    }
  }
}

int runFloor(const FloorOptions& options) {
  std::string error;
  if (!(options.over ? checkFullDir(options.dir, options.files, &error) : prepareEmptyDir(options.dir, &error))) {
    std::fprintf(stderr, "fs_floor: %s\n", error.c_str());
    return 1;
  }
  FloorRun run;
  run.dir = options.dir;
  run.files = options.files;
  run.anonymous = options.anonymous;
  run.byDescriptor = options.byDescriptor;
  run.ordered = options.ordered;
  run.over = options.over;
  run.dirFd = open(run.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.dirFd < 0) {
    std::fprintf(stderr, "fs_floor: cannot open %s: %s\n", run.dir.c_str(), errorText(errno).c_str());
    return 1;
  }
  if (run.ordered) {
    run.ringSize = 2 * options.threads + 128;  // the packer's ring
    run.ring = std::make_unique<OrderedSlot[]>(run.ringSize);
  }
  run.content.resize(kKeyFileSize);
  for (size_t i = 0; i < run.content.size(); ++i) run.content[i] = static_cast<uint8_t>(i * 131 + 7);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(options.threads);
  for (uint32_t t = 0; t < options.threads; ++t) threads.emplace_back(run.ordered ? writeInOrder : writeFiles, &run);
  if (run.ordered) threads.emplace_back(linkInOrder, &run);
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (uint32_t i = 0; i < run.ringSize; ++i) {
    if (run.ring[i].retired >= 0) close(run.ring[i].retired);
    if (run.ring[i].fd >= 0) close(run.ring[i].fd);
  }
  close(run.dirFd);

  if (run.failed.load()) {
    std::fprintf(stderr, "fs_floor: %s\n", run.error.c_str());
    return 1;
  }
  const double perSecond = options.files / seconds;
  const double usPerFile = seconds * 1e6 / options.files;
  std::printf("fs_floor: %u files of %u bytes in %s on %u thread%s%s%s%s%s: %.3f s, %.0f files/s, %.1f us per file\n",
              options.files, static_cast<unsigned>(kKeyFileSize), options.dir.c_str(), options.threads,
              options.threads == 1 ? "" : "s", options.anonymous ? " (anonymous files)" : "",
              options.byDescriptor ? " (linked by descriptor)" : "", options.ordered ? " (one linker, in order)" : "",
              options.over ? " (over existing files)" : "", seconds, perSecond, usPerFile);
  std::printf("summary seconds %.3f\nsummary files_per_second %.0f\nsummary us_per_file %.1f\n", seconds, perSecond,
              usPerFile);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qx::bench

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(qx::bench::kUsage, stdout);
    return 0;
  }
  qx::bench::FloorOptions options;
  std::string error;
  if (!qx::bench::parseFloorArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "fs_floor: %s\n%s", error.c_str(), qx::bench::kUsage);
    return 2;
  }
  return qx::bench::runFloor(options);
}
