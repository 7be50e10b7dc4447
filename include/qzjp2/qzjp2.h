/* qzjp2.h - the JP2/JPX file-format library: status codes, records, operations and the
 * class QzJp2FileFormat. The C part compiles as C11. */
#ifndef QZJP2_H
#define QZJP2_H

#include "qzjp2/qzkernel.h"

#if defined(__GNUC__)
#define QZ_API __attribute__((visibility("default")))
#else
#define QZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ---------------------------------------------------------------- */
#define QZ_SUCCESS 1
#define QZ_ERR_OUT_OF_MEMORY (-1)
#define QZ_ERR_BITMAP_MISSING (-2)
#define QZ_ERR_WRITE_FAILED (-5)
#define QZ_ERR_READ_FAILED (-7)
#define QZ_ERR_WRONG_FORMAT (-9)
#define QZ_ERR_NO_IMAGE (-12)
#define QZ_ERR_BAD_PARAMETER (-13)
#define QZ_ERR_OPEN_FAILED (-14)
#define QZ_ERR_NOT_SUPPORTED (-16)
#define QZ_ERR_BAD_BITS_PER_PIXEL (-27)
#define QZ_ERR_BOX_NOT_SET (-30)
#define QZ_ERR_BAD_HANDLE (-60)
#define QZ_ERR_NO_BOX_HEADER (-351)
#define QZ_ERR_INVALID_DATA (-530)
#define QZ_ERR_NOT_JP2_FILE (-531)
#define QZ_ERR_UNSUPPORTED_CONTENT (-532)
#define QZ_ERR_BOX_INCOMPLETE (-536)
#define QZ_ERR_BITS_PER_PIXEL_RANGE (-540)
#define QZ_ERR_STRUCT_SIZE (-789)
#define QZ_ERR_NULL_POINTER (-814)
#define QZ_ERR_BOX_NOT_FOUND (-1501)
#define QZ_ERR_NO_BITMAP_DEPTH (-1859)

/* ---- PENDING: records, enums, operations (being written) ---- */

#ifdef __cplusplus
}
#endif

#endif /* QZJP2_H */
