#ifndef QX_KEYFILE_WRITER_H_
#define QX_KEYFILE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace qx {

extern const char* outdir;   // "out", below the working directory
extern uint8_t keysha[32];   // SHA-256 of the last record written
extern std::string outkeyfile;  // path of the key file being written
extern std::FILE* pdata;        // the key file's stream while it is written, else null

/// Writes out/<deviceId>.kdb: the record at the header offset, then the
/// header carrying its SHA-256. Returns 0 when the file is complete under its
/// name, -1 (with a message printed) when it is not. The file is built under a
/// temporary name in the same directory and renamed into place, so a failed
/// or killed write leaves any earlier key file of that name as it was.
int32_t writeKeyFile(const uint8_t* record, const char* deviceId);

/// Creates every missing directory along path (mode 0755), relative paths
/// below the working directory. 0 on success, -1 (after a perror report)
/// when a directory cannot be created.
int32_t makeDir(const char* path);

}  // namespace qx

#endif  // QX_KEYFILE_WRITER_H_
