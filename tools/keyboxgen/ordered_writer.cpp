#include "ordered_writer.h"

#include <algorithm>
#include <new>
#include <optional>

#include "support/ordered_pool.h"

namespace qx::gen {

namespace {

// The maker's own failure, or an allocation failure inside it, as a message:
// either ends the document with "keybox N: reason" rather than the process.
bool makeOne(const KeyboxTextMaker& make, uint32_t index, std::string* text, std::string* error) {
  try {
    return make(index, text, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
}

void failAt(uint32_t index, const std::string& reason, std::string* error) {
  *error = "keybox " + std::to_string(index) + ": " + reason;
}

bool writeInSequence(const OrderedWrite& job, OutputSink* sink, std::string* error) {
  std::string text, reason;
  for (uint32_t i = 1; i <= job.count; ++i) {
    text.clear();
    if (!makeOne(job.make, i, &text, &reason)) {
      failAt(i, reason, error);
      return false;
    }
    if (!sink->write(text)) return true;
    if (job.onWritten) job.onWritten(i);
  }
  return true;
}

/// One keybox as a worker made it: its text, or why it could not be made.
struct MadeKeybox {
  uint32_t index = 0;
  bool ok = false;
  std::string text;
  std::string reason;
};

// Empty when the threads could not be started: nothing was made or written.
std::optional<bool> writeInParallel(const OrderedWrite& job, OutputSink* sink, std::string* error) {
  const uint32_t threads = std::min(job.jobs, job.count);
  uint32_t next = 1;
  bool made = true;
  auto nextIndex = [&](uint32_t* index) {
    if (next > job.count) return false;
    *index = next++;
    return true;
  };
  auto makeWork = [&job] {
    return [&job](uint32_t index) {
      MadeKeybox keybox;
      keybox.index = index;
      keybox.ok = makeOne(job.make, index, &keybox.text, &keybox.reason);
      return keybox;
    };
  };
  // Stops the run at the first keybox that could not be made or written.
  auto deliver = [&](MadeKeybox&& keybox) {
    if (!keybox.ok) {
      failAt(keybox.index, keybox.reason, error);
      made = false;
      return false;
    }
    if (!sink->write(keybox.text)) return false;
    if (job.onWritten) job.onWritten(keybox.index);
    return true;
  };
  std::string threadError;
  if (!runInOrder<uint32_t, MadeKeybox>(threads, static_cast<size_t>(threads) * kKeyboxesInFlightPerJob, nextIndex,
                                        makeWork, deliver, &threadError)) {
    return std::nullopt;
  }
  return made;
}

}  // namespace

bool writeKeyboxesInOrder(const OrderedWrite& job, OutputSink* sink, std::string* error) {
  // Without the threads asked for, the calling thread makes every keybox.
  if (job.jobs > 1 && job.count > 1) {
    std::optional<bool> result = writeInParallel(job, sink, error);
    if (result.has_value()) return *result;
  }
  return writeInSequence(job, sink, error);
}

KeyboxTextMaker generatedKeyboxMaker(const KeyboxBatch& batch, const LineStyle& style) {
  return [&batch, style](uint32_t index, std::string* text, std::string* error) {
    GeneratedKeybox keybox;
    if (!makeKeybox(batch, index, &keybox, error)) return false;
    appendKeybox(style, keybox, text);
    return true;
  };
}

}  // namespace qx::gen
