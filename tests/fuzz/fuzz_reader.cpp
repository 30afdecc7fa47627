// Feeds arbitrary documents to the keybox reader, and with it the workers'
// conversion and key file writer and the committer, as a run does. Each
// document is packed twice, in 64 KiB chunks by one job and in small ones by
// several workers, and both runs must print, count and write exactly the
// same: neither the chunking nor the number of jobs may ever show. Every key file written must be complete (nothing else left in the
// output directory) and pass the inspector's layout checks. Key files go to a
// temporary directory, removed after every input.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/driver.h"
#include "cli/pipeline.h"
#include "fuzz_support.h"
#include "inspect/inspect.h"
#include "keybox/reader.h"
#include "keyfile/header.h"
#include "keyfile/writer.h"
#include "support/escape.h"

namespace qx {
namespace {

[[noreturn]] void fail(const std::string& what) { fuzzFail("fuzz_reader", what); }

InspectContext& context() { return fuzzInspectContext("fuzz_reader"); }

// Absolute, so that the fuzzer's own relative paths stay valid. The writer
// makes every missing directory along it, so both levels are removed after
// each input: however the fuzzer ends, nothing of a finished input remains.
std::string workDir;
std::string outDir;

bool setUp() {
  char dir[] = "/tmp/qxfuzz-reader-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("cannot make a temporary directory");
  workDir = dir;
  outDir = workDir + "/out";
  return true;
}

/// What one read of a document did, as far as it can be seen from outside.
struct ReadOutcome {
  int32_t result = 0;
  int32_t declared = 0;
  int32_t found = 0;
  RunTally tally;                             // what this read added
  std::string out, err;                       // its standard output and error
  std::map<std::string, std::string> records; // key file name -> its CA record
};

/// Standard output and error redirected into memory for one run. The
/// committer prints through the stdout and stderr streams only; the fuzzer
/// and the sanitizers write to the file descriptor and are not caught.
class StreamCapture {
 public:
  StreamCapture() : savedOut_(stdout), savedErr_(stderr) {
    stdout = open_memstream(&outText_, &outSize_);
    stderr = open_memstream(&errText_, &errSize_);
    if (stdout == nullptr || stderr == nullptr) fail("open_memstream failed");
  }
  ~StreamCapture() { finish(nullptr, nullptr); }
  void finish(std::string* out, std::string* err) {
    if (savedOut_ == nullptr) return;
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = savedOut_;
    stderr = savedErr_;
    savedOut_ = savedErr_ = nullptr;
    if (out != nullptr) out->assign(outText_, outSize_);
    if (err != nullptr) err->assign(errText_, errSize_);
    std::free(outText_);
    std::free(errText_);
  }

 private:
  std::FILE* savedOut_;
  std::FILE* savedErr_;
  char* outText_ = nullptr;
  char* errText_ = nullptr;
  size_t outSize_ = 0, errSize_ = 0;
};

bool isLayoutCheck(const std::string& check) {
  // The content checks (a key that decodes and matches its certificate, a
  // chain whose links verify, its dates in force, its root trusted) judge
  // the document, which the packer only copies; the rest judge what the
  // packer wrote.
  for (std::string_view content : {".key", ".cert", ".key_match", ".issuer", ".validity", ".trust"}) {
    const size_t dot = check.find('.');
    if (dot != std::string::npos && check.compare(dot, std::string::npos, content) == 0) return false;
  }
  return true;
}

std::string readWhole(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path);
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  std::fclose(f);
  return bytes;
}

/// The names in dir; none when it does not exist.
std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

/// Takes every key file out of the output directory, checking that nothing
/// else is there and that each one is whole, owner-only and well laid out.
void collectKeyFiles(std::map<std::string, std::string>* records) {
  for (const std::string& name : namesIn(outDir)) {
    const std::string path = outDir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(name + " is not a regular file");
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".kdb") != 0) fail("left behind: " + name);
    if ((st.st_mode & 07777) != 0600) fail(name + " is not owner-only");
    const std::string bytes = readWhole(path);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const KeyFileReport report = inspectKeyFile(context(), path, data, bytes.size());
    for (const InspectFailure& f : report.failures) {
      if (isLayoutCheck(f.check)) fail(name + ": " + f.check + ": " + f.message);
    }
    (*records)[name] = bytes.substr(kKdbHeaderSize);
    if (unlink(path.c_str()) != 0) fail("cannot remove " + path);
  }
  rmdir(outDir.c_str());
  rmdir(workDir.c_str());
}

ReadOutcome readDocument(const uint8_t* data, size_t size, size_t chunk, int jobs) {
  static const uint8_t runKey[16] = {};
  PackerRun run;
  // Every input starts from a fresh carried state, so that a finding
  // reproduces alone.
  run.reader.chunkSize = chunk;
  KeyFileSettings keyFiles;
  OutDir out(outDir);
  keyFiles.dir = &out;
  keyFiles.runKey = runKey;
  keyFiles.headerSize = static_cast<int32_t>(kKdbHeaderSize);
  keyFiles.capacity = static_cast<uint32_t>(flashkeynum);

  ReadOutcome outcome;
  KeyboxReadResult read;
  {
    StreamCapture capture;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (file == nullptr) fail("fmemopen failed");
    Printout messages;
    parseKeyboxNum(run.reader, file, &messages);
    run.reporter.print(messages, false);
    Pipeline pipeline(run, keyFiles, jobs);
    pipeline.fileStart(0, "fuzz.xml");
    outcome.result = parseKeyboxData(run.reader, file, 0, pipeline, &read);
    pipeline.fileEnd(read);
    pipeline.finish();
    std::fclose(file);
    capture.finish(&outcome.out, &outcome.err);
  }
  outcome.declared = read.declared;
  outcome.found = read.found;
  outcome.tally = run.tally;
  collectKeyFiles(&outcome.records);
  if (outcome.records.size() > outcome.tally.keyFilesWritten) fail("more key files than the tally counts");
  return outcome;
}

/// The output with the value of every "CRC: %x \n" line taken out: the
/// header's CRC covers its time stamp, which two reads need not share.
std::string withoutCrcs(std::string out) {
  static constexpr std::string_view kCrc = "CRC: ";
  for (size_t at = out.find(kCrc); at != std::string::npos; at = out.find(kCrc, at + kCrc.size())) {
    const size_t end = out.find(" \n", at);
    if (end != std::string::npos) out.erase(at + kCrc.size(), end - at - kCrc.size());
  }
  return out;
}

/// Standard error with each XML error line ("%s at line %lu \n") reduced to
/// the fact that there is one. expat can name one fault differently, and on
/// the next line, depending on where a chunk ends (in the epilog "not
/// well-formed (invalid token) at line 174" in one chunk, "junk after
/// document element at line 175" in bytes); everything else must agree.
std::string withoutXmlErrorTexts(const std::string& err) {
  std::string kept;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end + 1 - start);
    const size_t at = line.rfind(" at line ");
    const bool xmlError = at != std::string::npos && line.compare(0, 7, "Error: ") != 0 &&
                          line.compare(0, 9, "Warning: ") != 0;
    kept += xmlError ? std::string("<XML error>\n") : line;
  }
  return kept + err.substr(start);
}

/// Where two texts part, with a little of each from there, for the report.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return " at byte " + std::to_string(at) + ":\n  whole: " + escapeToAscii(a.substr(from, 120)) +
         "\n  chunked: " + escapeToAscii(b.substr(from, 120));
}

void expectSame(const ReadOutcome& a, const ReadOutcome& b, size_t chunk, int jobs) {
  const std::string where =
      " differs when read in chunks of " + std::to_string(chunk) + " by " + std::to_string(jobs) + " jobs";
  if (a.result != b.result) fail("result" + where);
  if (a.declared != b.declared || a.found != b.found) fail("keybox count" + where);
  if (a.tally.keyFilesWritten != b.tally.keyFilesWritten || a.tally.keyboxesSkipped != b.tally.keyboxesSkipped ||
      a.tally.dataFilesWithErrors != b.tally.dataFilesWithErrors) {
    fail("tally" + where);
  }
  if (withoutCrcs(a.out) != withoutCrcs(b.out)) fail("standard output" + where + firstDifference(a.out, b.out));
  if (withoutXmlErrorTexts(a.err) != withoutXmlErrorTexts(b.err)) {
    fail("standard error" + where + firstDifference(a.err, b.err));
  }
  if (a.records != b.records) fail("key files" + where);
}

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = qx::setUp();
  (void)ready;
  if (size == 0) return 0;  // fmemopen takes no empty buffer; the tests cover empty files
  const qx::ReadOutcome whole = qx::readDocument(data, size, qx::kDefaultReaderChunkSize, 1);
  static constexpr size_t kSmallChunks[] = {1, 7, 509, 4093};
  const size_t chunk = kSmallChunks[size % 4];
  const int jobs = 2 + static_cast<int>(size % 3);
  qx::expectSame(whole, qx::readDocument(data, size, chunk, jobs), chunk, jobs);
  return 0;
}
