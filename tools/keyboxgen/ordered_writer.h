// Keyboxes made on several threads and written in index order, with a
// bounded number in flight.
#ifndef QX_TOOLS_KEYBOXGEN_ORDERED_WRITER_H_
#define QX_TOOLS_KEYBOXGEN_ORDERED_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "batch.h"
#include "document.h"
#include "output_sink.h"

namespace qx::gen {

/// Keyboxes in flight (being made or made and waiting for their turn) per
/// job: enough that a slow keybox does not leave the others idle, few enough
/// that memory stays a few hundred kilobytes per job.
inline constexpr uint32_t kKeyboxesInFlightPerJob = 4;

/// Appends the text of keybox index (from 1) to text, or returns false with
/// a message. Called from several threads at once, for different indexes.
using KeyboxTextMaker = std::function<bool(uint32_t index, std::string* text, std::string* error)>;

/// Called on the writing thread after each keybox went to the sink, with
/// the count written so far.
using WrittenCallback = std::function<void(uint32_t written)>;

/// What one ordered write does: keyboxes 1 to count, made by make on jobs
/// threads (1: on the calling thread alone), each handed to the sink in
/// index order as soon as it and every one before it are made.
struct OrderedWrite {
  uint32_t count = 0;
  uint32_t jobs = 1;
  KeyboxTextMaker make;
  WrittenCallback onWritten;
};

/// Writes the keyboxes to sink in order. Stops at the first write failure,
/// which stays in the sink (the caller reads sink->error()), and returns
/// true then: the keyboxes were made. Returns false with "keybox N: reason"
/// for the first keybox in order that could not be made (allocation failure
/// included); what came before it may have reached the sink. When the
/// threads cannot be started the calling thread makes every keybox itself.
/// Every thread is joined before it returns.
bool writeKeyboxesInOrder(const OrderedWrite& job, OutputSink* sink, std::string* error);

/// The maker of generated keyboxes from batch, laid out in style. The batch
/// must outlive it and is only read.
KeyboxTextMaker generatedKeyboxMaker(const KeyboxBatch& batch, const LineStyle& style);

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_ORDERED_WRITER_H_
