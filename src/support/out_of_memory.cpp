#include "support/out_of_memory.h"

#include <openssl/err.h>

namespace qx {

bool takeOpensslOutOfMemory() {
  // Every entry is looked at: the allocation failure is seldom the last one
  // queued (a decoder that gives up adds its own reason on top).
  bool found = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
    if (!ERR_SYSTEM_ERROR(e) && ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) found = true;
  return found;
}

}  // namespace qx
