// inspect_bound: what checking one key file cannot cost less than, step by
// step, on one thread with every reuse a checker can make: the figure that
// bench/inspect_run sets qxinspect against.
//
//   inspect_bound DIRECTORY [--sample N]
//
// Takes the first N (default 64) key files of DIRECTORY in name order and
// times each step alone over them, again and again for at least a third of
// a second: reading the file (49,580 bytes, from the page cache), the
// record's SHA-256 (fetched once), the header's CRC, decoding the two private
// keys (one decoder context per type, made once), decoding the six
// certificates (d2i_X509 in the library context, public keys included), and
// verifying the signatures of the two chains' four links (the issuers' keys
// decoded beforehand). Prints each step's microseconds a file and then one
// "summary <name> <value>" line per figure; "bound" is the sum. Also times
// decoding only the device's two certificates, what a checker that keeps the
// repeated ones pays, which is not part of the bound. Exit status 0, or 1
// when the files cannot be read or laid out, 2 for a command-line error.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "inspect/cert_cache.h"
#include "inspect/checks.h"
#include "inspect/inspect.h"
#include "inspect/key_decoder.h"
#include "keyfile/header.h"
#include "qx/crc.h"

namespace {

using namespace qx;

/// One sampled key file: its path, its bytes and where its items lie.
struct Sample {
  std::string path;
  std::vector<uint8_t> bytes;
  SectionLayout rsa, ec;
  const uint8_t* record() const { return bytes.data() + kKdbHeaderSize; }
};

/// Microseconds a file for step over the samples, run for at least 0.33 s.
double perFile(const std::vector<Sample>& samples, const std::function<void(const Sample&)>& step) {
  using Clock = std::chrono::steady_clock;
  for (const Sample& s : samples) step(s);  // warm
  size_t files = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration elapsed{};
  do {
    for (const Sample& s : samples) step(s);
    files += samples.size();
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(333));
  return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(files);
}

bool load(const std::string& dir, size_t count, std::vector<Sample>* samples) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".kdb") paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  if (paths.size() > count) paths.resize(count);
  for (const std::string& path : paths) {
    Sample s;
    s.path = path;
    std::string error;
    if (!readKeyFile(path, &s.bytes, &error) || s.bytes.size() != kKeyFileSize) {
      std::fprintf(stderr, "inspect_bound: cannot read %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    KeyFileReport report;
    Findings f;
    checkRecord(s.record(), path, report, &s.rsa, &s.ec, f);
    if (!f.specific.empty() || !s.rsa.chainOk || !s.ec.chainOk || s.rsa.certs.size() < 2 || s.ec.certs.size() < 2) {
      std::fprintf(stderr, "inspect_bound: %s is not a whole key file with two chains\n", path.c_str());
      return false;
    }
    samples->push_back(std::move(s));
  }
  if (samples->empty()) std::fprintf(stderr, "inspect_bound: no key files in %s\n", dir.c_str());
  return !samples->empty();
}

std::vector<X509Ptr> decodeAll(OSSL_LIB_CTX* libctx, const Sample& s, const SectionLayout& layout) {
  std::vector<X509Ptr> certs;
  for (const Span& span : layout.certs) certs.push_back(decodeCert(libctx, s.record() + span.offset, span.len));
  return certs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc != 2 && (argc != 4 || std::strcmp(argv[2], "--sample") != 0))) {
    std::fputs("usage: inspect_bound DIRECTORY [--sample N]\n", stderr);
    return 2;
  }
  const size_t count = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 64;
  std::vector<Sample> samples;
  if (count == 0 || !load(argv[1], count, &samples)) return 1;

  InspectContext ctx;
  std::string error;
  if (!ctx.open(&error)) {
    std::fprintf(stderr, "inspect_bound: %s\n", error.c_str());
    return 1;
  }
  OSSL_LIB_CTX* libctx = ctx.libctx();
  KeyDecoder rsaKeys("RSA"), ecKeys("EC");
  bool allGood = true;

  std::vector<uint8_t> buffer;
  const double read = perFile(samples, [&](const Sample& s) { allGood &= readKeyFile(s.path, &buffer, &error); });
  const double sha = perFile(samples, [&](const Sample& s) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    allGood &= EVP_Digest(s.record(), CA_RECORD_SIZE, digest, &len, ctx.sha256(), nullptr) == 1;
  });
  uint32_t crcs = 0;
  const double crc = perFile(samples, [&](const Sample& s) { crcs += CRC32(s.bytes.data(), kKdbCrcCovered, nullptr); });
  const double keys = perFile(samples, [&](const Sample& s) {
    allGood &= rsaKeys.decode(libctx, s.record() + s.rsa.key.offset, s.rsa.key.len) != nullptr;
    allGood &= ecKeys.decode(libctx, s.record() + s.ec.key.offset, s.ec.key.len) != nullptr;
  });
  const double certs = perFile(samples, [&](const Sample& s) {
    for (const SectionLayout* layout : {&s.rsa, &s.ec})
      for (const X509Ptr& cert : decodeAll(libctx, s, *layout)) allGood &= cert != nullptr;
  });
  const double deviceCerts = perFile(samples, [&](const Sample& s) {
    for (const SectionLayout* layout : {&s.rsa, &s.ec})
      allGood &= decodeCert(libctx, s.record() + layout->certs[0].offset, layout->certs[0].len) != nullptr;
  });
  // The chains decoded beforehand, so that only the verifies are timed.
  std::vector<std::vector<X509Ptr>> chains;
  for (const Sample& s : samples)
    for (const SectionLayout* layout : {&s.rsa, &s.ec}) chains.push_back(decodeAll(libctx, s, *layout));
  size_t next = 0;
  const double verifies = perFile(samples, [&](const Sample&) {
    for (int section = 0; section < 2; ++section, next = (next + 1) % chains.size()) {
      const std::vector<X509Ptr>& chain = chains[next];
      for (size_t i = 0; i + 1 < chain.size() && i < 2; ++i)
        allGood &= X509_verify(chain[i].get(), X509_get0_pubkey(chain[i + 1].get())) == 1;
    }
  });
  ERR_clear_error();
  if (!allGood) {
    std::fputs("inspect_bound: a step failed on a sampled key file\n", stderr);
    return 1;
  }
  const double bound = read + sha + crc + keys + certs + verifies;
  std::printf("%zu key files sampled from %s (CRC sum %08x), microseconds a file, one thread:\n", samples.size(),
              argv[1], crcs);
  std::printf("  read 49,580 bytes          %8.1f\n", read);
  std::printf("  SHA-256 of the record      %8.1f\n", sha);
  std::printf("  CRC of the header          %8.1f\n", crc);
  std::printf("  two private keys           %8.1f\n", keys);
  std::printf("  six certificates           %8.1f\n", certs);
  std::printf("  four signature verifies    %8.1f\n", verifies);
  std::printf("  bound (the sum)            %8.1f\n", bound);
  std::printf("  (the two device certificates alone: %.1f)\n", deviceCerts);
  const struct {
    const char* name;
    double value;
  } figures[] = {{"read", read},   {"sha256", sha},         {"crc", crc},
                 {"keys", keys},   {"certificates", certs}, {"verifies", verifies},
                 {"bound", bound}, {"device_certificates", deviceCerts}};
  for (const auto& figure : figures) std::printf("summary %s %.1f\n", figure.name, figure.value);
  return 0;
}
