#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>

namespace qx {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<TempFileRegistry*> tempFilesToRemove{nullptr};
static_assert(std::atomic<TempFileRegistry*>::is_always_lock_free);

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // One handler at a time in a thread: a second termination signal waits
  // until the first has ended the process.
  for (int other : kTerminationSignals) sigaddset(&action.sa_mask, other);
  sigaction(signal, &action, nullptr);
}

bool startedIgnored(int signal) {
  struct sigaction current = {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void onTerminationSignal(int signal) {
  // Only async-signal-safe calls from here on. removeAll returns at once in
  // a second thread's handler; the first one ends the process.
  if (TempFileRegistry* tempFiles = tempFilesToRemove.load()) tempFiles->removeAll();
  setAction(signal, SIG_DFL);
  // Pending until this handler returns, then the default action ends the
  // process with the signal's status; the other threads end with it.
  raise(signal);
}

}  // namespace

void installTerminationHandlers(TempFileRegistry* tempFiles) {
  tempFilesToRemove.store(tempFiles);
  for (int signal : kTerminationSignals) {
    if (!startedIgnored(signal)) setAction(signal, onTerminationSignal);
  }
}

void removeTerminationHandlers() {
  for (int signal : kTerminationSignals) {
    if (!startedIgnored(signal)) setAction(signal, SIG_DFL);
  }
  tempFilesToRemove.store(nullptr);
}

}  // namespace qx
