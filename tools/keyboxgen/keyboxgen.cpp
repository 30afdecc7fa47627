// keyboxgen: writes a keybox data file of generated test-only keys, for
// trying and measuring the packer at production sizes.
//
// The output is streamed keybox by keybox, so memory does not grow with the
// count; keyboxes are made on several threads and written in order. Exit status: 0 when the whole document was written, 1 when key
// making or a write failed, 2 for a usage error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "batch.h"
#include "document.h"
#include "gen_options.h"
#include "ordered_writer.h"
#include "output_sink.h"
#include "support/escape.h"
#include "support/process.h"
#include "support/version.h"

namespace qx::gen {
namespace {

/// The progress line on a terminal's standard error: rewritten in place
/// whenever the percentage moves, finished with a line break.
struct Progress {
  bool enabled = false;
  uint32_t total = 0;
  uint32_t shownPercent = 101;

  void update(uint32_t done) {
    if (!enabled) return;
    uint32_t percent = total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
    if (percent == shownPercent) return;
    shownPercent = percent;
    std::fprintf(stderr, "\rkeyboxgen: %u of %u keyboxes (%u%%)", done, total, percent);
  }
  void finish() {
    if (enabled) std::fputc('\n', stderr);
  }
};

int writeDocument(const GenOptions& options, int fd, const char* where) {
  std::string error;
  KeyboxBatch batch;
  if (!makeBatch(options.poolSize, options.jobs, &batch, &error)) {
    std::fprintf(stderr, "keyboxgen: %s\n", error.c_str());
    return 1;
  }
  Progress progress{isatty(STDERR_FILENO) == 1, options.count};
  OutputSink sink(fd);
  std::string text;
  appendDocumentHead(options.style, options.count, &text);
  sink.write(text);
  OrderedWrite keyboxes{options.count, options.jobs, generatedKeyboxMaker(batch, options.style),
                        [&progress](uint32_t written) { progress.update(written); }};
  if (sink.error() == 0 && !writeKeyboxesInOrder(keyboxes, &sink, &error)) {
    progress.finish();
    std::fprintf(stderr, "keyboxgen: %s\n", error.c_str());
    return 1;
  }
  progress.finish();
  text.clear();
  appendDocumentTail(options.style, &text);
  sink.write(text);
  sink.flush();
  int err = sink.error();
  if (err == 0 && fd != STDOUT_FILENO && close(fd) != 0) err = errno;
  if (err != 0) {
    std::fprintf(stderr, "keyboxgen: cannot write %s: %s\n", escapeControlChars(where).c_str(), std::strerror(err));
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  GenOptions options;
  std::string error;
  if (!parseGenArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "keyboxgen: %s\n%s", error.c_str(), kGenUsage);
    return 2;
  }
  if (options.help || options.version) {
    if (options.help) std::fputs(kGenUsage, stdout);
    if (options.version) std::printf("keyboxgen %s\n", kVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.output.empty()) return writeDocument(options, STDOUT_FILENO, "standard output");
  // Owner only: the file holds private keys, test-only as they are.
  int fd = open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    std::fprintf(stderr, "keyboxgen: cannot open %s: %s\n", escapeControlChars(options.output).c_str(),
                 std::strerror(err));
    return 1;
  }
  return writeDocument(options, fd, options.output.c_str());
}

}  // namespace
}  // namespace qx::gen

int main(int argc, char** argv) {
  std::string error;
  if (!qx::startTool(&error)) {
    std::fprintf(stderr, "keyboxgen: %s\n", error.c_str());
    return 1;
  }
  // An allocation failure outside the keybox makers, which report their own.
  try {
    return qx::gen::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("keyboxgen: out of memory\n", stderr);
    return 1;
  }
}
