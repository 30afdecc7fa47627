// The checks of qxinspect, for its own files: what each group of checks
// finds goes into Findings; inspect.cpp runs them in order.
#ifndef QX_INSPECT_CHECKS_H_
#define QX_INSPECT_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inspect/inspect.h"

namespace qx {

/// The failures found so far, in two groups: the checks of fields, layout and
/// contents, and the two digests (SHA-256, CRC) that any changed byte also
/// breaks. The digests go last so that the first failure names the field.
struct Findings {
  std::vector<InspectFailure> specific;
  std::vector<InspectFailure> digests;
  void fail(std::string check, std::string message) {
    specific.push_back({std::move(check), std::move(message)});
  }
};

/// Where one DER item lies in the record.
struct Span {
  size_t offset = 0;
  uint32_t len = 0;
};

/// The items of one key section as the walk found them. chainOk is false when
/// the chain could not be walked to its end, so certs may be incomplete.
struct SectionLayout {
  Span key;
  std::vector<Span> certs;
  bool chainOk = false;
};

/// printf into a string (of at most 255 characters: the messages' size).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The header's fields (the first 12576 bytes of file).
void checkHeader(const uint8_t* file, KeyFileReport& report, Findings& f);
/// The header's CRC, a digest finding.
void checkHeaderCrc(const uint8_t* file, Findings& f);
/// The header's SHA-256 of the record, a digest finding.
void checkRecordSha(const InspectContext& ctx, const uint8_t* file, Findings& f);

/// Checks the record's head and walks its sections, filling the layouts for
/// checkSection.
void checkRecord(const uint8_t* rec, const std::string& path, KeyFileReport& report, SectionLayout* rsa,
                 SectionLayout* ec, Findings& f);

/// The contents of one walked section: the key decodes in its form and is
/// consistent, the certificates decode, the key matches certificate 0, and
/// each certificate is issued by the next.
void checkSection(InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const std::string& alg,
                  const char* type, const char* form, int secondTag, SectionDetails* details, Findings& f);

}  // namespace qx

#endif  // QX_INSPECT_CHECKS_H_
