/* The public headers must stay plain C11. */
#include <stddef.h>

#include "qzjp2/qzkernel.h"
#include "qzjp2/qzjp2.h"

/* Fixed layouts callers declare against. */
_Static_assert(sizeof(QZ_JP2_FRAGMENT) == 16, "fragment record");
_Static_assert(sizeof(QZ_JP2_RESOLUTION_BOX) == 20, "resolution record");
_Static_assert(offsetof(QZ_JP2_FILEINFO, Headers) == 8, "file info head");
/* Headers starts at byte 8, so sixteen location records with no padding between or after them must
   end exactly where uFrameCount begins. */
_Static_assert(offsetof(QZ_JP2_FILEINFO, uFrameCount) ==
                   8 + 16 * sizeof(QZ_JP2_BOX_LOCATIONS), "sixteen location tables");
_Static_assert(sizeof(eJP2BOXTYPE) == 4 && sizeof(eJP2FILEFORMAT) == 4, "32-bit enums");

int qz_c_header_check(void);
int qz_c_header_check(void) {
  /* The handle is not tested here; a null one makes the FreeComposite call fail, so the function
     returns 1. */
  HJP2FILEFORMAT h = Qz_Jp2Create();
  QZ_JP2_JPXCOMPOSITE composite = {sizeof(QZ_JP2_JPXCOMPOSITE), NULL, 0};
  int status = Qz_Jp2FreeComposite(h, &composite);
  Qz_Jp2Destroy(h);
  return status == QZ_SUCCESS && JP2_FORMAT_JPX == 323 && JPX_MEDIA_DATA_BOX == 23 ? 0 : 1;
}
