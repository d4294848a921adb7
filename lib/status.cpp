// baton_status_string and baton_version.
#include "baton/baton.h"

extern "C" {

// Turns status codes into fixed English text and reports the version number; both functions return
// constants, so neither allocates and the caller has no string to free.
const char* baton_status_string(baton_status status) {
  switch (status) {
    case BATON_OK: return "success";
    case BATON_ERR_INVALID_ARGUMENT: return "invalid argument";
    case BATON_ERR_NOT_A_STREAM: return "not a compressed stream: shorter than the 8-byte header";
    case BATON_ERR_TRUNCATED: return "not a whole stream: the header promises more bytes than the source holds";
    case BATON_ERR_TOO_LARGE: return "too large: the size is above the limit";
    case BATON_ERR_BUFFER_TOO_SMALL: return "the output buffer is too small";
    case BATON_ERR_CORRUPT: return "the stream does not decode";
    case BATON_ERR_AMBIGUOUS: return "both variants decode the stream, to different bytes; name one";
    case BATON_ERR_IMAGE: return "the image loader refused the image";
    case BATON_ERR_OUT_OF_MEMORY: return "out of memory";
    case BATON_ERR_INTERNAL: return "internal error";
  }
  // A value that matches no case ends here, so the result is never null and can be joined to other
  // text directly, as Raise in the Python module does.
  return "unknown status";
}

int baton_version(void) { return BATON_VERSION_NUMBER; }

}  // extern "C"
