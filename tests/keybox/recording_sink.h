// A sink that records every call a read of keyboxes makes and every byte it
// hands on, so that two reads (one parser, the split reader) can be held
// equal: for the split reader's tests and its fuzz target.
#ifndef QX_TESTS_KEYBOX_RECORDING_SINK_H_
#define QX_TESTS_KEYBOX_RECORDING_SINK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keybox/reader.h"

namespace qx::test {

/// Every call a read makes to its sink, and every byte of what it hands on.
class RecordingSink : public KeyboxSink {
 public:
  ParsedKeybox* emptyKeybox() override {
    calls += "e";
    filling_ = std::make_unique<ParsedKeybox>();
    return filling_.get();
  }
  void keyboxRead(ParsedKeybox* keybox) override {
    calls += keybox == filling_.get() ? "r" : "R?";
    note(*keybox);
  }
  void readEnded(ParsedKeybox* keybox) override {
    calls += keybox == filling_.get() ? "x" : "X?";
    note(*keybox);
  }

  std::string calls;  // e: a value taken, r: a keybox handed on, x: the read's end
  std::vector<std::string> values;

 private:
  void note(const ParsedKeybox& k) {
    std::string v(reinterpret_cast<const char*>(&k.record), sizeof k.record);
    v += "|" + k.notes.deviceId + "|" + k.notes.refusal + "|";
    for (const std::string& w : k.notes.warnings) v += w + ";";
    v += "|" + std::to_string(k.dataFile) + "," + std::to_string(k.index) + "," + std::to_string(k.declared);
    v += "|" + k.before.textOf(Stream::kStdout) + "|" + k.before.textOf(Stream::kStderr);
    values.push_back(v);
  }
  std::unique_ptr<ParsedKeybox> filling_;
};

/// All that a read shows: its result, its sink's calls and values, the
/// carried state after it.
struct Seen {
  int32_t result = 0;
  KeyboxReadResult read;
  ReaderState state;
  RecordingSink sink;
};

}  // namespace qx::test

#endif  // QX_TESTS_KEYBOX_RECORDING_SINK_H_
