// PEM blocks: the library's reader, and the laid-out text read here.
#include "carecord/pem_block.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace qx {

namespace {

// PEM blocks in the layout that PEM writers give, read here instead of by
// PEM_read_bio: that makes three BIOs a block, and every BIO_new and BIO_free
// takes the default library context's one ex_data lock for writing, which a
// dozen threads then queue for. The layout: empty lines at most, the BEGIN
// line (a name of capitals, digits and spaces), lines of 64 base64
// characters (the last 1 to 64, with "=" padding only at its end, 4n in all),
// and the END line of the same name; each line ends in LF or CRLF, the END
// line may end the text. PEM_read_bio (PEM_read_bio_ex, get_name,
// get_header_and_data) gives such text exactly this name, an empty header and
// the lines' base64 decoding: it reads every line whole (its limit is 254
// bytes), none changes when it strips trailing blanks, none holds the ':' that
// starts a header or is the blank line that ends one, and EVP_DecodeUpdate
// decodes the characters, 64 at a time, with the block decoder that
// EVP_DecodeBlock runs on them all at once. Other text takes PEM_read_bio.

constexpr std::string_view kBeginLine = "-----BEGIN ", kEndLine = "-----END ", kLineTail = "-----";
constexpr size_t kBase64Line = 64;

// The next line of text without its LF or CRLF; *ended tells whether one was there.
std::string_view nextLine(std::string_view* text, bool* ended) {
  const size_t lf = text->find('\n');
  *ended = lf != std::string_view::npos;
  std::string_view line = text->substr(0, lf);
  text->remove_prefix(*ended ? lf + 1 : text->size());
  if (*ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isLaidOutName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

}  // namespace

int refusePassPhrase(char*, int, int, void*) { return -1; }

BioPtr memoryBio(const uint8_t* pem, size_t len) {
  if (pem == nullptr || len > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(pem, static_cast<int>(len)));
}

bool readPemBlock(BIO* bio, PemBlock* block) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) return false;
  block->name.reset(name);
  block->header.reset(header);
  block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{static_cast<size_t>(len)});
  block->len = len;
  return name != nullptr && header != nullptr && data != nullptr && len > 0;
}

bool isBareBlock(const PemBlock& block, const char* name) {
  return std::strcmp(block.name.get(), name) == 0 && block.header.get()[0] == '\0';
}

bool readLaidOutBlock(std::string_view* text, PemBlock* block) {
  std::string_view rest = *text, line;
  bool ended = false;
  do {
    line = nextLine(&rest, &ended);
  } while (line.empty() && ended);
  if (!ended || line.size() < kBeginLine.size() + kLineTail.size() || !line.starts_with(kBeginLine) ||
      !line.ends_with(kLineTail))
    return false;
  const std::string_view name = line.substr(kBeginLine.size(), line.size() - kBeginLine.size() - kLineTail.size());
  if (!isLaidOutName(name)) return false;

  std::string base64;  // the characters of every line; a private key's, wiped below
  base64.reserve(rest.size());
  size_t padding = 0;
  bool lastLine = false;
  for (line = nextLine(&rest, &ended); !line.starts_with(kEndLine); line = nextLine(&rest, &ended)) {
    if (!ended || lastLine || line.empty() || line.size() > kBase64Line) break;
    lastLine = line.size() < kBase64Line;
    const size_t digits = line.find_last_not_of('=') + 1;  // 0 when all padding
    padding = line.size() - digits;
    if (!std::all_of(line.begin(), line.begin() + static_cast<long>(digits), isBase64)) break;
    base64.append(line);
    if (padding > 0) lastLine = true;
  }
  const size_t chars = base64.size();
  // Every line but the last holds 64 characters, so the last one holds the
  // padding, and a whole number of quads ends in at most two "=".
  bool laidOut = line.size() == kEndLine.size() + name.size() + kLineTail.size() && line.starts_with(kEndLine) &&
                 line.substr(kEndLine.size(), name.size()) == name && line.ends_with(kLineTail) && chars > 0 &&
                 chars % 4 == 0 && padding <= 2;
  if (laidOut) {
    const size_t len = chars / 4 * 3;
    unsigned char* data = static_cast<unsigned char*>(OPENSSL_malloc(len));
    block->name.reset(OPENSSL_strndup(name.data(), name.size()));
    block->header.reset(OPENSSL_strdup(""));
    block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{len});
    laidOut = data != nullptr && block->name && block->header &&
              EVP_DecodeBlock(data, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(chars)) ==
                  static_cast<int>(len);
    block->len = static_cast<long>(len - padding);
  }
  OPENSSL_cleanse(base64.data(), base64.size());
  if (laidOut) *text = rest;
  return laidOut;
}

}  // namespace qx
