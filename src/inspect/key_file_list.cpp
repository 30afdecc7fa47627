#include "inspect/key_file_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "inspect/inspect.h"
#include "keyfile/layout.h"
#include "support/escape.h"

namespace qx {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// A path that stat cannot reach counts as no directory, so next() passes it on as a file.
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool listKeyFiles(const std::string& dir, std::vector<std::string>* names, std::string* error) {
  names->clear();
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) {
    *error = std::strerror(errno);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = readdir(d.get());
    if (entry == nullptr) break;
    if (isKeyFileName(entry->d_name)) names->emplace_back(entry->d_name);
  }
  if (errno != 0) {
    *error = std::strerror(errno);
    names->clear();
    return false;
  }
  // std::string compares as unsigned char: byte order, whatever the locale.
  std::sort(names->begin(), names->end());
  return true;
}

bool KeyFileList::next(KeyFileEntry* entry) {
  entry->problem.clear();
  while (nextName_ == names_.size()) {
    names_.clear();
    nextName_ = 0;
    if (nextArg_ == args_.size()) return false;
    const std::string& arg = args_[nextArg_++];
    if (!isDirectory(arg)) {
      entry->path = arg;
      return true;
    }
    std::string error;
    if (!listKeyFiles(arg, &names_, &error)) {
      entry->path = arg;
      entry->problem = "cannot read " + escapeToAscii(arg) + ": " + error;
      return true;
    }
    if (names_.empty()) {
      // An empty batch must not pass as a checked one.
      entry->path = arg;
      entry->problem = "no key file in " + escapeToAscii(arg);
      return true;
    }
    dirPrefix_ = arg.back() == '/' ? arg : arg + "/";
  }
  entry->path = dirPrefix_ + names_[nextName_++];
  return true;
}

}  // namespace qx
