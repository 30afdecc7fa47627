#include "cli/data_files.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/data_file_messages.h"
#include "cli/error_text.h"
#include "cli/pipeline.h"
#include "keybox/reader.h"
#include "support/regular_file.h"

namespace qx {

std::FILE* openDataFile(const char* path, std::string* error, bool* stream) {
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
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    *error = errnoText(errno);
    close(fd);
    return nullptr;
  }
  if (stream != nullptr) *stream = isStream;
  return file;
}

void prescanDataFile(PackerRun& run, const ArgStep& step) {
  const size_t index = static_cast<size_t>(step.index);
  std::string error;
  bool stream = false;
  std::FILE* file = openDataFile(step.kind == ArgKind::kStdin ? kStandardInput : step.value, &error, &stream);
  Printout messages;
  if (file != nullptr) {
    DataStream& kept = run.streams[index];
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

/// Reads one data file in full into the pipeline.
void packDataFile(PackerRun& run, Pipeline& pipeline, uint32_t number, const ArgStep& step) {
  const size_t index = static_cast<size_t>(step.index);
  const char* path = step.value;
  if (index < run.prescanFailures.size() && !run.prescanFailures[index].empty()) {
    // Said and counted already; the report has it in its place.
    pipeline.fileUnreadable(number, path, run.prescanFailures[index], true);
    return;
  }
  DataStream* stream = index < run.streams.size() && run.streams[index].file ? &run.streams[index] : nullptr;
  std::string error;
  std::FILE* file = stream != nullptr ? stream->file.release() : openDataFile(path, &error);
  if (file == nullptr) {
    pipeline.fileUnreadable(number, path, error, false);
    return;
  }
  // Closed however the read ends: it may stop with the run out of memory.
  const std::unique_ptr<std::FILE, DataStream::Closer> owned(file);
  pipeline.fileStart(number, path);
  KeyboxReadResult result;
  parseKeyboxData(run.reader, file, number, pipeline, &result, stream != nullptr ? &stream->head : nullptr);
  if (stream != nullptr) {
    OPENSSL_cleanse(stream->head.data(), stream->head.size());
    stream->head.clear();
  }
  pipeline.fileEnd(result);
}

}  // namespace

void packDataFiles(PackerRun& run, Pipeline& pipeline) {
  uint32_t number = 0;  // of the data file in the run
  // parseCmdArgs has stopped the run before any step it refuses.
  for (const ArgStep& step : run.commandLine.steps)
    if (step.isDataFile()) packDataFile(run, pipeline, number++, step);
}

}  // namespace qx
