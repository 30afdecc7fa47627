// PEM blocks read as the library's PEM reader reads them, for the fast paths
// of the conversion: the laid-out text that PEM writers give is read here,
// any other text by the library.
#ifndef QX_CARECORD_PEM_BLOCK_H_
#define QX_CARECORD_PEM_BLOCK_H_

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "support/ossl_ptr.h"

namespace qx {

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
// Wipes a secret before it goes back to the heap.
struct ClearFree {
  size_t len = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, len); }
};

/// A read-only memory BIO over the text, or null.
BioPtr memoryBio(const uint8_t* pem, size_t len);

// Every PEM reader gets this callback, so that an encrypted item fails at once
// instead of asking for a pass phrase on the terminal. A negative result
// refuses; 0 would try an empty pass phrase.
int refusePassPhrase(char*, int, int, void*);

/// One PEM block as PEM_read_bio gives it; the data is wiped when freed.
struct PemBlock {
  std::unique_ptr<char, OpensslFree> name;
  std::unique_ptr<char, OpensslFree> header;
  std::unique_ptr<unsigned char, ClearFree> data;
  long len = 0;
};

/// The next block of bio by PEM_read_bio; false unless it has a name, a
/// header and data.
bool readPemBlock(BIO* bio, PemBlock* block);

/// Whether the block has this name and no header (so is not encrypted).
bool isBareBlock(const PemBlock& block, const char* name);

/// Reads the block that opens *text, if it is laid out as PEM writers lay it
/// out (see pem_block.cpp), and moves *text past it.
bool readLaidOutBlock(std::string_view* text, PemBlock* block);

/// Reads a text's PEM blocks one after another, as PEM_read_bio does on a
/// BIO of the text: laid-out blocks here, the rest (from the first that is
/// not) by PEM_read_bio, over what is left of the text.
class PemBlockReader {
 public:
  PemBlockReader(const uint8_t* pem, size_t len)
      : rest_(pem == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(pem), len)) {}

  bool next(PemBlock* block) {
    if (!bio_ && readLaidOutBlock(&rest_, block)) return true;
    if (!bio_) bio_ = memoryBio(reinterpret_cast<const uint8_t*>(rest_.data()), rest_.size());
    return bio_ && readPemBlock(bio_.get(), block);
  }

 private:
  std::string_view rest_;
  BioPtr bio_;
};


}  // namespace qx

#endif  // QX_CARECORD_PEM_BLOCK_H_
