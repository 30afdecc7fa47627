#include "cli/data_files.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cli/data_file_messages.h"
#include "cli/error_text.h"
#include "cli/pipeline.h"
#include "cli/read_digest.h"
#include "keybox/reader.h"
#include "keybox/split_reader.h"
#include "support/escape.h"
#include "support/regular_file.h"

namespace qx {

std::FILE* openDataFile(const char* path, std::string* error, bool* stream, std::shared_ptr<ReadDigest>* digest,
                        int* fdOut) {
  bool isStream = false;
  int fd;
  if (stream == nullptr) {
    fd = openRegularFile(path, error);
  } else if (std::strcmp(path, kStandardInput) == 0) {
    fd = openStandardInput(error);
    isStream = true;
  } else {
    fd = openRegularFileOrStream(path, &isStream, error);
  }
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  if (digest != nullptr) {
    try {
      *digest = std::make_shared<ReadDigest>();
    } catch (...) {
      close(fd);
      throw;
    }
    file = openDigestedStream(fd, *digest);  // closes fd when it throws
  } else {
    file = fdopen(fd, "r");
    if (file == nullptr) {
      *error = errnoText(errno);
      close(fd);
      return nullptr;
    }
  }
  if (stream != nullptr) *stream = isStream;
  if (fdOut != nullptr) *fdOut = fd;
  return file;
}

StreamIdentity streamIdentityOf(const ArgStep& step) {
  StreamIdentity identity;
  struct stat st;
  struct stat in;
  const bool inKnown = fstat(STDIN_FILENO, &in) == 0 && isStreamMode(in.st_mode);
  if (step.kind == ArgKind::kStdin) {
    if (!inKnown) return identity;
    st = in;
  } else if (stat(step.value, &st) != 0) {
    return identity;
  }
  identity.standardInput = inKnown && in.st_dev == st.st_dev && in.st_ino == st.st_ino;
  // Every open of a FIFO reads the one stream; a character device's opens
  // are apart (two of /dev/null harm nothing), unless it is what standard
  // input reads already.
  identity.stream = S_ISFIFO(st.st_mode) || identity.standardInput;
  identity.dev = st.st_dev;
  identity.ino = st.st_ino;
  return identity;
}

std::string repeatedStreamRefusal(const StreamIdentity& identity, const ArgStep& step,
                                  const std::vector<std::pair<StreamIdentity, const ArgStep*>>& earlier) {
  if (!identity.stream) return {};
  for (const auto& [seen, seenStep] : earlier) {
    if (!seen.stream || seen.dev != identity.dev || seen.ino != identity.ino) continue;
    if (identity.standardInput) return "Error: standard input (-) can be read only once.\n";
    return "Error: stream " + escapeControlChars(seenStep->value) + " (also " + escapeControlChars(step.value) +
           ") can be read only once.\n";
  }
  return {};
}

namespace {

/// Whether the data files' digests are wanted: only the run report carries
/// them, and hashing a large batch on the reading thread is not free.
bool wantsDigests(const PackerRun& run) { return !run.settings.report.empty(); }

/// Where openDataFile keeps the digest of what is read: slot when the run
/// wants digests, none otherwise.
std::shared_ptr<ReadDigest>* digestSlot(const PackerRun& run, std::shared_ptr<ReadDigest>* slot) {
  return wantsDigests(run) ? slot : nullptr;
}

}  // namespace

void prescanDataFile(PackerRun& run, const ArgStep& step) {
  const size_t index = static_cast<size_t>(step.index);
  std::string error;
  bool stream = false;
  // A stream is read once, from here: what the pre-scan takes is hashed too.
  DataStream& kept = run.streams[index];
  std::FILE* file = openDataFile(step.kind == ArgKind::kStdin ? kStandardInput : step.value, &error, &stream,
                                 digestSlot(run, &kept.digest), &kept.fd);
  Printout messages;
  if (file != nullptr) {
    parseKeyboxNum(run.reader, file, &messages, stream ? &kept.head : nullptr);
    if (stream && std::ferror(file)) {
      error = errnoText(errno);
      OPENSSL_cleanse(kept.head.data(), kept.head.size());
      kept.head.clear();
      std::fclose(file);
      file = nullptr;
    } else if (stream) {
      kept.file.reset(file);
    } else {
      std::fclose(file);
      kept.digest.reset();
    }
  }
  if (file == nullptr) {
    run.reporter.error(cannotReadLine(step.value, error));
    ++run.tally.dataFilesWithErrors;
    run.prescanFailures[index] = error;
    return;
  }
  run.reporter.print(messages, run.settings.quiet);  // no progress line while the command line is read
}

namespace {

/// A data file the split reader opened ahead of its turn, kept for its read.
struct OpenedAhead {
  std::unique_ptr<std::FILE, DataStream::Closer> file;
  std::shared_ptr<ReadDigest> digest;  // of what is read of it
  int fd = -1;                         // the descriptor it reads
  uint32_t number = 0;  // of the data file in the run
};

/// The stream kept open by step's pre-scan, if any.
DataStream* keptStream(PackerRun& run, const ArgStep& step) {
  const size_t index = static_cast<size_t>(step.index);
  return index < run.streams.size() && run.streams[index].file ? &run.streams[index] : nullptr;
}

/// The failure step's pre-scan said, or null.
const std::string* prescanFailure(const PackerRun& run, const ArgStep& step) {
  const size_t index = static_cast<size_t>(step.index);
  return index < run.prescanFailures.size() && !run.prescanFailures[index].empty() ? &run.prescanFailures[index]
                                                                                    : nullptr;
}

/// The next data file as the split reader may open it ahead: a regular file
/// only (a stream could keep the read waiting for its writer), and never
/// one already found unreadable. An open that fails is left for its turn,
/// which opens it again and says what it finds then.
NextDataFile nextDataFile(PackerRun& run, const ArgStep& step, uint32_t number, OpenedAhead& ahead) {
  NextDataFile next;
  next.dataFile = number;
  if (step.kind != ArgKind::kDataFile || prescanFailure(run, step) != nullptr || keptStream(run, step) != nullptr) {
    return next;
  }
  next.open = [path = step.value, number, &ahead, hashed = wantsDigests(run)]() -> std::FILE* {
    std::string error;
    std::shared_ptr<ReadDigest> digest;
    int fd = -1;
    std::FILE* file = nullptr;
    try {
      file = openDataFile(path, &error, nullptr, hashed ? &digest : nullptr, &fd);
    } catch (const std::bad_alloc&) {
      return nullptr;  // its turn opens it again, and runs out as the run does
    }
    if (file == nullptr) return nullptr;
    ahead.file.reset(file);
    ahead.fd = fd;
    ahead.digest = std::move(digest);
    ahead.number = number;
    return file;
  };
  next.descriptor = [&ahead] { return ahead.fd; };
  return next;
}

/// Reads one data file in full into the pipeline: by reader's threads when it
/// has any, which read as the one parser on this thread does.
void packDataFile(PackerRun& run, Pipeline& pipeline, SplitReader* reader, uint32_t number, const ArgStep& step,
                  OpenedAhead& ahead, const NextDataFile* next) {
  const char* path = step.value;
  // Closed however the read ends: it may stop with the run out of memory.
  std::unique_ptr<std::FILE, DataStream::Closer> owned;
  std::shared_ptr<ReadDigest> digest;
  int fd = -1;
  if (ahead.file && ahead.number == number) {
    owned = std::move(ahead.file);
    digest = std::move(ahead.digest);
    fd = ahead.fd;
  }
  ahead.file.reset();
  ahead.digest.reset();
  if (const std::string* failure = prescanFailure(run, step)) {
    // Said and counted already; the report has it in its place.
    pipeline.fileUnreadable(number, path, *failure, true);
    return;
  }
  DataStream* stream = keptStream(run, step);
  if (!owned) {
    std::string error;
    if (stream != nullptr) {
      digest = stream->digest;
      fd = stream->fd;
    }
    owned.reset(stream != nullptr ? stream->file.release() : openDataFile(path, &error, nullptr, digestSlot(run, &digest), &fd));
    if (!owned) {
      pipeline.fileUnreadable(number, path, error, false);
      return;
    }
  }
  std::FILE* file = owned.get();
  pipeline.fileStart(number, path);
  KeyboxReadResult result;
  const std::string* head = stream != nullptr ? &stream->head : nullptr;
  if (reader != nullptr) {
    reader->read(run.reader, file, number, pipeline, &result, head, next, fd);
  } else {
    parseKeyboxData(run.reader, file, number, pipeline, &result, head);
  }
  if (stream != nullptr) {
    OPENSSL_cleanse(stream->head.data(), stream->head.size());
    stream->head.clear();
  }
  pipeline.fileEnd(result, digest.get());
}

}  // namespace

int parserThreadsFor(int jobs) {
  // One parser thread reads some 37,000 keyboxes a second. From eight jobs
  // on the workers and the committer take 60,000 a second, which two would
  // only just keep up with (and not where other work takes a core from
  // them, or where many small files cut more pieces): a third keeps the
  // ring full (bench/results.md). Below that, more would only take cores
  // from the workers.
  if (jobs <= 1) return 0;
  if (jobs >= 8) return 3;
  return jobs >= 3 ? 2 : 1;
}

void packDataFiles(PackerRun& run, Pipeline& pipeline) {
  // With the stages on this thread (one job, or a pipeline that fell back to
  // one), so is the read: no thread is started. The reader is made after
  // the file it may open ahead, so that it is gone before that is closed.
  OpenedAhead ahead;
  std::unique_ptr<SplitReader> reader;
  if (pipeline.threads() > 0) {
    SplitOptions options;
    options.parsers = parserThreadsFor(run.settings.jobs);
    try {
      reader = std::make_unique<SplitReader>(options);
      if (reader->threads() == 0) reader.reset();
    } catch (const std::bad_alloc&) {
      // No room for it: the one parser reads the same.
    }
  }
  // parseCmdArgs has stopped the run before any step it refuses.
  std::vector<const ArgStep*> files;
  for (const ArgStep& step : run.commandLine.steps)
    if (step.isDataFile()) files.push_back(&step);
  for (size_t i = 0; i < files.size(); ++i) {
    const uint32_t number = static_cast<uint32_t>(i);  // of the data file in the run
    NextDataFile next;
    if (reader && i + 1 < files.size()) next = nextDataFile(run, *files[i + 1], number + 1, ahead);
    packDataFile(run, pipeline, reader.get(), number, *files[i], ahead, next.open ? &next : nullptr);
  }
}

}  // namespace qx
