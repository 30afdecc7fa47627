// split_read: the split reader alone, with nothing downstream, over the data
// files it is given: how fast parser threads supply keyboxes, and what many
// files cost against one. Prints one line: keyboxes, seconds, keyboxes a
// second.
//
//   split_read PARSERS AHEAD FILE...   (AHEAD 1: each next file begun ahead)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "keybox/reader.h"
#include "keybox/split_reader.h"

namespace qx {
namespace {

/// Takes keyboxes and forgets them, reusing a few values.
class CountingSink final : public KeyboxSink {
 public:
  ParsedKeybox* emptyKeybox() override {
    if (values_.size() < 64) values_.push_back(std::make_unique<ParsedKeybox>());
    ParsedKeybox* value = values_[next_++ % values_.size()].get();
    initElm(value);
    value->before.clear();
    return value;
  }
  void keyboxRead(ParsedKeybox*) override { ++keyboxes; }
  void readEnded(ParsedKeybox*) override {}

  size_t keyboxes = 0;

 private:
  std::vector<std::unique_ptr<ParsedKeybox>> values_;
  size_t next_ = 0;
};

int run(int parsers, bool ahead, const std::vector<std::string>& paths) {
  SplitReader reader({.parsers = parsers, .keyboxesPerPiece = 16, .piecesAhead = 0});
  ReaderState state;
  CountingSink sink;
  std::vector<std::FILE*> files(paths.size(), nullptr);
  const auto openFile = [&](size_t i) {
    files[i] = std::fopen(paths[i].c_str(), "r");
    if (files[i] == nullptr) std::perror(paths[i].c_str());
    return files[i];
  };
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (files[i] == nullptr && openFile(i) == nullptr) return 1;
    NextDataFile next{.dataFile = static_cast<uint32_t>(i + 1), .open = nullptr, .descriptor = nullptr};
    if (ahead && i + 1 < paths.size()) next.open = [&openFile, i] { return openFile(i + 1); };
    KeyboxReadResult result;
    reader.read(state, files[i], static_cast<uint32_t>(i), sink, &result, nullptr, &next);
    std::fclose(files[i]);
    if (result.dataFileError) std::fprintf(stderr, "%s: %s\n", paths[i].c_str(), result.failure.c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu keyboxes %.3f s %.0f keyboxes/s\n", sink.keyboxes, seconds, sink.keyboxes / seconds);
  return 0;
}

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: split_read PARSERS AHEAD FILE...\n");
    return 2;
  }
  return qx::run(std::atoi(argv[1]), std::atoi(argv[2]) != 0, std::vector<std::string>(argv + 3, argv + argc));
}
