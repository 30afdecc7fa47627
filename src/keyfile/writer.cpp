// Key file output: out/<DeviceID>.kdb, written under a temporary name and
// renamed into place once every byte is on its way to the disk.
#include "keyfile/writer.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "carecord/ca_record.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "keybox/reader.h"
#include "keyfile/header.h"

namespace qx {

const char* outdir = "out";
uint8_t keysha[32];
std::string outkeyfile;
std::FILE* pdata = nullptr;

namespace {

/// The error number to report for a failed call; stdio does not promise to
/// set one for every short write.
int failureErrno() { return errno != 0 ? errno : EIO; }

/// Reports that the key file was not written and removes the temporary file,
/// so that neither a partial file nor a stray temporary remains. An earlier
/// key file under the final name is left alone.
int32_t abandon(const std::string& tempPath, int err) {
  std::printf("%s cannot be wrote. (%d) \n", outkeyfile.c_str(), err);
  if (!tempPath.empty()) unlink(tempPath.c_str());
  return -1;
}

/// Closes the key file stream without reporting: used on a path that has
/// already failed.
void dropStream() {
  if (pdata != nullptr) std::fclose(pdata);
  pdata = nullptr;
}

}  // namespace

int32_t writeKeyFile(const uint8_t* record, const char* deviceId) {
  if (record == nullptr || deviceId == nullptr) return -1;
  // The name must land directly in the output directory. The conversion
  // refuses such identifiers with a message before it gets here.
  if (std::strchr(deviceId, '/') != nullptr) return -1;

  outkeyfile = std::string(outdir) + "/" + deviceId + ".kdb";
  diag("file:%s\n", outkeyfile.c_str());
  makeDir(outdir);

  // The temporary name starts with a dot and does not end in ".kdb", so an
  // interrupted run never leaves something that looks like a key file.
  // mkstemp creates it with mode 0600: the file holds private keys.
  std::string tempPath = std::string(outdir) + "/." + deviceId + ".kdb.XXXXXX";
  const int fd = mkstemp(tempPath.data());
  if (fd < 0) return abandon("", failureErrno());
  pdata = fdopen(fd, "wb+");
  if (pdata == nullptr) {
    const int err = failureErrno();
    close(fd);
    return abandon(tempPath, err);
  }

  // The record goes first because the header carries its SHA-256.
  errno = 0;
  if (std::fseek(pdata, header_seek, SEEK_SET) != 0 ||
      std::fwrite(record, 1, CA_RECORD_SIZE, pdata) != CA_RECORD_SIZE) {
    const int err = failureErrno();
    dropStream();
    return abandon(tempPath, err);
  }
  SHA256(record, CA_RECORD_SIZE, keysha);

  const int32_t headerEnd = qxsWriteHeader(pdata);
  if (headerEnd != header_seek) {
    std::printf("write header fail. (%d != %d) \n", headerEnd, header_seek);
    dropStream();
    unlink(tempPath.c_str());
    return -1;
  }

  errno = 0;
  if (std::fflush(pdata) != 0) {
    const int err = failureErrno();
    dropStream();
    return abandon(tempPath, err);
  }
  std::FILE* done = pdata;
  pdata = nullptr;
  errno = 0;
  if (std::fclose(done) != 0) return abandon(tempPath, failureErrno());

  // rename replaces the final name in one step; a symbolic link of that name
  // is replaced, never followed.
  if (std::rename(tempPath.c_str(), outkeyfile.c_str()) != 0) return abandon(tempPath, failureErrno());
  return 0;
}

int32_t makeDir(const char* path) {
  diag("path = %s\n", path);
  // Each prefix up to a '/' is created in turn. A relative path stays
  // relative, so the depth of the working directory does not matter.
  std::string dirs = path;
  if (dirs.empty() || dirs.back() != '/') dirs += '/';
  const size_t start = dirs[0] == '/' ? 1 : 0;  // the root itself exists
  for (size_t i = start; i < dirs.size(); ++i) {
    if (dirs[i] != '/') continue;
    dirs[i] = '\0';
    const char* prefix = dirs.c_str();
    // EEXIST: another process made it between the test and the mkdir.
    if (access(prefix, F_OK) != 0 && mkdir(prefix, 0755) != 0 && errno != EEXIST) {
      progressClear();
      std::perror("mkdir error %s\n");
      return -1;
    }
    dirs[i] = '/';
  }
  return 0;
}

}  // namespace qx
