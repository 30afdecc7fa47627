#include "keyfile/dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "keyfile/file_system.h"

namespace qx {

namespace {

/// As many links as the kernel itself follows in one path.
constexpr int kMaxLinks = 40;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The walk of one path from the directory base (AT_FDCWD, or a descriptor
/// the walk owns). shown is what the caller named the directory, for the
/// refusal of a link.
class Walker {
 public:
  Walker(FileSystem& fs, bool make) : fs_(fs), make_(make) {}

  /// Walks path from base (closed by the walk when it is not AT_FDCWD);
  /// links is how many have been followed. Fills *out.
  void walk(int base, std::string_view path, int links, const std::string& shown, DirWalk* out) {
    int cur = base;
    if (!path.empty() && path[0] == '/') {
      closeOwned(cur);
      if (const int err = fs_.openAt(AT_FDCWD, "/", kDirFlags, 0, &cur); err != 0) return fail(out, err);
    }
    size_t pos = 0;
    while (pos < path.size()) {
      const size_t slash = path.find('/', pos);
      const size_t end = slash == std::string_view::npos ? path.size() : slash;
      const std::string name(path.substr(pos, end - pos));
      pos = end + 1;
      if (name.empty() || name == ".") continue;
      const std::string prefix = shownPrefix(shown, path, end);
      const bool last = path.find_first_not_of('/', pos < path.size() ? pos : path.size()) == std::string_view::npos;
      const int next = step(cur, name, last, links, prefix, out);
      closeOwned(cur);
      if (next < 0) return;
      cur = next;
    }
    if (cur == AT_FDCWD) {
      if (const int err = fs_.openAt(AT_FDCWD, ".", kDirFlags, 0, &cur); err != 0) return fail(out, err);
    }
    out->fd = cur;
  }

 private:
  void closeOwned(int fd) {
    if (fd >= 0) fs_.close(fd);
  }
  static void fail(DirWalk* out, int err) {
    out->fd = -1;
    out->err = err;
  }
  /// The name of the directory up to the end of this component, as the
  /// caller wrote it (within a link's target, the link's own name).
  std::string shownPrefix(const std::string& shown, std::string_view path, size_t end) const {
    return inLinkTarget_ ? shown : std::string(path.substr(0, end));
  }

  /// Goes from the directory cur into name: its descriptor, or -1 with *out
  /// saying why (or, where the file system only answers, that it would be
  /// made).
  int step(int cur, const std::string& name, bool last, int links, const std::string& prefix, DirWalk* out) {
    bool madeHere = false;
    for (;;) {
      int next = -1;
      const int err = fs_.openAt(cur, name.c_str(), kDirFlags, 0, &next);
      if (err == 0) return next;
      if (err == ENOTDIR || err == ELOOP) {
        const int fd = throughLink(cur, name, links, prefix, out);
        // A file in the way of a directory still to be made: mkdir meets it.
        if (fd < 0 && out->err == ENOTDIR && !last && make_ && out->foreignLink.empty()) mkdirFailed(ENOTDIR, ENOTDIR, out);
        return fd;
      }
      if (err != ENOENT && make_) {
        // Not to be looked into (a directory that may not be searched):
        // mkdir meets the same.
        mkdirFailed(err, err, out);
        return -1;
      }
      if (err != ENOENT || !make_ || madeHere) {
        fail(out, err);
        return -1;
      }
      const int made = fs_.mkdirAt(cur, name.c_str(), 0755);
      if (made == kWouldBeMade) {
        // Everything below a directory that would be made would be made too.
        out->wouldMake = true;
        out->err = 0;
        return -1;
      }
      // EEXIST: another run or worker made it meanwhile; looked at again.
      if (made != 0 && made != EEXIST) {
        mkdirFailed(made, ENOENT, out);
        return -1;
      }
      madeHere = true;
    }
  }

  /// mkdir's failure with err, as perror reports it; fileErr is what a file
  /// in the directory then meets (ENOENT: it is missing).
  void mkdirFailed(int err, int fileErr, DirWalk* out) {
    char buffer[128];
    // As perror prints it: the prefix is "mkdir error %s\n", unformatted.
    out->mkdirError = std::string("mkdir error %s\n: ") + strerror_r(err, buffer, sizeof buffer) + "\n";
    fail(out, fileErr);
  }

  /// name in cur is not a directory: a link is followed when its owner may
  /// decide where it leads, its target walked without making anything;
  /// anything else is ENOTDIR.
  int throughLink(int cur, const std::string& name, int links, const std::string& prefix, DirWalk* out) {
    struct stat st;
    if (const int err = fs_.statAt(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); err != 0) {
      fail(out, err);
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
      fail(out, ENOTDIR);
      return -1;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
      out->foreignLink = prefix;
      fail(out, ELOOP);
      return -1;
    }
    if (links >= kMaxLinks) {
      fail(out, ELOOP);
      return -1;
    }
    char target[4096];
    const ssize_t size = readlinkat(cur, name.c_str(), target, sizeof target);
    if (size < 0 || static_cast<size_t>(size) >= sizeof target) {
      fail(out, size < 0 ? errno : ENAMETOOLONG);
      return -1;
    }
    // The target is walked from the link's directory, which the inner walk
    // closes: its own copy.
    const int base = cur == AT_FDCWD ? AT_FDCWD : fcntl(cur, F_DUPFD_CLOEXEC, 0);
    if (base == -1) {
      fail(out, errno);
      return -1;
    }
    Walker inner(fs_, false);
    inner.inLinkTarget_ = true;
    DirWalk got;
    inner.walk(base, std::string_view(target, static_cast<size_t>(size)), links + 1, prefix, &got);
    if (got.fd < 0) {
      // A link's target is never made: missing is missing.
      out->err = got.err;
      out->foreignLink = got.foreignLink;
      return -1;
    }
    return got.fd;
  }

  FileSystem& fs_;
  bool make_;
  bool inLinkTarget_ = false;  // walking a link's target: refusals name the link
};

}  // namespace

DirWalk walkDir(FileSystem& fs, const std::string& path, bool make) {
  DirWalk out;
  Walker(fs, make).walk(AT_FDCWD, path, 0, path, &out);
  return out;
}

}  // namespace qx
