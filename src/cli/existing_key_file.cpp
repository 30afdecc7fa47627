#include "cli/existing_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/error_text.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/endian.h"

namespace qx {

namespace {

ExistingKeyFile notAKeyFile(std::string problem) {
  ExistingKeyFile found;
  found.kind = ExistingKeyFile::Kind::kNotAKeyFile;
  found.problem = std::move(problem);
  return found;
}

}  // namespace

namespace {

/// Closes a descriptor of the file system when it goes.
class Closer {
 public:
  Closer(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~Closer() { fs_.close(fd_); }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  FileSystem& fs_;
  int fd_;
};

}  // namespace

ExistingKeyFile lookAtExistingKeyFile(int dirFd, const char* name, FileSystem& fs) {
  int fd = -1;
  int err;
  do {
    err = fs.openAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, &fd);
  } while (err == EINTR);
  if (err != 0) {
    if (err == ENOENT) return ExistingKeyFile{};
    if (err == ELOOP) return notAKeyFile("is a symbolic link");
    return notAKeyFile(std::string("cannot be read: ") + errnoText(err));
  }
  const Closer closer(fs, fd);
  struct stat st;
  if (const int failed = fs.stat(fd, &st); failed != 0)
    return notAKeyFile(std::string("cannot be read: ") + errnoText(failed));
  if (!S_ISREG(st.st_mode)) return notAKeyFile("is not a regular file");
  if (st.st_size != static_cast<off_t>(kKeyFileSize))
    return notAKeyFile("is " + std::to_string(st.st_size) + " bytes, not a key file's " + std::to_string(kKeyFileSize));
  KdbHeader header;
  auto* bytes = reinterpret_cast<uint8_t*>(&header);
  size_t got = 0;
  while (got < sizeof header) {
    size_t n = 0;
    if (const int failed = fs.readAt(fd, bytes + got, sizeof header - got, static_cast<off_t>(got), &n); failed != 0)
      return notAKeyFile(std::string("cannot be read: ") + errnoText(failed));
    if (n == 0) return notAKeyFile("ends inside its header");
    got += n;
  }
  if (std::memcmp(header.magic, "KBOX", 4) != 0 || loadLe16(header.headerSize) != kKdbHeaderSize ||
      CRC32(bytes, kKdbCrcCovered, nullptr) != loadLe32(header.headerCrc))
    return notAKeyFile("has no valid key file header");
  ExistingKeyFile found;
  found.kind = ExistingKeyFile::Kind::kKeyFile;
  std::memcpy(found.recordSha256, header.recordSha256, kSha256Size);
  return found;
}

}  // namespace qx
