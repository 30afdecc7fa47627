// The key files a qxinspect command line names, one at a time.
#ifndef QX_INSPECT_KEY_FILE_LIST_H_
#define QX_INSPECT_KEY_FILE_LIST_H_

#include <cstddef>
#include <string>
#include <vector>

namespace qx {

/// One step of the list: a key file to inspect, or an argument that gave
/// none, with what to tell the user in `problem` ("cannot read <dir>:
/// <reason>", "no key file in <dir>", the name shown escaped).
struct KeyFileEntry {
  std::string path;
  std::string problem;  // empty for a file to inspect
};

/// Lists the names in dir that end in ".kdb", hidden ones included (the
/// shell's `dir/*.kdb` would leave those out), sorted byte by byte; the
/// packer's temporary files do not end so. False with the system's reason
/// when the directory cannot be read.
bool listKeyFiles(const std::string& dir, std::vector<std::string>* names, std::string* error);

/// The command line's arguments turned into key files, in order: a directory
/// stands for its key files (listKeyFiles), joined to its path; anything else is a file as given. A directory is listed only when
/// the list reaches it, so only one directory's names are held at a time.
class KeyFileList {
 public:
  explicit KeyFileList(std::vector<std::string> args) : args_(std::move(args)) {}

  /// The next entry; false when the arguments are used up.
  bool next(KeyFileEntry* entry);

 private:
  std::vector<std::string> args_;
  size_t nextArg_ = 0;
  std::string dirPrefix_;  // the directory being walked, with its '/'
  std::vector<std::string> names_;
  size_t nextName_ = 0;
};

}  // namespace qx

#endif  // QX_INSPECT_KEY_FILE_LIST_H_
