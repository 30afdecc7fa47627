#ifndef QX_SUPPORT_OUT_OF_MEMORY_H_
#define QX_SUPPORT_OUT_OF_MEMORY_H_

namespace qx {

/// What a keybox is refused with, and what a run that cannot go on says,
/// when an allocation fails. Short enough for any string's own buffer, so
/// that saying it allocates nothing.
inline constexpr char kOutOfMemory[] = "out of memory";

/// Empties this thread's OpenSSL error queue and says whether it held an
/// allocation failure: a call that failed for want of memory, not because
/// of what it was given.
bool takeOpensslOutOfMemory();

}  // namespace qx

#endif  // QX_SUPPORT_OUT_OF_MEMORY_H_
