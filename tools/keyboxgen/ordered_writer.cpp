#include "ordered_writer.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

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

/// One place of the window: the text of the keybox whose index modulo the
/// window size is the place's, once a worker made it, or why it could not.
struct Slot {
  bool done = false;
  bool failed = false;
  std::string text;
  std::string reason;
};

/// What the writing thread and the workers share, all under mutex. Workers
/// claim indexes in order, never one a window's length past the next to
/// write, so at most that many keyboxes are held at once; lastToMake drops
/// to a failed index so that nothing past it is made.
struct Window {
  std::mutex mutex;
  std::condition_variable made;  // the writer waits for its next slot
  std::condition_variable room;  // workers wait for a free slot or stop
  std::vector<Slot> slots;
  uint32_t nextClaim = 1;
  uint32_t nextWrite = 1;
  uint32_t lastToMake = 0;
  bool stop = false;

  Slot& slotFor(uint32_t index) { return slots[index % slots.size()]; }
};

void work(Window* w, const KeyboxTextMaker* make) {
  std::string text, reason;
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->room.wait(lock, [w] {
      return w->stop || w->nextClaim > w->lastToMake || w->nextClaim - w->nextWrite < w->slots.size();
    });
    if (w->stop || w->nextClaim > w->lastToMake) return;
    const uint32_t index = w->nextClaim++;
    lock.unlock();
    text.clear();
    reason.clear();
    const bool ok = makeOne(*make, index, &text, &reason);
    lock.lock();
    Slot& slot = w->slotFor(index);
    // Swapping hands the slot's old buffer back for reuse: no copy, and the
    // memory held stays what the window holds.
    slot.text.swap(text);
    slot.reason.swap(reason);
    slot.failed = !ok;
    slot.done = true;
    if (!ok) w->lastToMake = std::min(w->lastToMake, index);
    w->made.notify_one();
  }
}

/// The workers of one write; whichever way the write ends, they are told to
/// stop and joined.
struct Workers {
  Window* window = nullptr;
  std::vector<std::thread> threads;

  ~Workers() {
    {
      std::lock_guard lock(window->mutex);
      window->stop = true;
    }
    window->room.notify_all();
    for (std::thread& t : threads) t.join();
  }
};

// Empty when no worker could be started (nothing written yet).
std::optional<bool> writeInParallel(const OrderedWrite& job, OutputSink* sink, std::string* error) {
  Window w;
  Workers workers{&w, {}};
  const uint32_t threads = std::min(job.jobs, job.count);
  try {
    w.slots.resize(static_cast<size_t>(threads) * kKeyboxesInFlightPerJob);
    workers.threads.reserve(threads);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  w.lastToMake = job.count;
  for (uint32_t t = 0; t < threads; ++t) {
    try {
      workers.threads.emplace_back(work, &w, &job.make);
    } catch (const std::system_error&) {
      break;  // the system refused a thread: go on with those there are
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (workers.threads.empty()) return std::nullopt;

  std::string text;
  for (uint32_t i = 1; i <= job.count; ++i) {
    {
      std::unique_lock lock(w.mutex);
      Slot& slot = w.slotFor(i);
      w.made.wait(lock, [&slot] { return slot.done; });
      slot.done = false;
      if (slot.failed) {
        failAt(i, slot.reason, error);
        return false;
      }
      text.swap(slot.text);
      w.nextWrite = i + 1;
    }
    w.room.notify_one();
    if (!sink->write(text)) return true;
    if (job.onWritten) job.onWritten(i);
  }
  return true;
}

}  // namespace

bool writeKeyboxesInOrder(const OrderedWrite& job, OutputSink* sink, std::string* error) {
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

uint32_t defaultJobs() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return static_cast<uint32_t>(std::clamp(count, 1, static_cast<int>(kMaxDefaultJobs)));
}

}  // namespace qx::gen
