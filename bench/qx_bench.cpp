// qx_bench: the cost of every stage a keybox passes through in the packer.
//
// The conversion is timed two ways over the same generated keyboxes (an RSA
// and an EC key, three certificates each): the packer's buildCaImage with one
// worker's decoder and its warm certificate cache, and the plain PEM readers and DER encoders
// (pemToDerPlain) with no cache. The keyboxes share their intermediates and
// roots, as a real file does, while each has its own device certificates, and
// there are more of them than the cache holds: so, as in a real run, only
// the shared certificates can hit. The conversion is then timed on 1, 4, 8
// and 15 threads at once, each thread with a PemDecoder of its own, as the
// packer's workers have (keyboxes per second over all threads), and each kind
// of item alone on 1 and 15 threads, the decoder's way and the plain calls'
// way, to show which library calls scale. The CRC32 over a header (and over as
// many bytes without a zero run), the SHA-256 over a record and one whole key
// file write (which includes both) are timed too.
//
// After the benchmarks it prints one "summary <name> <value>" line per
// figure, which bench/run reads.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "carecord/ca_image.h"
#include "carecord/ca_record.h"
#include "carecord/convert.h"
#include "carecord/key_match.h"
#include "keybox/record.h"
#include "keyfile/header.h"
#include "keyfile/record_digest.h"
#include "keyfile/writer.h"
#include "qx/crc.h"

namespace qx::bench {
namespace {

// More distinct device certificates (two per keybox) than the conversion's
// certificate cache keeps, so that they always miss, as they do in a file.
constexpr uint32_t kKeyboxes = 64;

/// The generated keyboxes as the reader leaves them in the record, one
/// record each, and the identifiers to name their key files by.
struct BenchData {
  std::vector<std::unique_ptr<KeyboxRecord>> records;
  std::vector<std::string> deviceIds;
};

BenchData* data = nullptr;

// The reader stores an element's text from the line after its start tag:
// a line feed, then the PEM lines.
void storePem(std::string_view pem, uint8_t* field, uint32_t* len) {
  if (pem.size() + 1 > kPemTextSize) {
    std::fprintf(stderr, "qx_bench: generated PEM of %zu bytes does not fit\n", pem.size());
    std::exit(1);
  }
  field[0] = '\n';
  std::memcpy(field + 1, pem.data(), pem.size());
  *len = static_cast<uint32_t>(pem.size() + 1);
}

void fillBlock(const gen::GeneratedKey& key, int32_t algorithm, KeyBlock* block) {
  block->algorithm = algorithm;
  block->privateKeyFormat = KEY_FORMAT_PEM;
  storePem(key.keyPem, block->privateKeyPem, &block->privateKeyLen);
  const std::string_view certs[] = {key.deviceCertPem, key.intermediatePem, key.rootPem};
  block->numberOfCertificates = 3;
  for (size_t i = 0; i < 3; ++i) {
    block->certificates[i].format = KEY_FORMAT_PEM;
    storePem(certs[i], block->certificates[i].pem, &block->certificates[i].len);
  }
}

void makeData() {
  data = new BenchData;
  gen::KeyboxBatch batch;
  std::string error;
  if (!gen::makeBatch(1, 1, &batch, &error)) {
    std::fprintf(stderr, "qx_bench: %s\n", error.c_str());
    std::exit(1);
  }
  gen::GeneratedKeybox keybox;
  for (uint32_t i = 1; i <= kKeyboxes; ++i) {
    if (!gen::makeKeybox(batch, i, &keybox, &error)) {
      std::fprintf(stderr, "qx_bench: %s\n", error.c_str());
      std::exit(1);
    }
    auto record = std::make_unique<KeyboxRecord>();
    std::memset(record.get(), 0, sizeof *record);
    std::memcpy(record->deviceID, keybox.deviceId.data(), keybox.deviceId.size());
    fillBlock(keybox.ec, KEY_ALGO_ECDSA, &record->ecdsaKey);
    fillBlock(keybox.rsa, KEY_ALGO_RSA, &record->rsaKey);
    data->records.push_back(std::move(record));
    data->deviceIds.push_back(keybox.deviceId);
  }
}

/// One PEM item of a record and the kind of item it is.
struct Item {
  PemItem kind;
  const uint8_t* pem;
  uint32_t len;
};

std::vector<Item> itemsOf(const KeyboxRecord& r) {
  std::vector<Item> items = {{PemItem::kRsaKey, r.rsaKey.privateKeyPem, r.rsaKey.privateKeyLen}};
  for (size_t i = 0; i < 3; ++i)
    items.push_back({PemItem::kCertificate, r.rsaKey.certificates[i].pem, r.rsaKey.certificates[i].len});
  items.push_back({PemItem::kEcKey, r.ecdsaKey.privateKeyPem, r.ecdsaKey.privateKeyLen});
  for (size_t i = 0; i < 3; ++i)
    items.push_back({PemItem::kCertificate, r.ecdsaKey.certificates[i].pem, r.ecdsaKey.certificates[i].len});
  return items;
}

bool sameDer(const DerSlot& slot, const std::vector<uint8_t>& der) {
  return slot.len == der.size() && std::memcmp(slot.data, der.data(), der.size()) == 0;
}

// The figures mean nothing unless the conversion gives the plain calls'
// bytes, with a cold cache and with a warm one. Checked on every keybox.
bool conversionAgrees() {
  auto cold = std::make_unique<CaImage>();
  auto warm = std::make_unique<CaImage>();
  PemDecoder warmDecoder;
  std::string reason;
  for (const auto& record : data->records) {
    PemDecoder coldDecoder;
    if (!buildCaImage(*record, coldDecoder, cold.get(), &reason)) return false;
    if (!buildCaImage(*record, warmDecoder, warm.get(), &reason)) return false;
    if (!buildCaImage(*record, warmDecoder, warm.get(), &reason)) return false;
    if (std::memcmp(cold.get(), warm.get(), sizeof *cold) != 0) return false;
    std::vector<Item> items = itemsOf(*record);
    const DerSlot* slots[] = {&cold->rsa.key_der,     &cold->rsa.cert_der[0], &cold->rsa.cert_der[1],
                              &cold->rsa.cert_der[2], &cold->ec.key_der,      &cold->ec.cert_der[0],
                              &cold->ec.cert_der[1],  &cold->ec.cert_der[2]};
    std::vector<uint8_t> der;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!pemToDerPlain(items[i].kind, items[i].pem, items[i].len, &der) || !sameDer(*slots[i], der)) return false;
    }
  }
  return true;
}

// Converts one item with decoder, as buildCaImage does.
bool convertItem(PemDecoder& decoder, const Item& item, DerSlot* slot, bool* fast = nullptr) {
  std::string reason;
  return item.kind == PemItem::kCertificate ? decoder.certificateToDer(item.pem, item.len, slot, &reason, fast)
                                            : decoder.privateKeyToDer(item.kind, item.pem, item.len, slot, &reason, fast);
}

// The decoder's figures are those of its fast paths only if it takes them:
// it must on every item of every generated keybox, to the plain bytes.
bool decoderTakesTheFastPath() {
  PemDecoder decoder;
  auto slot = std::make_unique<DerSlot>();
  std::vector<uint8_t> der;
  for (const auto& record : data->records) {
    for (const Item& item : itemsOf(*record)) {
      bool fast = false;
      if (!convertItem(decoder, item, slot.get(), &fast) || !fast) return false;
      if (!pemToDerPlain(item.kind, item.pem, item.len, &der) || !sameDer(*slot, der)) return false;
    }
  }
  return true;
}

// ---- Benchmarks ------------------------------------------------------------

void BM_ConvertProject(benchmark::State& state) {
  auto image = std::make_unique<CaImage>();
  PemDecoder decoder;  // one worker's
  std::string reason;
  // Warm: the shared intermediates and roots are in the cache.
  for (const auto& record : data->records) buildCaImage(*record, decoder, image.get(), &reason);
  const CertCacheStats before = decoder.certCacheStats();
  size_t next = 0;
  for (auto _ : state) {
    if (!buildCaImage(*data->records[next], decoder, image.get(), &reason)) {
      state.SkipWithError(reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(image.get());
    benchmark::ClobberMemory();
    next = (next + 1) % data->records.size();
  }
  const CertCacheStats after = decoder.certCacheStats();
  const double n = static_cast<double>(state.iterations());
  state.counters["cache_hits"] = static_cast<double>(after.hits - before.hits) / n;
  state.counters["cache_misses"] = static_cast<double>(after.misses - before.misses) / n;
}
BENCHMARK(BM_ConvertProject)->Unit(benchmark::kMicrosecond);

// Each thread starts at its own place in the rotation, so that threads do
// not convert the same text at the same moment.
size_t firstKeybox(const benchmark::State& state) {
  return static_cast<size_t>(state.thread_index()) * 7 % data->records.size();
}

// One keybox's eight items an iteration by the plain calls.
void BM_ConvertPlain(benchmark::State& state) {
  std::vector<std::vector<Item>> items;
  for (const auto& record : data->records) items.push_back(itemsOf(*record));
  std::vector<uint8_t> der;
  size_t next = firstKeybox(state);
  for (auto _ : state) {
    for (const Item& item : items[next]) {
      if (!pemToDerPlain(item.kind, item.pem, item.len, &der)) {
        state.SkipWithError("an item does not decode");
        break;
      }
      benchmark::DoNotOptimize(der.data());
    }
    next = (next + 1) % items.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConvertPlain)->Unit(benchmark::kMicrosecond);

// ---- Threads ---------------------------------------------------------------

// One keybox's eight items an iteration, by a decoder of the thread's own.
void BM_ConvertThreads(benchmark::State& state) {
  PemDecoder decoder;
  auto slot = std::make_unique<DerSlot>();
  std::vector<std::vector<Item>> items;
  for (const auto& record : data->records) items.push_back(itemsOf(*record));
  size_t next = firstKeybox(state);
  for (auto _ : state) {
    for (const Item& item : items[next]) {
      if (!convertItem(decoder, item, slot.get())) {
        state.SkipWithError("an item does not decode");
        break;
      }
      benchmark::DoNotOptimize(slot->data);
    }
    next = (next + 1) % items.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConvertThreads)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with the plain calls, all in the default library context.
void BM_ConvertPlainThreads(benchmark::State& state) { BM_ConvertPlain(state); }
BENCHMARK(BM_ConvertPlainThreads)->Threads(1)->Threads(4)->Threads(8)->Threads(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// One kind of item of the generated keyboxes: the RSA or EC key (the same
/// text in every keybox: the keyboxes share one key pair per algorithm) or the
/// device certificate (each keybox its own, so the decoder's cache misses).
struct ItemKind {
  const char* name;
  size_t index;  // in itemsOf
};
constexpr ItemKind kItemKinds[] = {{"rsa_key", 0}, {"rsa_device_cert", 1}, {"ec_key", 4}, {"ec_device_cert", 5}};

void BM_Item(benchmark::State& state, size_t index, bool plainCalls) {
  PemDecoder decoder;
  auto slot = std::make_unique<DerSlot>();
  std::vector<Item> items;
  for (const auto& record : data->records) items.push_back(itemsOf(*record)[index]);
  std::vector<uint8_t> der;
  size_t next = firstKeybox(state);
  for (auto _ : state) {
    const Item& item = items[next];
    const bool ok = plainCalls ? pemToDerPlain(item.kind, item.pem, item.len, &der)
                               : convertItem(decoder, item, slot.get());
    if (!ok) {
      state.SkipWithError("the item does not decode");
      break;
    }
    benchmark::DoNotOptimize(slot->data);
    benchmark::DoNotOptimize(der.data());
    next = (next + 1) % items.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void registerItemBenchmarks() {
  for (const ItemKind& kind : kItemKinds) {
    for (bool plainCalls : {false, true}) {
      const std::string name = std::string("BM_Item/") + kind.name + (plainCalls ? "/plain" : "/decoder");
      benchmark::RegisterBenchmark(name.c_str(), BM_Item, kind.index, plainCalls)
          ->Threads(1)
          ->Threads(15)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// The header as the writer builds it: the fields in the first 72 bytes, then
// the slot bitmap, all zero, and nothing else before the CRC.
void BM_Crc32Header(benchmark::State& state) {
  std::vector<uint8_t> header(kKdbCrcCovered, 0);
  const size_t fields = offsetof(KdbHeader, slotBitmap);
  for (size_t i = 0; i < fields; ++i) header[i] = static_cast<uint8_t>(i * 131 + 1);
  for (auto _ : state) {
    uint32_t crc = CRC32(header.data(), kKdbCrcCovered, nullptr);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kKdbCrcCovered);
}
BENCHMARK(BM_Crc32Header)->Unit(benchmark::kMicrosecond);

// The same length of bytes without a run of zeros: the CRC's speed on data
// that has nothing to skip.
void BM_Crc32Bytes(benchmark::State& state) {
  std::vector<uint8_t> bytes(kKdbCrcCovered);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131);
  for (auto _ : state) {
    uint32_t crc = CRC32(bytes.data(), kKdbCrcCovered, nullptr);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kKdbCrcCovered);
}
BENCHMARK(BM_Crc32Bytes)->Unit(benchmark::kMicrosecond);

void BM_Sha256Record(benchmark::State& state) {
  std::vector<uint8_t> record(CA_RECORD_SIZE);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(record.data(), record.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CA_RECORD_SIZE);
}
BENCHMARK(BM_Sha256Record)->Unit(benchmark::kMicrosecond);

/// A fresh directory below the temporary folder to work in while it lives.
class WorkDir {
 public:
  WorkDir() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "qxbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(path_);
  }
  ~WorkDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::filesystem::path previous_;
};

// One key file as a worker and the committer write it: the record's
// SHA-256, the header with its CRC32, the whole file in one write under a
// temporary name, the rename into out/. Each iteration writes a name that
// does not exist yet, as in a run: replacing an existing file costs more
// (ext4, for one, starts writing the new file back at once). So after each
// round of kKeyboxes names the files are removed, with the clock stopped.
void BM_WriteKeyFile(benchmark::State& state) {
  WorkDir dir;
  if (!dir.ok()) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  static const uint8_t runKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  OutDir outDir("out");
  KeyFileSettings settings;
  settings.dir = &outDir;
  settings.runKey = runKey;
  settings.headerSize = static_cast<int32_t>(kKdbHeaderSize);
  settings.capacity = 100000;
  auto image = std::make_unique<KeyFileImage>();
  for (size_t i = 0; i < sizeof image->record; ++i) image->record[i] = static_cast<uint8_t>(i * 7);
  RecordDigest digest;
  TemporaryKeyFile temp;
  KeyFileOutcome outcome;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  size_t next = 0;
  for (auto _ : state) {
    if (writeKeyFile(image.get(), data->deviceIds[next].c_str(), settings, &local, digest, &temp, &outcome) != 0 ||
        placeKeyFile(&temp, outcome.path, &outcome.printout) != 0) {
      state.SkipWithError("the key file was not written");
      break;
    }
    next = (next + 1) % data->deviceIds.size();
    if (next == 0) {
      state.PauseTiming();
      for (const std::string& id : data->deviceIds) unlink((outDir.name() + "/" + id + ".kdb").c_str());
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WriteKeyFile)->Unit(benchmark::kMicrosecond);

// The consistency checks of a converted keybox (each key against its device
// certificate, each certificate's issuer against the next one's subject),
// over the images of the generated keyboxes: the checker as the packer runs
// it, and the library deciding every check, for comparison.
// The EC key without its public point (the [1] element of its DER), as some
// keyboxes carry it: the check then works the point out from the scalar.
// The generated key's DER is short enough for one-byte lengths.
bool dropEcPublicPoint(DerSlot* key) {
  if (key->len < 2 || key->data[0] != 0x30 || key->data[1] >= 0x80 || key->data[1] + 2u != key->len) return false;
  std::vector<uint8_t> kept;
  for (size_t at = 2; at + 2 <= key->len;) {
    const size_t element = 2 + key->data[at + 1];
    if (key->data[at + 1] >= 0x80 || at + element > key->len) return false;
    if (key->data[at] != 0xA1) kept.insert(kept.end(), key->data + at, key->data + at + element);
    at += element;
  }
  key->data[1] = static_cast<uint8_t>(kept.size());
  std::memcpy(key->data + 2, kept.data(), kept.size());
  key->len = static_cast<uint32_t>(kept.size() + 2);
  return true;
}

void checkImages(benchmark::State& state, ChainChecker::Mode mode, bool withoutEcPoint = false) {
  std::vector<std::unique_ptr<CaImage>> images;
  PemDecoder decoder;
  std::string reason;
  for (const auto& record : data->records) {
    images.push_back(std::make_unique<CaImage>());
    if (!buildCaImage(*record, decoder, images.back().get(), &reason)) {
      state.SkipWithError(reason.c_str());
      return;
    }
    if (withoutEcPoint && !dropEcPublicPoint(&images.back()->ec.key_der)) {
      state.SkipWithError("unexpected EC key DER");
      return;
    }
  }
  ChainChecker checker(mode);
  std::vector<std::string> problems;
  size_t next = 0;
  for (auto _ : state) {
    problems.clear();
    checker.checkImage(*images[next], &problems);
    if (!problems.empty()) {
      state.SkipWithError(problems.front().c_str());
      break;
    }
    benchmark::DoNotOptimize(problems.data());
    next = (next + 1) % images.size();
  }
  state.counters["library_decodes"] =
      static_cast<double>(checker.libraryDecodes()) / static_cast<double>(state.iterations());
}

void BM_CheckImage(benchmark::State& state) { checkImages(state, ChainChecker::Mode::kDerFirst); }
BENCHMARK(BM_CheckImage)->Unit(benchmark::kMicrosecond);

void BM_CheckImageNoEcPoint(benchmark::State& state) { checkImages(state, ChainChecker::Mode::kDerFirst, true); }
BENCHMARK(BM_CheckImageNoEcPoint)->Unit(benchmark::kMicrosecond);

void BM_CheckImageLibrary(benchmark::State& state) { checkImages(state, ChainChecker::Mode::kLibraryOnly); }
BENCHMARK(BM_CheckImageLibrary)->Unit(benchmark::kMicrosecond);

// ---- The summary -----------------------------------------------------------

/// The console report, plus the real time per iteration of each benchmark
/// (the median when repetitions were asked for) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  std::map<std::string, double> seconds;
  std::map<int, double> keyboxesPerSecond;  // BM_ConvertThreads by thread count (the median)

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string& name = run.run_name.function_name;
      if (name == "BM_ConvertThreads") {
        auto rate = run.counters.find("items_per_second");
        bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (rate != run.counters.end() && (median || run.run_type == Run::RT_Iteration))
          keyboxesPerSecond[static_cast<int>(run.threads)] = rate->second.value;
        continue;
      }
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
          medians_[name] = true;
        }
      } else if (!medians_[name]) {
        seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }

 private:
  std::map<std::string, bool> medians_;
};

void printSummary(const std::map<std::string, double>& seconds, const std::map<int, double>& keyboxesPerSecond) {
  for (const auto& [threads, rate] : keyboxesPerSecond)
    std::printf("summary convert_threads%d_keyboxes_per_s %.0f\n", threads, rate);
  const std::pair<const char*, const char*> names[] = {{"BM_ConvertProject", "convert_project_us"},
                                                       {"BM_ConvertPlain", "convert_plain_us"},
                                                       {"BM_Crc32Header", "crc32_header_us"},
                                                       {"BM_Crc32Bytes", "crc32_bytes_us"},
                                                       {"BM_Sha256Record", "sha256_record_us"},
                                                       {"BM_WriteKeyFile", "write_keyfile_us"},
                                                       {"BM_CheckImage", "check_image_us"},
                                                       {"BM_CheckImageNoEcPoint", "check_image_no_ec_point_us"},
                                                       {"BM_CheckImageLibrary", "check_image_library_us"}};
  for (const auto& [bench, key] : names) {
    auto it = seconds.find(bench);
    if (it != seconds.end()) std::printf("summary %s %.3f\n", key, it->second * 1e6);
  }
  auto project = seconds.find("BM_ConvertProject"), plain = seconds.find("BM_ConvertPlain");
  if (project != seconds.end() && plain != seconds.end() && project->second > 0) {
    std::printf("summary convert_ratio %.2f\n", plain->second / project->second);
    std::printf("conversion: %.1f us with the packer's conversion (warm cache), %.1f us with the plain calls: %.2fx\n",
                project->second * 1e6, plain->second * 1e6, plain->second / project->second);
  }
}

}  // namespace
}  // namespace qx::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  qx::bench::makeData();
  if (!qx::bench::conversionAgrees()) {
    std::fprintf(stderr,
                 "qx_bench: the conversion's DER differs from the plain calls' or between cold and warm cache\n");
    return 1;
  }
  if (!qx::bench::decoderTakesTheFastPath()) {
    std::fprintf(stderr, "qx_bench: the decoder leaves an item of the generated keyboxes to the plain calls\n");
    return 1;
  }
  std::printf("conversion check: identical DER from the plain calls, a cold and a warm cache (%u keyboxes)\n",
              qx::bench::kKeyboxes);
  std::printf("fast path check: the decoder takes it for every item of the keyboxes\n");
  qx::bench::registerItemBenchmarks();
  std::fflush(stdout);
  qx::bench::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                            : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout.flush();
  qx::bench::printSummary(reporter.seconds, reporter.keyboxesPerSecond);
  benchmark::Shutdown();
  return 0;
}
