#ifndef QX_SUPPORT_VERSION_H_
#define QX_SUPPORT_VERSION_H_

namespace qx {

/// The version every tool of the project prints for --version.
inline constexpr char kVersion[] = "1.1";

}  // namespace qx

#endif  // QX_SUPPORT_VERSION_H_
