// An argv for the packer's tests.
#ifndef QX_TESTS_ARGS_TESTUTIL_H_
#define QX_TESTS_ARGS_TESTUTIL_H_

#include <string>
#include <vector>

namespace qx::test {

/// An argv built from strings; argv[0] is the program name.
class Args {
 public:
  explicit Args(const std::vector<std::string>& args) : strings_{"qxpacker"} {
    strings_.insert(strings_.end(), args.begin(), args.end());
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace qx::test

#endif  // QX_TESTS_ARGS_TESTUTIL_H_
