// What the split reader's tests share: files that fail part-way, a sink
// that records every call, and the comparison with one parser's read.
#ifndef QX_KEYBOX_SPLIT_READER_TEST_SUPPORT_H_
#define QX_KEYBOX_SPLIT_READER_TEST_SUPPORT_H_

#include "keybox/split_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keybox/boundary_scan.h"
#include "recording_sink.h"
#include "testutil.h"

namespace qx::test {

/// A file that gives content and then, from failAt on, a read error (EIO);
/// it seeks to its start only, as the reader asks.
struct FailingFile {
  std::string content;
  size_t failAt;
  size_t at = 0;
};

inline FilePtr failingFile(FailingFile* f) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t size) -> ssize_t {
    auto* file = static_cast<FailingFile*>(c);
    if (file->at >= file->failAt) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, std::min(file->content.size(), file->failAt) - file->at);
    std::memcpy(buf, file->content.data() + file->at, n);
    file->at += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    if (whence != SEEK_SET) return -1;
    static_cast<FailingFile*>(c)->at = static_cast<size_t>(*offset);
    return 0;
  };
  // Unbuffered, so that each of the reader's reads reaches it as asked.
  FilePtr file(fopencookie(f, "r", io), &std::fclose);
  if (!file) throw std::runtime_error("fopencookie failed");
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

using test::fileWith;

/// The carried state a run may bring to a read: a block selected and a slot
/// taken by the data files before.
inline ReaderState carriedIn() {
  ReaderState state;
  state.selection.key = KeyChoice::kRsa;
  state.selection.certificateIndex = 2;
  state.keynum = 9;
  return state;
}

inline void expectSameResult(const KeyboxReadResult& one, const KeyboxReadResult& split) {
  EXPECT_EQ(split.declared, one.declared);
  EXPECT_EQ(split.found, one.found);
  EXPECT_EQ(split.dataFileError, one.dataFileError);
  EXPECT_EQ(split.readErrno, one.readErrno);
  EXPECT_EQ(split.xmlError, one.xmlError);
  EXPECT_EQ(split.xmlErrorLine, one.xmlErrorLine);
  EXPECT_EQ(split.failure, one.failure);
}

inline void expectSame(const Seen& one, const Seen& split) {
  EXPECT_EQ(split.result, one.result);
  EXPECT_EQ(split.sink.calls, one.sink.calls);
  ASSERT_EQ(split.sink.values.size(), one.sink.values.size());
  for (size_t i = 0; i < one.sink.values.size(); ++i) {
    EXPECT_TRUE(split.sink.values[i] == one.sink.values[i]) << "value " << i;
  }
  expectSameResult(one.read, split.read);
  EXPECT_EQ(split.state.keynum, one.state.keynum);
  EXPECT_EQ(split.state.selection.key, one.state.selection.key);
  EXPECT_EQ(split.state.selection.certificateIndex, one.state.selection.certificateIndex);
}

inline std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

inline std::string keyboxes(int n, const std::string& prefix = "dev-") {
  std::string all;
  for (int i = 0; i < n; ++i) all += keybox(prefix + std::to_string(i));
  return all;
}

inline std::string document(const std::string& body, const std::string& prolog = "<?xml version=\"1.0\"?>\n") {
  return prolog + "<KeyboxFile>\n<NumberOfKeyboxes>6</NumberOfKeyboxes>\n" + body + "</KeyboxFile>\n";
}

/// A keybox whose certificates come before any Key and any count: they
/// take the block and slots the keybox before it left.

/// Each of files opened afresh, from its start: one set for each read.
struct OpenFiles {
  explicit OpenFiles(const std::vector<FailingFile>& files) : copies(files) {
    for (FailingFile& f : copies) open.push_back(failingFile(&f));
  }
  std::vector<FailingFile> copies;  // where each file's reads stand
  std::vector<FilePtr> open;
};

}  // namespace qx::test

#endif  // QX_KEYBOX_SPLIT_READER_TEST_SUPPORT_H_
