#ifndef QX_TESTS_TESTUTIL_H_
#define QX_TESTS_TESTUTIL_H_

// Helpers shared by the unit and end-to-end tests.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::test {

/// A fresh directory below the system's temporary folder, removed with
/// everything in it when the object goes. With enter set, the process works
/// in it until then (the previous working directory is restored).
class ScopedTempDir {
 public:
  explicit ScopedTempDir(bool enter = true);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

/// Removes a file or a directory tree; missing is fine.
void removeTree(const std::string& path);

/// A directory held open (O_PATH) for as long as the value lives, for the
/// calls that take a directory's descriptor; -1 when path is none.
class DirFd {
 public:
  explicit DirFd(const std::string& path);
  ~DirFd();
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  operator int() const { return fd_; }  // NOLINT: stands for the descriptor

 private:
  int fd_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

/// Leaves a bound Unix socket's name at path (throws when it cannot).
void bindUnixSocket(const std::string& path);
bool fileExists(const std::string& path);

/// Collects what the process writes to standard output (fd 1) or standard
/// error (fd 2) between construction and finish(), C stdio included.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int temp_ = -1;
};

/// What a child process did.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs argv[0] with argv in cwd (empty: the current one), stdin from /dev/null.
/// closedFd (1 or 2) is a standard stream the program starts without, as
/// `>&-` or `2>&-` leave it; its text in the result is then empty.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd = "", int closedFd = -1);

/// Standard output with the value of every "CRC: %x \n" line replaced by
/// '*': the header's CRC covers its time stamp, which runs need not share.
std::string maskCrcs(std::string out);

/// A user without privileges, for tests of permission checks, which root
/// passes every one of: a child process drops to it before it runs the
/// program under test.
struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// The user `nobody`, or nothing when the machine has none (*missing then
/// says so).
std::optional<UnprivilegedUser> unprivilegedUser(std::string* missing);

/// Hands path and everything below it to user (ownership only, symbolic
/// links not followed), so that it can work there. Throws on failure.
void giveTree(const std::string& path, const UnprivilegedUser& user);

/// In a child process between fork and exec: leaves every supplementary
/// group, then takes user's group and user for good. Only async-signal-safe
/// calls; false when a step failed or root could be regained.
bool dropPrivileges(const UnprivilegedUser& user);

/// Whether this build runs under AddressSanitizer or ThreadSanitizer,
/// whose runtimes reserve address space and open descriptors of their own,
/// so that a test which takes those from the whole process cannot run.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

/// qxpacker's usage text, exactly as it prints it.
extern const char kUsageText[];

/// Path of the built qxpacker.
std::string packerPath();

/// A file of the bundled test-only fixtures (tests/fixtures).
std::string fixture(const std::string& name);

/// A test key with its chain (device, intermediate, root), as PEM text.
struct TestKey {
  std::string keyPem;
  std::vector<std::string> certPems;
};
const TestKey& rsaTestKey();
const TestKey& ecTestKey();

/// One keybox element as keybox data files write it, indented with line
/// breaks between the elements.
std::string keyboxXml(const std::string& deviceId, const TestKey& rsa, const TestKey& ec);

/// A whole data file: the declaration, NumberOfKeyboxes declared, then the keyboxes.
std::string dataFileXml(int declared, const std::vector<std::string>& keyboxes);

/// One key section of a CA record: the key's DER and the certificates' DER.
struct RecordSection {
  std::vector<uint8_t> key;
  std::vector<std::vector<uint8_t>> certs;
};

/// Where recordBytes put each field, as record offsets: "device_id_size",
/// "device_id", then for "rsa" and "ec" ".tag", ".key_len", ".key",
/// ".chain_size", ".cert0_len", ".cert0", ...
using RecordFields = std::map<std::string, size_t>;

/// The 37004-byte CA record of one device, written out field by field from
/// the format's description, independently of the code that the tests hold
/// to it: "CA\0", data_size 37004, real_size, 5 zero bytes, the identifier
/// with its length, the RSA section (tag 1) and the EC section (tag 3), each
/// tag, key_len, key, chain_size and (cert_len, cert) pairs; zeros after.
std::vector<uint8_t> recordBytes(const std::string& deviceId, const RecordSection& rsa, const RecordSection& ec,
                                 RecordFields* at = nullptr);

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

/// An unnamed temporary file holding content, positioned at its end; throws
/// std::runtime_error when it cannot be made.
FilePtr fileWith(const std::string& content);

}  // namespace qx::test

#endif  // QX_TESTS_TESTUTIL_H_
