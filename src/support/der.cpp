// DER element headers, read by ASN1_get_object.
#include "support/der.h"

#include <openssl/asn1.h>

#include <climits>

namespace qx {

bool readDerHeader(const uint8_t* at, size_t left, DerHeader* header, DerLength lengths) {
  if (left == 0) return false;  // the library's verdict too, for a range of nothing
  const long max = left > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(left);
  const unsigned char* p = at;
  long contentLen = 0;
  int tag = 0, tagClass = 0;
  // No mark around the call: marking the error queue costs twenty times
  // what the read does, on every element of every walk.
  const int flags = ASN1_get_object(&p, &contentLen, &tag, &tagClass, max);
  // 0x80: malformed, or longer than what is left; 1: indefinite.
  if ((flags & 0x80) != 0 || contentLen < 0) return false;
  const bool indefinite = (flags & 1) != 0;
  if (indefinite && lengths != DerLength::kIndefiniteToo) return false;
  header->tag = tag;
  header->tagClass = tagClass;
  header->constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
  header->indefinite = indefinite;
  header->headerLen = static_cast<size_t>(p - at);
  header->contentLen = indefinite ? 0 : static_cast<size_t>(contentLen);
  return true;
}

bool DerReader::readElement(DerHeader* header, DerReader* contents, DerReader* element) {
  DerHeader h;
  if (!readDerHeader(data(), size(), &h)) return false;
  if (header != nullptr) *header = h;
  take(h, contents, element);
  return true;
}

void DerReader::take(const DerHeader& h, DerReader* contents, DerReader* element) {
  // Within the range: the header read checked the length against it.
  if (contents != nullptr) *contents = DerReader(data() + h.headerLen, h.contentLen);
  if (element != nullptr) *element = DerReader(data(), h.headerLen + h.contentLen);
  skip(h.headerLen + h.contentLen);
}

namespace {

/// The header length a DER encoder writes for contentLen bytes of contents.
size_t shortestHeaderLen(size_t contentLen) {
  size_t len = 2;
  if (contentLen >= 0x80)
    for (size_t n = contentLen; n != 0; n >>= 8) ++len;
  return len;
}

}  // namespace

bool hasIdentifier(const DerHeader& h, uint8_t identifier) {
  return h.tag < 0x1F && (h.tagClass | (h.constructed ? V_ASN1_CONSTRUCTED : 0) | h.tag) == identifier;
}

bool DerReader::readAs(uint8_t identifier, bool shortest, DerReader* contents, DerReader* element) {
  DerHeader h;
  if (!readDerHeader(data(), size(), &h) || !hasIdentifier(h, identifier)) return false;
  if (shortest && h.headerLen != shortestHeaderLen(h.contentLen)) return false;
  take(h, contents, element);
  return true;
}

bool DerReader::readDer(uint8_t identifier, DerReader* contents, DerReader* element) {
  return readAs(identifier, false, contents, element);
}

bool DerReader::readDerShortest(uint8_t identifier, DerReader* contents) {
  return readAs(identifier, true, contents, nullptr);
}

}  // namespace qx
