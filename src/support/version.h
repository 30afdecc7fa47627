#ifndef QX_SUPPORT_VERSION_H_
#define QX_SUPPORT_VERSION_H_

// QX_VERSION is the version of project() in CMakeLists.txt, the one place
// it is written.
#ifndef QX_VERSION
#error "QX_VERSION comes from the build (CMakeLists.txt)"
#endif

namespace qx {

/// The version every tool of the project prints for --version.
inline constexpr char kVersion[] = QX_VERSION;

}  // namespace qx

#endif  // QX_SUPPORT_VERSION_H_
