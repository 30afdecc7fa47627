#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "child_process.h"

namespace qx::test {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir(bool enter) {
  std::string pattern = (fs::temp_directory_path() / "qxtest-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (enter) {
    // previous_ stays empty when the directory is not entered, which is how the destructor knows
    // there is nothing to go back to.
    previous_ = fs::current_path().string();
    fs::current_path(path_);
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (!previous_.empty()) {
    std::error_code ec;
    // Leaves the directory before it is removed; the error_code overload keeps a failure from
    // throwing out of the destructor.
    fs::current_path(previous_, ec);
  }
  removeTree(path_);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Make everything writable first so that permission tests clean up too.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The mode changes before the iterator advances into the directory, so one made unreadable by
    // a test can still be walked. Symbolic links are passed over because chmod would follow them
    // and alter a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The iterator yields only what lies below path, so path itself needs its own chmod.
  chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

FilePtr fileWith(const std::string& content) {
  FilePtr file(std::tmpfile(), &std::fclose);
  if (!file || std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
      std::fflush(file.get()) != 0) {
    throw std::runtime_error("cannot make a temporary file");
  }
  return file;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here brings out errors of the buffered write while they can still be reported; the
  // stream's destructor would swallow them.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void bindUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: where sun_path has 108 bytes, a name of 107 passes and one
  // of 108 is refused.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket name too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);  // the name stays
  if (!bound) throw std::runtime_error("cannot bind a socket at " + path);
}

DirFd::DirFd(const std::string& path) : fd_(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DirFd::~DirFd() {
  if (fd_ >= 0) close(fd_);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  // Text still buffered from before the capture must reach the old destination, not the temporary
  // file.
  std::fflush(nullptr);
  char name[] = "/tmp/qxcapture-XXXXXX";
  temp_ = mkstemp(name);
  if (temp_ < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptor keeps the nameless file alive, and closing it in finish() frees it.
  unlink(name);
  saved_ = dup(fd_);
  dup2(temp_, fd_);
}

std::string CaptureFd::finish() {
  // A second call returns an empty string, which lets the destructor call finish() whether or not
  // the test already did.
  if (saved_ < 0) return {};
  // Buffered text has to be flushed while fd_ still points at the temporary file, or it would miss
  // the capture.
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  std::string text;
  // temp_ shares its file offset with the duplicate that was written through, so it stands at the
  // end until rewound.
  lseek(temp_, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(temp_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(temp_);
  temp_ = -1;
  return text;
}

CaptureFd::~CaptureFd() {
  finish();
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd, int closedFd) {
  ScopedTempDir scratch(false);
  const std::string outPath = scratch.path() + "/out", errPath = scratch.path() + "/err";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot make the output files of a child process");
  ChildSpec how;
  how.argv = argv;
  how.cwd = cwd;
  how.out = out;
  how.err = err;
  how.closedFd = closedFd;
  pid_t pid = -1;
  try {
    pid = startChild(how);
  } catch (...) {
    close(out);
    close(err);
    throw;
  }
  close(out);
  close(err);
  ProcessResult result;
  result.status = waitChild(pid);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

std::string maskCrcs(std::string out) {
  static const std::string kCrc = "CRC: ";
  // "CRC: 1a2b \n" becomes "CRC: * \n"; the search resumes one character past the label, which is
  // just behind the star.
  for (size_t at = out.find(kCrc); at != std::string::npos; at = out.find(kCrc, at + kCrc.size() + 1)) {
    const size_t end = out.find(" \n", at);
    if (end != std::string::npos) out.replace(at + kCrc.size(), end - at - kCrc.size(), "*");
  }
  return out;
}

std::optional<UnprivilegedUser> unprivilegedUser(std::string* missing) {
  const passwd* entry = getpwnam("nobody");
  // An entry with user id 0 is refused as well, since running as it would still be running as
  // root.
  if (entry == nullptr || entry->pw_uid == 0) {
    *missing = "no user 'nobody' on this machine: a test of permission checks needs it to run as";
    return std::nullopt;
  }
  return UnprivilegedUser{entry->pw_uid, entry->pw_gid};
}

void giveTree(const std::string& path, const UnprivilegedUser& user) {
  auto give = [&user](const fs::path& p) {
    if (lchown(p.c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot hand " + p.string() + " to the unprivileged user: " + std::strerror(errno));
    }
  };
  // The iterator does not yield path itself, so it is handed over first; path must be a directory,
  // as the iterator throws for a plain file.
  give(path);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(path)) give(e.path());
}

bool dropPrivileges(const UnprivilegedUser& user) {
  // The order matters: setgroups and setgid need the privileges that setuid gives away.
  if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) return false;
  return setuid(0) != 0 && geteuid() == user.uid && getegid() == user.gid;
}

const char kUsageText[] =
    "             version : " QX_VERSION " \n"
    "             qxpacker datafile1 [...datafileN] [flags] \n"
    "             \n"
    "             Flags: \n"
    "             --help, -h \n"
    "             Show usages. \n"
    "             --type, -t (binary|text|keybox) \n"
    "             Parse the keyfile with special type. The default is keybox. \n"
    "             --output, -o <result_file> \n"
    "             The default is result.kdb \n"
    "             ";

std::string packerPath() { return QX_PACKER_PATH; }

std::string fixture(const std::string& name) { return std::string(QX_FIXTURE_DIR) + "/" + name; }

// Certificates are loaded from the device's up to the root's, and the XML keeps that order.
static TestKey loadKey(const std::string& alg) {
  TestKey k;
  k.keyPem = readFile(fixture(alg + "-device.pem"));
  for (const char* c : {"-device.crt", "-inter.crt", "-root.crt"}) k.certPems.push_back(readFile(fixture(alg + c)));
  return k;
}

const TestKey& rsaTestKey() {
  // Read at the first call and kept for the rest of the run; if a fixture cannot be read, the
  // exception leaves k unset and the next call tries again.
  static const TestKey k = loadKey("rsa");
  return k;
}

const TestKey& ecTestKey() {
  static const TestKey k = loadKey("ec");
  return k;
}

static void appendKey(std::string& x, const char* alg, const TestKey& k) {
  x += "    <Key algorithm=\"";
  x += alg;
  x += "\">\n      <PrivateKey format=\"pem\">\n";
  // The PEM text goes in unindented and as read, so its own final line break is what puts the
  // closing tag on a new line.
  x += k.keyPem;
  x += "      </PrivateKey>\n      <CertificateChain>\n        <NumberOfCertificates>";
  x += std::to_string(k.certPems.size());
  x += "</NumberOfCertificates>\n";
  for (const std::string& c : k.certPems) {
    x += "        <Certificate format=\"pem\">\n";
    x += c;
    x += "        </Certificate>\n";
  }
  x += "      </CertificateChain>\n    </Key>\n";
}

std::string keyboxXml(const std::string& deviceId, const TestKey& rsa, const TestKey& ec) {
  std::string x = "  <Keybox DeviceID=\"" + deviceId + "\">\n";
  appendKey(x, "ecdsa", ec);
  appendKey(x, "rsa", rsa);
  x += "  </Keybox>\n";
  return x;
}

// declared is written as given and not checked against keyboxes.size(), so a file whose count
// disagrees with its content can be built.
std::string dataFileXml(int declared, const std::vector<std::string>& keyboxes) {
  std::string x = "<?xml version=\"1.0\"?>\n<KeyboxFile>\n  <NumberOfKeyboxes>" +
                  std::to_string(declared) + "</NumberOfKeyboxes>\n";
  for (const std::string& k : keyboxes) x += k;
  x += "</KeyboxFile>\n";
  return x;
}

namespace {

void put32(std::vector<uint8_t>& out, uint32_t value) {
  // Least significant byte first: 37004 is 0x908C and is stored as 8C 90 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putField(std::vector<uint8_t>& out, RecordFields* at, const std::string& name, const std::vector<uint8_t>& bytes) {
  // The offset is taken before the bytes are appended, so it points at the field's first byte; at
  // may be null when no offsets are wanted.
  if (at != nullptr) (*at)[name] = out.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put32Field(std::vector<uint8_t>& out, RecordFields* at, const std::string& name, uint32_t value) {
  if (at != nullptr) (*at)[name] = out.size();
  put32(out, value);
}

}  // namespace

std::vector<uint8_t> recordBytes(const std::string& deviceId, const RecordSection& rsa, const RecordSection& ec,
                                 RecordFields* at) {
  constexpr uint32_t kRecordSize = 37004;
  std::vector<uint8_t> r = {'C', 'A', 0};
  put32(r, kRecordSize);
  put32(r, 0);  // real_size, set below
  r.insert(r.end(), 5, 0);
  put32Field(r, at, "device_id_size", static_cast<uint32_t>(deviceId.size()));
  putField(r, at, "device_id", std::vector<uint8_t>(deviceId.begin(), deviceId.end()));
  for (const auto& [name, tag, section] : {std::tuple{"rsa", 1u, &rsa}, std::tuple{"ec", 3u, &ec}}) {
    const std::string n = name;
    put32Field(r, at, n + ".tag", tag);
    put32Field(r, at, n + ".key_len", static_cast<uint32_t>(section->key.size()));
    putField(r, at, n + ".key", section->key);
    uint32_t chain = 0;
    // Each certificate counts with its 4-byte length: two of 10 and 20 bytes give 14 + 24 = 38.
    for (const auto& c : section->certs) chain += 4 + static_cast<uint32_t>(c.size());
    put32Field(r, at, n + ".chain_size", chain);
    for (size_t i = 0; i < section->certs.size(); ++i) {
      put32Field(r, at, n + ".cert" + std::to_string(i) + "_len", static_cast<uint32_t>(section->certs[i].size()));
      putField(r, at, n + ".cert" + std::to_string(i), section->certs[i]);
    }
  }
  const uint32_t real = static_cast<uint32_t>(r.size());
  // Offset 7 follows the 3 magic bytes and the 4 of data_size. The value counts everything from
  // the record's start to the last certificate, so it must be taken before the zero padding is
  // added.
  for (int i = 0; i < 4; ++i) r[7 + i] = static_cast<uint8_t>(real >> (8 * i));
  r.resize(kRecordSize, 0);
  return r;
}

}  // namespace qx::test
