#ifndef QX_KEYFILE_WRITER_H_
#define QX_KEYFILE_WRITER_H_

#include <cstdint>

namespace qx {

extern const char* outdir;   // "out", below the working directory
extern uint8_t keysha[32];   // SHA-256 of the last record written

/// Writes out/<deviceId>.kdb: the record at the header offset, then the
/// header carrying its SHA-256. Returns 0 when the file is complete under its
/// name, -1 (with a message printed) when it is not.
int32_t writeKeyFile(const uint8_t* record, const char* deviceId);

/// Creates every missing directory along path. 0 on success, -1 otherwise.
int32_t makeDir(const char* path);

}  // namespace qx

#endif  // QX_KEYFILE_WRITER_H_
