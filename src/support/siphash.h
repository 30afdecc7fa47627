// SipHash-2-4: a keyed 64-bit hash for tables whose keys come from outside.
#ifndef QX_SUPPORT_SIPHASH_H_
#define QX_SUPPORT_SIPHASH_H_

#include <cstdint>
#include <string_view>

namespace qx {

/// SipHash-2-4 of data under the 16-byte key. Under a key an outsider does
/// not know, no set of inputs can be made to share a hash.
uint64_t sipHash24(const uint8_t* key, std::string_view data);

}  // namespace qx

#endif  // QX_SUPPORT_SIPHASH_H_
