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
#include "support/fd_closer.h"

namespace qx {

namespace {

ExistingKeyFile notAKeyFile(std::string problem) {
  ExistingKeyFile found;
  found.kind = ExistingKeyFile::Kind::kNotAKeyFile;
  found.problem = std::move(problem);
  return found;
}

}  // namespace

ExistingKeyFile lookAtExistingKeyFile(int dirFd, const char* name) {
  int fd;
  do {
    fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return ExistingKeyFile{};
    if (errno == ELOOP) return notAKeyFile("is a symbolic link");
    return notAKeyFile(std::string("cannot be read: ") + errnoText(errno));
  }
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return notAKeyFile(std::string("cannot be read: ") + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return notAKeyFile("is not a regular file");
  if (st.st_size != static_cast<off_t>(kKeyFileSize))
    return notAKeyFile("is " + std::to_string(st.st_size) + " bytes, not a key file's " + std::to_string(kKeyFileSize));
  KdbHeader header;
  auto* bytes = reinterpret_cast<uint8_t*>(&header);
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = pread(fd, bytes + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return notAKeyFile(std::string("cannot be read: ") + errnoText(errno));
    if (n == 0) return notAKeyFile("ends inside its header");
    got += static_cast<size_t>(n);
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
