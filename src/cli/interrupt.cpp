#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "cli/run_report.h"

namespace qx {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// The one thread that takes the termination signals, and what it needs:
/// the signals are blocked in every other thread (they inherit the mask of
/// the thread that installs it, before the run starts its own), so the
/// clean-up is ordinary code and never interrupts a thread in the middle of
/// its bookkeeping.
struct SignalThread {
  std::mutex mutex;                       // guards tempFiles and stopping
  TempFileRegistry* tempFiles = nullptr;  // what to remove at the end
  RunReport* report = nullptr;            // what to finish first, if anything
  PlacedAheadFiles* placedAhead = nullptr;  // key files in place not all counted yet
  bool syncReport = false;
  bool stopping = false;                  // removeTerminationHandlers has begun
  sigset_t taken;                         // the signals it waits for, blocked by the installer
  pthread_t thread{};  // not a std::thread: one still running when the process exits must not end it
  bool running = false;
};

// Process-wide: signals are the process's, so this is the one registry that
// is not passed along.
SignalThread signalThread;

/// Ends the process by signal, as its default action would, after removing
/// the run's temporary files. The registry and this thread's state stay
/// locked until the end: no other thread makes a file, or reports a step
/// that the clean-up made fail, nor takes the handling away meanwhile.
[[noreturn]] void endBy(int signal, TempFileRegistry* tempFiles) {
  if (tempFiles != nullptr) tempFiles->removeAllForTheEnd();
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Pending on this thread while blocked; delivered once unblocked, and the
  // default action ends every thread with the signal's status.
  raise(signal);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + signal);  // not reached
}

void* takeSignals(void*) {
  for (;;) {
    siginfo_t info = {};
    const int signal = sigwaitinfo(&signalThread.taken, &info);
    if (signal < 0) continue;  // EINTR: a stop or continue of the process
    signalThread.mutex.lock();
    // The wake-up that removeTerminationHandlers queues to this thread.
    if (signalThread.stopping && info.si_code == SI_QUEUE && info.si_pid == getpid() &&
        info.si_value.sival_ptr == &signalThread) {
      signalThread.mutex.unlock();
      return nullptr;
    }
    // No key file is counted from here on, and those in place but not
    // counted go; the report says what was counted until now, and is put in
    // place as a finished one is; then the temporary key files go.
    if (signalThread.placedAhead != nullptr) {
      signalThread.placedAhead->stopForTheEnd();
      signalThread.placedAhead->removeUncountedForTheEnd();
    }
    if (signalThread.report != nullptr) signalThread.report->finishInterrupted(signal, signalThread.syncReport);
    endBy(signal, signalThread.tempFiles);  // with the mutex held
  }
}

bool startedIgnored(int signal) {
  struct sigaction current = {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void installTerminationHandlers(TempFileRegistry* tempFiles) {
  {
    std::lock_guard<std::mutex> lock(signalThread.mutex);
    signalThread.tempFiles = tempFiles;
    if (signalThread.running) return;
    signalThread.stopping = false;
  }
  // A signal the process was started with ignored stays ignored, and one
  // started blocked stays blocked, as before the run: neither is taken.
  sigset_t current;
  pthread_sigmask(SIG_SETMASK, nullptr, &current);
  sigemptyset(&signalThread.taken);
  bool any = false;
  for (int signal : kTerminationSignals) {
    if (startedIgnored(signal) || sigismember(&current, signal) == 1) continue;
    sigaddset(&signalThread.taken, signal);
    any = true;
  }
  if (!any) return;
  pthread_sigmask(SIG_BLOCK, &signalThread.taken, nullptr);
  if (pthread_create(&signalThread.thread, nullptr, takeSignals, nullptr) != 0) {
    // No thread to be had: the signals keep their default actions, and the
    // run goes on as it would without them.
    pthread_sigmask(SIG_UNBLOCK, &signalThread.taken, nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(signalThread.mutex);
  signalThread.running = true;
}

void setInterruptedReport(RunReport* report, bool sync) {
  std::lock_guard<std::mutex> lock(signalThread.mutex);
  signalThread.report = report;
  signalThread.syncReport = sync;
}

void setPlacedAheadFiles(PlacedAheadFiles* files) {
  std::lock_guard<std::mutex> lock(signalThread.mutex);
  signalThread.placedAhead = files;
}

void removeTerminationHandlers() {
  {
    std::lock_guard<std::mutex> lock(signalThread.mutex);
    signalThread.report = nullptr;
    signalThread.placedAhead = nullptr;
    if (!signalThread.running) {
      signalThread.tempFiles = nullptr;
      return;
    }
    signalThread.stopping = true;
  }
  // Any one of the taken signals, queued to the thread itself with a value
  // no other sender has, wakes it; a real one that comes first ends the run
  // as any other would.
  for (int signal : kTerminationSignals) {
    if (sigismember(&signalThread.taken, signal) == 1) {
      sigval wake = {};
      wake.sival_ptr = &signalThread;
      pthread_sigqueue(signalThread.thread, signal, wake);
      break;
    }
  }
  pthread_join(signalThread.thread, nullptr);
  {
    std::lock_guard<std::mutex> lock(signalThread.mutex);
    signalThread.running = false;
    signalThread.tempFiles = nullptr;
  }
  // A signal that came meanwhile is delivered here, with its default action.
  pthread_sigmask(SIG_UNBLOCK, &signalThread.taken, nullptr);
}

}  // namespace qx
