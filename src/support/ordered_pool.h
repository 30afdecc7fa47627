// Work on several threads, results in the order of the input: qxinspect's
// files and keyboxgen's documents.
#ifndef QX_SUPPORT_ORDERED_POOL_H_
#define QX_SUPPORT_ORDERED_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qx {

/// Runs work over a sequence of items on `threads` worker threads (at least
/// one) and hands
/// the results back in the order of the items, on the calling thread.
///
/// - next(Item*) gives the next item, false at the end; called on the
///   calling thread, as results are handed back, never ahead of the window.
/// - makeWork() runs once on each worker thread and returns the callable that
///   thread applies to its items (Result(Item&)), so that per-thread state
///   (a library context, a buffer) lives in it and is never shared.
/// - deliver(Result&&) gets each result in item order; returning false stops
///   the run: no further item is taken, results not yet handed back are
///   dropped.
///
/// At most `window` items are in flight (taken but not handed back), so
/// memory is bounded by the window, not by the number of items. A slow item
/// holds back the ones after it, not the workers, until the window is full.
/// Returns false with the reason in *error when a thread cannot be started;
/// nothing is delivered then. What next, makeWork, work or deliver throws
/// (memory running out) stops the run and is thrown on from here, on the
/// calling thread, once every worker has ended: never from a worker.
template <typename Item, typename Result, typename Next, typename MakeWork, typename Deliver>
bool runInOrder(size_t threads, size_t window, Next&& next, MakeWork&& makeWork, Deliver&& deliver,
                std::string* error) {
  /// An item and, once its worker is done, its result.
  struct Slot {
    Item item;
    std::optional<Result> result;
    std::exception_ptr thrown;  // what work threw instead of a result
  };
  std::mutex mutex;
  std::condition_variable itemAdded, resultReady;
  // Slots in item order. A deque keeps references to its elements while
  // slots are added at the back and removed at the front, so a worker can use
  // its slot without holding the lock.
  std::deque<Slot> slots;
  size_t claimed = 0;  // slots from the front that a worker has taken
  bool closing = false;
  std::exception_ptr workerFailed;  // what a worker's makeWork threw

  auto worker = [&] {
    try {
      auto work = makeWork();
      std::unique_lock lock(mutex);
      for (;;) {
        itemAdded.wait(lock, [&] { return closing || claimed < slots.size(); });
        if (closing) return;
        Slot& slot = slots[claimed++];
        lock.unlock();
        try {
          Result result = work(slot.item);
          lock.lock();
          slot.result.emplace(std::move(result));
        } catch (...) {
          if (!lock.owns_lock()) lock.lock();
          slot.thrown = std::current_exception();
        }
        resultReady.notify_one();
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!workerFailed) workerFailed = std::current_exception();
      resultReady.notify_one();
    }
  };

  std::vector<std::thread> pool;
  if (threads == 0) threads = 1;
  if (window == 0) window = 1;
  auto stop = [&] {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    itemAdded.notify_all();
    for (std::thread& t : pool) t.join();
  };
  try {
    for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  } catch (const std::system_error& e) {
    stop();
    *error = std::string("cannot start a thread: ") + e.what();
    return false;
  } catch (const std::bad_alloc&) {
    // A thread's start-up state or the pool's own storage: the same outcome.
    stop();
    *error = "cannot start a thread: out of memory";
    return false;
  } catch (...) {
    stop();
    throw;
  }

  size_t inFlight = 0;  // only this thread adds and removes slots
  bool more = true;
  std::exception_ptr thrown;
  try {
    for (;;) {
      while (more && inFlight < window) {
        Item item;
        if (!next(&item)) {
          more = false;
          break;
        }
        {
          std::lock_guard lock(mutex);
          slots.push_back(Slot{std::move(item), std::nullopt, nullptr});
        }
        itemAdded.notify_one();
        ++inFlight;
      }
      if (inFlight == 0) break;
      std::optional<Result> result;
      {
        std::unique_lock lock(mutex);
        resultReady.wait(lock, [&] { return slots.front().result || slots.front().thrown || workerFailed; });
        if (!slots.front().result) {
          thrown = slots.front().thrown ? slots.front().thrown : workerFailed;
          break;
        }
        result = std::move(slots.front().result);
        slots.pop_front();
        --claimed;
      }
      --inFlight;
      if (!deliver(std::move(*result))) break;
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  stop();
  if (thrown) std::rethrow_exception(thrown);
  return true;
}

}  // namespace qx

#endif  // QX_SUPPORT_ORDERED_POOL_H_
