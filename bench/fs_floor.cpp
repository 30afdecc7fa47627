// fs_floor: the file system's floor for key files, the rate no packer can
// beat on a given directory.
//
// Writes N files of one key file's size into one directory the way a key file
// goes out: mkstemp in that directory under the temporary name
// ".<name>.kdb.XXXXXX" (mode 0600), one write of every byte, close, rename to
// "<name>.kdb". T threads write at once, each taking the next file number.
// No conversion, no hashing, no header: only the system calls.
//
//   fs_floor --files N --threads T --dir D [--anonymous] [--replace]
//
// With --anonymous each file is written the way the packer writes key files
// where the file system allows: an anonymous file (O_TMPFILE) in D, one
// write, then linked to "<name>.kdb" through /proc/self/fd, and closed.
//
// With --replace D must hold the files of an earlier fs_floor run with the
// same --files, and each is replaced in one step, as a run over an earlier
// run's key files replaces them: the named file renamed over it, or the
// anonymous file linked under a temporary name and renamed over it. Each
// thread's rename frees the file it replaces, so the freeing, too, goes on
// T threads at once: the floor of a re-pack.
//
// Prints the wall time, files per second and microseconds per file (the wall
// time divided by N), then one "summary <name> <value>" line per figure for
// bench/run. The files stay in D. Exit status 0 when every file was written
// and renamed, 1 when one was not (with the failing call and its error on
// standard error; the temporary file is removed), 2 for a command-line error.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "keyfile/header.h"

namespace qx::bench {
namespace {

const char kUsage[] =
    "usage: fs_floor --files N --threads T --dir D [--anonymous]\n"
    "Writes N files of one key file's size into directory D as the packer writes\n"
    "a key file (mkstemp in D, one write, close, rename to <name>.kdb), on T\n"
    "threads at once, and prints files per second and microseconds per file.\n"
    "  --files N    number of files, 1 to 10000000\n"
    "  --threads T  writing threads, 1 to 256\n"
    "  --dir D      the directory; made if missing, and it must be empty\n"
    "  --anonymous  each file made with O_TMPFILE and linked to its name instead\n"
    "  --replace    D holds the files of a run with the same --files: each is replaced\n";

constexpr uint32_t kMaxFiles = 10000000;
constexpr uint32_t kMaxThreads = 256;

/// What one measurement is asked to do, from the command line.
struct FloorOptions {
  uint32_t files = 0;
  uint32_t threads = 0;
  std::string dir;
  bool anonymous = false;
  bool replace = false;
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

bool parseFloorArgs(int argc, char** argv, FloorOptions* options, std::string* error) {
  bool haveFiles = false, haveThreads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--anonymous" || name == "--replace") {
      (name == "--anonymous" ? options->anonymous : options->replace) = true;
      continue;
    }
    if (name != "--files" && name != "--threads" && name != "--dir") {
      *error = "unknown option '" + std::string(name) + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *error = "option " + std::string(name) + " needs a value";
      return false;
    }
    const std::string_view value = argv[++i];
    if (name == "--dir") {
      if (value.empty()) {
        *error = "option --dir needs a directory";
        return false;
      }
      options->dir = value;
      continue;
    }
    const uint32_t max = name == "--files" ? kMaxFiles : kMaxThreads;
    uint32_t* target = name == "--files" ? &options->files : &options->threads;
    if (!parseCount(value, 1, max, target)) {
      *error = "option " + std::string(name) + " needs a number from 1 to " + std::to_string(max) + ", not '" +
               std::string(value) + "'";
      return false;
    }
    (name == "--files" ? haveFiles : haveThreads) = true;
  }
  if (!haveFiles || !haveThreads || options->dir.empty()) {
    *error = "options --files, --threads and --dir are required";
    return false;
  }
  return true;
}

std::string errorText(int err) { return std::error_code(err, std::generic_category()).message(); }

// The floor is that of new names: replacing an existing file costs more, so
// a directory with anything in it would measure something else; with
// replace it is that of replaced files, so an empty one would.
bool prepareDir(const std::string& dir, bool replace, std::string* error) {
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
  if (empty != replace) return true;  // empty for new names, full for replaced ones
  if (replace) {
    *error = dir + " is empty: --replace needs the files of an earlier run";
  } else {
    *error = dir + " is not empty";
  }
  return false;
}

/// What the writing threads share: the next file number to take and the
/// first failure, after which every thread stops.
struct FloorRun {
  std::string dir;
  uint32_t files = 0;
  std::vector<uint8_t> content;
  bool anonymous = false;
  bool replace = false;
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::string error;
};

// Names of the length and alphabet of a device identifier.
std::string fileName(uint32_t index) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(index) * 0x9E3779B97F4A7C15ull);
  return name;
}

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

// The same with an anonymous file: no temporary name is ever made.
bool writeOneAnonymous(const FloorRun& run, uint32_t index, std::string* error) {
  const int fd = open(run.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "open O_TMPFILE in " + run.dir + ": " + errorText(errno);
    return false;
  }
  const ssize_t wrote = write(fd, run.content.data(), run.content.size());
  if (wrote < 0 || static_cast<size_t>(wrote) != run.content.size()) {
    *error = "write to an anonymous file: " + (wrote < 0 ? errorText(errno) : "wrote " + std::to_string(wrote) +
                                                                                " of " +
                                                                                std::to_string(run.content.size()) +
                                                                                " bytes");
    close(fd);
    return false;
  }
  const std::string name = fileName(index);
  const std::string final = run.dir + "/" + name + ".kdb";
  char procPath[40];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  // Replacing, the file takes a temporary name first: only a rename replaces.
  const std::string target = run.replace ? run.dir + "/." + name + ".kdb.REPLAC" : final;
  if (linkat(AT_FDCWD, procPath, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    *error = "linkat to " + target + ": " + errorText(errno);
    close(fd);
    return false;
  }
  if (run.replace && std::rename(target.c_str(), final.c_str()) != 0) {
    *error = "rename " + target + " to " + final + ": " + errorText(errno);
    unlink(target.c_str());
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    *error = "close " + final + ": " + errorText(errno);
    return false;
  }
  return true;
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
  if (!prepareDir(options.dir, options.replace, &error)) {
    std::fprintf(stderr, "fs_floor: %s\n", error.c_str());
    return 1;
  }
  FloorRun run;
  run.dir = options.dir;
  run.files = options.files;
  run.anonymous = options.anonymous;
  run.replace = options.replace;
  run.content.resize(kKeyFileSize);
  for (size_t i = 0; i < run.content.size(); ++i) run.content[i] = static_cast<uint8_t>(i * 131 + 7);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(options.threads);
  for (uint32_t t = 0; t < options.threads; ++t) threads.emplace_back(writeFiles, &run);
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (run.failed.load()) {
    std::fprintf(stderr, "fs_floor: %s\n", run.error.c_str());
    return 1;
  }
  const double perSecond = options.files / seconds;
  const double usPerFile = seconds * 1e6 / options.files;
  std::printf("fs_floor: %u files of %u bytes in %s on %u thread%s%s%s: %.3f s, %.0f files/s, %.1f us per file\n",
              options.files, static_cast<unsigned>(kKeyFileSize), options.dir.c_str(), options.threads,
              options.threads == 1 ? "" : "s", options.anonymous ? " (anonymous files)" : "",
              options.replace ? " (replacing)" : "", seconds, perSecond, usPerFile);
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
