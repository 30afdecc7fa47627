#include "support/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace qx {

namespace {

/// One loop for both: write(fd, data, len, done) writes from done on.
template <class Write>
int writeLoop(size_t len, Write write) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never loop forever
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int writeAll(int fd, std::string_view text) {
  return writeLoop(text.size(), [&](size_t done) { return write(fd, text.data() + done, text.size() - done); });
}

int pwriteAll(int fd, const uint8_t* data, size_t len) {
  return writeLoop(len, [&](size_t done) { return pwrite(fd, data + done, len - done, static_cast<off_t>(done)); });
}

}  // namespace qx
