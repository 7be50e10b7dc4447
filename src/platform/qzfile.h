// qzfile.h - the codestream file library (JPEG 2000 codestreams on OpenJPEG).
// Lives in libqzkernel.so beside the kernel; libqzjp2.so and the codec modules call it.
// All file access goes through the kernel's file I/O, so a codestream window or a
// memory file installed as this thread's redirection is what the library reads.
#ifndef QZJP2_PLATFORM_QZFILE_H
#define QZJP2_PLATFORM_QZFILE_H

#include "qzjp2/qzkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZF_FORMAT_J2K 164 /* a bare JPEG 2000 codestream */

/* Load flags */
#define QZF_LOAD_ALLOCATE 0x0001u /* allocate the bitmap */
#define QZF_LOAD_STORE 0x0002u    /* store the decoded rows in it */

/* Flags the load callback receives with each row */
#define QZF_ROW_DELIVERY 0x0023u /* one decoded row, top-down */
#define QZF_ROW_FIRST 0x0004u    /* the first row */
#define QZF_ROW_LAST 0x0008u     /* the last row */

/* Encoder flags */
#define QZF_SAVE_PLAIN 0x0002u         /* code the bitmap's channels as they are */
#define QZF_SAVE_EXPAND_PALETTE 0x0008u/* code a palette bitmap's colours, not its indices */
#define QZF_SAVE_IRREVERSIBLE 0x02000000u /* lossy: use the irreversible colour transform */

/* Decodes the codestream of the named file (through the kernel's file I/O) into bitmap.
 * Component k becomes logical channel k in RGB(A) order, stored BGR(A); one component
 * gives 8-, 12- or 16-bit grey, three give 24 or 48 bits, four give 32 or 64 bits;
 * samples are left-aligned in their channel width; subsampled components are
 * replicated onto the full grid. bitsPerPixel 0 keeps the coded form. The callback,
 * when given, is called once per decoded row. The decode request of the load options
 * (qzkernel.h) gives the part: the bitmap holds that part alone, equal to the crop of
 * the whole image at the same reduction; the request's reduction and layers, when
 * nonzero, take the place of this thread's settings. */
QZK_API int QzF_LoadFile(const char* name, BITMAPHANDLE* bitmap, uint32_t structSize,
                         int32_t bitsPerPixel, int32_t order, uint32_t flags,
                         QZ_LOADCALLBACK cb, void* user, LOADFILEOPTION* loadOptions,
                         FILEINFO* fileInfo);
QZK_API int QzF_LoadMemory(const uint8_t* buffer, BITMAPHANDLE* bitmap, uint32_t structSize,
                           int32_t bitsPerPixel, int32_t order, uint32_t flags,
                           QZ_LOADCALLBACK cb, void* user, uint64_t bufferSize,
                           LOADFILEOPTION* loadOptions, FILEINFO* fileInfo);
/* The loads (QzF_LoadFile, QzF_LoadMemory) this thread has started: what tests and
 * benchmarks count decodes by. */
QZK_API uint64_t QzF_LoadCount(void);
/* The codec's own message of this thread's last load that failed (the first error it
 * reported), or "" when it gave none or the last load succeeded. */
QZK_API const char* QzF_LastMessage(void);
QZK_API void QzF_ClearLastMessage(void);
/* Width, height, bits per pixel (as a load with bitsPerPixel 0 would give) and format. */
QZK_API int QzF_FileInfo(const char* name, FILEINFO* info, uint32_t structSize, uint32_t flags,
                         LOADFILEOPTION* loadOptions);
QZK_API int QzF_FileInfoMemory(const uint8_t* buffer, uint64_t bufferSize, FILEINFO* info,
                               uint32_t structSize, uint32_t flags);

/* Encodes bitmap as a codestream of `format` (164) straight into dst. quality 0: lossless
 * (reversible 5/3); larger: stronger lossy compression. QZF_ERR_NO_ROOM when room is too
 * small, with *written set to the bytes needed when known (else 0); dst may then hold the
 * first part of the codestream. saveOptions->Threads: see qzkernel.h (negative: -13). */
QZK_API int QzF_SaveMemory(uint8_t* dst, uint64_t room, uint64_t* written, BITMAPHANDLE* bitmap,
                           int32_t format, int32_t bitsPerPixel, int32_t quality, uint32_t flags,
                           QZ_SAVECALLBACK cb, void* reserved, void* user,
                           SAVEFILEOPTION* saveOptions);
/* Where QzF_SaveStream hands the codestream as the encoder produces it: write puts count
 * bytes at the output's position and moves past them; seek moves the position to offset
 * bytes from the codestream's first byte (bytes skipped over read as zeros). Each answers 1,
 * or a status that ends the encode with that status. */
typedef struct QZF_OUTPUT {
  int (*write)(const uint8_t* bytes, uint64_t count, void* user);
  int (*seek)(uint64_t offset, void* user);
  void* user;
} QZF_OUTPUT;

/* QzF_SaveMemory's encode with the codestream handed to output instead of a block, none
 * of it kept: *written is the codestream's length, so far when the encode failed. */
QZK_API int QzF_SaveStream(const QZF_OUTPUT* output, uint64_t* written, BITMAPHANDLE* bitmap,
                           int32_t format, int32_t bitsPerPixel, int32_t quality, uint32_t flags,
                           QZ_SAVECALLBACK cb, void* reserved, void* user,
                           SAVEFILEOPTION* saveOptions);
QZK_API int QzF_GetDefaultSaveOptions(SAVEFILEOPTION* options, uint32_t structSize);

/* The two decode settings of a format: resolution levels to discard and the most
 * quality layers to decode (0: all). Per thread. */
QZK_API int QzF_GetSettings(int32_t format, int32_t* reduce, int32_t* layers);
QZK_API int QzF_SetSettings(int32_t format, int32_t reduce, int32_t layers);

/* Coding threads of this thread's decodes and encodes whose load or save options leave
 * Threads 0: 1 to 256, or 0 for every core (the default). The public setting is the
 * Threads field of the options (qzkernel.h). */
QZK_API int QzF_SetThreads(int32_t threads);
QZK_API int32_t QzF_GetThreads(void);

/* Comment (COM marker) `index` of the codestream; with a null buffer answers its size. */
QZK_API int QzF_ReadComment(const char* name, int32_t index, unsigned char* buffer,
                            uint32_t size, LOADFILEOPTION* loadOptions);
/* Calls cb with (0, width), (1, height), (2, components), (3, resolution levels). */
QZK_API int QzF_EnumDimensions(const char* name, QZ_DIMENSIONCALLBACK cb, void* user,
                               uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
