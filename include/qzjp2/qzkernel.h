/* qzkernel.h - the imaging kernel under qzjp2: bitmaps, bitmap lists, load and
 * save option records, file information, tagged allocation, object tracking,
 * file I/O with per-thread redirection, codec-module loading.
 *
 * The kernel lives in libqzkernel.so, shared by libqzjp2.so and the codec
 * modules so that all of them see one allocator, one tracker and one I/O
 * redirection per thread.
 *
 * The C part compiles as C11; the class Qz_DllLoader is C++ only. */
#ifndef QZKERNEL_H
#define QZKERNEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QZK_API __attribute__((visibility("default")))
#else
#define QZK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses of the kernel and the file library -------------------------
 * The kernel answers 1 on success; failures use the library's codes
 * (-1 out of memory, -7 read failed, -13 bad parameter, -14 open failed, ...).
 * The codestream file library adds these codes of its own: */
#define QZF_ERR_DECODE (-2001)       /* the codestream is damaged or cannot be decoded */
#define QZF_ERR_ENCODE (-2002)       /* the encoder failed */
#define QZF_ERR_NO_ROOM (-2003)      /* encoding: the destination is too small; *pWritten holds the bytes needed */
#define QZF_ERR_FORMAT (-2004)       /* the data is not a format the file library codes */
#define QZF_ERR_UNSUPPORTED (-2005)  /* a codestream feature or bitmap form the file library does not code */
#define QZF_ERR_REGION (-2006)       /* decode request: the region lies outside the image */
#define QZF_ERR_REDUCE (-2007)       /* decode request: more reductions than decomposition levels */
#define QZF_ERR_COMPONENT (-2008)    /* decode request: a component the codestream does not have */

/* ---- records ------------------------------------------------------------- */

typedef struct RGBQUAD {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
} RGBQUAD;

/* Colour order of a bitmap (Order) */
#define QZK_ORDER_RGB 0
#define QZK_ORDER_BGR 1 /* three or four channels stored blue, green, red, fourth */
#define QZK_ORDER_GRAY 2
#define QZK_ORDER_BGR_OR_GRAY 4 /* load request only: BGR, or grey for one-component images */

/* Bitmap flags (Flags) */
#define QZK_BMF_ALLOCATED 0x0001u   /* the record owns pixel memory */
#define QZK_BMF_SIGNED 0x0200u      /* grey samples are signed (two's complement in their depth) */

/* Memory kinds for QzK_BitmapAllocate: every bitmap is held in one zeroed block of
 * the process heap; the kind bits are accepted and recorded. */
#define QZK_MEM_CONVENTIONAL 0x0001u /* pixels in main memory */
#define QZK_MEM_NOCLEAR 0x0008u      /* recorded only: pixels are always zeroed */
#define QZK_MEM_ONEBLOCK 0x0100u     /* recorded only: pixels are always one block */

/* A bitmap. Rows are top-down, BytesPerLine is a multiple of 4.
 * Layouts: 1, 2, 4 bits: palette indices packed most significant bit first;
 * 8 bits: palette index (a grey image has Order 2 and a grey palette);
 * 12 bits: grey, packed: two pixels in three bytes, most significant bits first
 *   (pixel 2k = b0 << 4 | b1 >> 4, pixel 2k+1 = (b1 & 15) << 8 | b2);
 * 16 bits: grey, one native-endian uint16_t per pixel;
 * 24 and 32 bits: 8-bit channels blue, green, red(, fourth);
 * 48 and 64 bits: 16-bit native-endian channels blue, green, red(, fourth). */
typedef struct BITMAPHANDLE {
  uint32_t uStructSize;
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  int32_t BytesPerLine;
  int32_t Order;
  uint32_t Flags;
  uint32_t MemoryKind;
  int32_t ViewPerspective; /* 1: top-left */
  RGBQUAD* pPalette;       /* owned by the bitmap when not null */
  int32_t nColors;
  int32_t XResolution;     /* dots per inch */
  int32_t YResolution;
  int32_t LowBit;          /* lowest significant bit of grey samples */
  int32_t HighBit;         /* highest significant bit of grey samples */
  int32_t nLocked;
  uint8_t* pData;
  uint64_t uDataSize;
} BITMAPHANDLE;

typedef struct QZK_BITMAPLIST* HBITMAPLIST;

/* Threads. A read or a save codes on OpenJPEG's threads and moves rows between its planes
 * and the bitmap on threads of its own; the Threads field of the load and of the save
 * options caps them together: N (1 to 256) runs at most N threads at a time, the calling
 * thread included; 0 uses every core (one thread for images too small to gain from more).
 * A null options record means 0. A negative count is refused (-13).
 *
 *   LOADFILEOPTION load;
 *   memset(&load, 0, sizeof load);
 *   load.uStructSize = sizeof load;
 *   load.Threads = 4;
 *   Qz_Jp2Read(h, "in.jp2", &bitmap, 0, QZK_ORDER_BGR, &load, NULL, NULL, NULL);
 */

/* Load options. Flags bits: */
#define QZK_LOADOPT_NO_OPACITY 0x02000000u /* return layers without applying their opacity planes */
#define QZK_LOADOPT_REGION 0x04000000u     /* RegionX..RegionHeight name the part to decode */
#define QZK_LOADOPT_NO_EXTERNAL 0x08000000u /* open or fetch no data that the file names elsewhere */

/* The decode request: part of the image at a chosen resolution. Its fields are read only
 * when uStructSize covers them; a record of the earlier size (QZK_LOADOPTION_SIZE_V1, up
 * to Flags2) decodes the whole image at full resolution as before.
 * - Reduce: each step halves width and height (0: full size); more steps than the
 *   codestream's decomposition levels are refused (QZF_ERR_REDUCE).
 * - Region (with QZK_LOADOPT_REGION): x, y, width, height in full-resolution image
 *   coordinates, (0, 0) the image's top-left sample. A region that crosses an edge is
 *   clipped; one wholly outside is refused (QZF_ERR_REGION); a zero width or height is
 *   refused (QZ_ERR_BAD_PARAMETER). At reduction R the part decoded is the region's
 *   footprint at that resolution. In a JPX layer the region is in the layer's coordinates.
 * - QualityLayers: the first N quality layers (0: all).
 * - ComponentCount and pComponents: decode these codestream components only, placed in
 *   the given order as grey (one), colour (three) or four channels (two or four; of a
 *   longer list the first four); a component may be named more than once. The samples
 *   are the components' own, after the codestream's inverse colour transform (a subset
 *   naming one of the transformed components decodes all three). The header boxes'
 *   palette, channel definitions and colour space are not applied to such a subset. A
 *   component the codestream lacks is refused (QZF_ERR_COMPONENT). A JPX layer composed
 *   from several codestreams refuses a subset (QZ_ERR_NOT_SUPPORTED). */
typedef struct LOADFILEOPTION {
  uint32_t uStructSize;
  int32_t PageNumber; /* 1-based; 0 means the first page */
  uint32_t Flags;
  int32_t XResolution;
  int32_t YResolution;
  int32_t Threads;    /* threads of a read: 0 every core, N at most N at a time (see above) */
  uint32_t Reserved[3];
  uint32_t Flags2;
  uint32_t Reduce;
  uint32_t RegionX;
  uint32_t RegionY;
  uint32_t RegionWidth;
  uint32_t RegionHeight;
  uint32_t QualityLayers;
  uint32_t ComponentCount;
  const uint32_t* pComponents;
} LOADFILEOPTION;
#define QZK_LOADOPTION_SIZE_V1 44u /* the record up to Flags2: no decode request */

/* Save options. Flags bits (the last field): */
#define QZK_SAVEOPT_KEEP_INDICES 0x40u /* 8-bit palette bitmaps: code the indices, not the colours */
typedef struct SAVEFILEOPTION {
  uint32_t uStructSize;
  int32_t PageNumber;
  int32_t Passes;      /* progressive passes; 0 default */
  int32_t Threads;     /* threads of a save: 0 every core, N at most N at a time (see above) */
  uint32_t Reserved[4];
  uint32_t Flags;
} SAVEFILEOPTION;

/* File information of an image file or codestream. */
#define QZK_FILEINFO_PALETTE 0x00200000u /* Flags: the page reads as palette indices */
typedef struct FILEINFO {
  uint32_t uStructSize;
  int32_t Format;        /* 164 bare JPEG 2000 codestream, 163 JP2, 323 JPX */
  int32_t Width;
  int32_t Height;
  int32_t BitsPerPixel;
  int32_t BytesPerLine;
  int32_t XResolution;
  int32_t YResolution;
  int32_t Order;
  uint32_t Flags;
  int32_t PageNumber;
  int32_t TotalPages;
  int32_t ViewPerspective;
  int32_t Reserved;
  int64_t SizeMem;       /* bytes of the decoded image */
  char Compression[20];
  char Name[260];
} FILEINFO;

/* Row callbacks. Load: (file info, bitmap, rows, flags, first row, row count, user).
 * Save: (bitmap, rows, first row, row count, user). A result other than 1 stops the work
 * and becomes its status. */
typedef int (*QZ_LOADCALLBACK)(FILEINFO* pFileInfo, BITMAPHANDLE* pBitmap, unsigned char* pRows,
                               unsigned int uFlags, int nRow, int nLines, void* pUserData);
typedef int (*QZ_SAVECALLBACK)(BITMAPHANDLE* pBitmap, unsigned char* pRows, unsigned int uRow,
                               unsigned int uLines, void* pUserData);

/* ---- filter records: how the toolkit calls a file filter --------------------
 * Every filter entry takes one pointer to one of these and returns a status. */
typedef struct QZ_FILTER_INFO {
  const char* pszFile;
  FILEINFO* pFileInfo;             /* filled */
  LOADFILEOPTION* pLoadOptions;    /* page number, may be written back; may be NULL */
} QZ_FILTER_INFO;

typedef struct QZ_FILTER_LOAD {
  const char* pszFile;
  BITMAPHANDLE* pBitmap;           /* target */
  QZ_LOADCALLBACK pfnCallback;
  void* pUserData;
  FILEINFO* pFileInfo;             /* may be NULL; bits per pixel, order and height are used */
  LOADFILEOPTION* pLoadOptions;    /* page number and flags; may be NULL */
} QZ_FILTER_LOAD;

/* Row conversion of a save: start, one row, end, with their shared state. */
typedef int (*QZ_CONVERT_START)(void* pState, BITMAPHANDLE* pSource, int32_t nBitsPerPixel, BITMAPHANDLE* pTarget);
typedef int (*QZ_CONVERT_ROW)(void* pState, const unsigned char* pIn, unsigned char* pOut, int32_t nRow);
typedef int (*QZ_CONVERT_END)(void* pState);

typedef struct QZ_FILTER_SAVE {
  const char* pszFile;
  BITMAPHANDLE* pBitmap;
  int32_t nBitsPerPixel;
  int32_t nFormat;                 /* 163 JP2, 323 JPX */
  QZ_SAVECALLBACK pfnCallback;
  void* pUserData;
  int32_t nQuality;
  SAVEFILEOPTION* pSaveOptions;
  QZ_CONVERT_START pfnConvertStart;
  QZ_CONVERT_ROW pfnConvertRow;
  QZ_CONVERT_END pfnConvertEnd;
  void* pConvertState;
} QZ_FILTER_SAVE;

typedef struct QZ_FILTER_COMMENT {
  const char* pszFile;
  int32_t nIndex;                  /* which comment */
  unsigned char* pBuffer;          /* NULL asks for the size */
  uint32_t uBufferSize;
  LOADFILEOPTION* pLoadOptions;
} QZ_FILTER_COMMENT;

typedef int (*QZ_DIMENSIONCALLBACK)(int32_t nDimension, int32_t nValue, void* pUserData);
typedef struct QZ_FILTER_DIMENSIONS {
  const char* pszFile;
  QZ_DIMENSIONCALLBACK pfnCallback;
  void* pUserData;
  uint32_t uFlags;
} QZ_FILTER_DIMENSIONS;

typedef struct QZ_FILTER_GETDIMENSION {
  int32_t* pFirst;
  int32_t* pSecond;
  int32_t nFirst;
  int32_t nSecond;
} QZ_FILTER_GETDIMENSION;

/* ---- tagged allocation ----------------------------------------------------
 * Every block carries the file and line of its allocation. Plain blocks belong to
 * the library; caller blocks are handed to callers, who free them with
 * QzK_CallerFree. Allocation never throws; a failure returns NULL. */
QZK_API void* QzK_Alloc(size_t count, size_t size, int line, const char* file); /* zeroed */
QZK_API void* QzK_Realloc(void* block, size_t newSize, int line, const char* file);
QZK_API void QzK_Free(void* block, int line, const char* file);
/* QzK_Realloc for arrays that grow ahead of what they hold, or are filled in full: the
 * bytes gained are not cleared (they may hold anything), so growth costs only the move.
 * A null block is allocated likewise. */
QZK_API void* QzK_Grow(void* block, size_t newSize, int line, const char* file);
/* QzK_Free for a plain block of which no byte at or past `written` was written since it
 * was allocated: a large block's pages may then be kept for the next block of its size,
 * cleared only as far as written, rather than given back to the system and faulted in
 * again. */
QZK_API void QzK_FreeWritten(void* block, size_t written, int line, const char* file);
QZK_API void* QzK_CallerAlloc(size_t count, size_t size, int line, const char* file); /* zeroed, tracked as kind 1 */
QZK_API void* QzK_CallerRealloc(void* block, size_t newSize, int line, const char* file);
QZK_API void QzK_CallerFree(void* block, int line, const char* file);

/* Memory kept for the next image. A thread that frees a large image keeps its pages, and
 * the last large buffer it freed, for the next block of the same size (an image read is
 * mostly followed by another like it), until it frees another such block or ends; the
 * pages kept per thread stay within the keep limit, 256 MiB unless set.
 * QzK_ReleaseThreadMemory gives the calling thread's kept memory back to the system at
 * once and answers the bytes of pages given back (0 when it kept none); a long-running
 * service calls it when a worker thread goes idle. QzK_SetKeptMemoryLimit sets the limit
 * for the whole process and answers the one before: 0 keeps nothing (every large block
 * goes back at its free), a larger value keeps no block larger than it. Any thread may
 * call it at any time; the calling thread's kept memory follows the new limit at once,
 * other threads' at their next free. Builds with a memory checker keep nothing. */
QZK_API uint64_t QzK_ReleaseThreadMemory(void);
QZK_API uint64_t QzK_SetKeptMemoryLimit(uint64_t bytes);
QZK_API uint64_t QzK_GetKeptMemoryLimit(void);

/* Out-of-memory report: (5, size, 0, 0); answers -1. */
QZK_API int QzK_ReportOutOfMemory(int what, size_t size, int a, int b);

/* ---- object tracker -------------------------------------------------------- */
#define QZK_TRACK_CALLERBLOCK 1
#define QZK_TRACK_OBJECT 4
#define QZK_TRACK_ARRAY 5
#define QZK_TRACK_SYSFILE 6 /* descriptors of QzK_SysOpenRead */
QZK_API void QzK_Track(int kind, const void* address, int line, const char* file);
QZK_API void QzK_Untrack(int kind, const void* address, int line, const char* file);

/* Live counts, for tests and leak checks. */
typedef struct QZK_STATS {
  int64_t liveBlocks;       /* plain blocks not freed */
  int64_t liveBytes;        /* bytes of plain and caller blocks not freed */
  int64_t peakBytes;        /* highest liveBytes since the last QzK_ResetPeak */
  int64_t liveCallerBlocks; /* caller blocks not freed */
  int64_t liveTracked[8];   /* tracked addresses by kind */
  int64_t liveBitmaps;      /* bitmaps holding pixel memory */
  int64_t liveLists;        /* bitmap lists not destroyed */
} QZK_STATS;
QZK_API void QzK_GetStats(QZK_STATS* stats);
QZK_API void QzK_ResetPeak(void);
/* Test hook: the n-th allocation from now on this thread fails (n >= 1); 0 switches it off. */
QZK_API void QzK_FailAllocationAfter(long n);

/* ---- file I/O ---------------------------------------------------------------
 * Names are UTF-8 paths. Open flags: */
#define QZK_O_RDONLY 0x0000
#define QZK_O_RDWR 0x0002
#define QZK_O_CREAT 0x0100
#define QZK_O_TRUNC 0x0200
#define QZK_SEEK_SET 0
#define QZK_SEEK_CUR 1
#define QZK_SEEK_END 2

/* Redirection callbacks. A null callback in an installed redirection means the kernel's
 * own operation on the descriptor (open: the file system). */
typedef int (*QZK_OPENFN)(const char* name, int flags, int mode, void* user);
typedef uint32_t (*QZK_READFN)(int fd, void* buffer, uint32_t count, void* user);
typedef uint32_t (*QZK_WRITEFN)(int fd, const void* buffer, uint32_t count, void* user);
typedef int64_t (*QZK_SEEKFN)(int fd, int64_t offset, int origin, void* user);
typedef int (*QZK_CLOSEFN)(int fd, void* user);
typedef struct QZK_REDIRECTIO {
  QZK_OPENFN pfnOpen;
  QZK_READFN pfnRead;
  QZK_WRITEFN pfnWrite;
  QZK_SEEKFN pfnSeek;
  QZK_CLOSEFN pfnClose;
  void* pUser;
} QZK_REDIRECTIO;

/* Operations; they go to this thread's redirection when one is installed. */
QZK_API int QzK_Open(const char* name, int flags, int mode); /* descriptor, or -1 */
QZK_API uint32_t QzK_Read(int fd, void* buffer, uint32_t count);
QZK_API uint32_t QzK_Write(int fd, const void* buffer, uint32_t count);
QZK_API int64_t QzK_Seek(int fd, int64_t offset, int origin); /* new position, or -1 */
QZK_API int QzK_Close(int fd);

/* Redirection of this thread's file I/O; all null (or a null record) switches it off. */
QZK_API int QzK_RedirectIO(QZK_OPENFN pfnOpen, QZK_READFN pfnRead, QZK_WRITEFN pfnWrite,
                           QZK_SEEKFN pfnSeek, QZK_CLOSEFN pfnClose, void* pUser);
QZK_API void QzK_GetRedirectIO(QZK_REDIRECTIO* current);
QZK_API void QzK_SetRedirectIO(const QZK_REDIRECTIO* record);

/* The same operations through a given redirection record: a null record, or a null
 * callback in it, means the kernel's own operation on the descriptor. Lets a redirection
 * forward to the one it replaced (a codestream window over a memory file). */
QZK_API int QzK_OpenVia(const QZK_REDIRECTIO* io, const char* name, int flags, int mode);
QZK_API uint32_t QzK_ReadVia(const QZK_REDIRECTIO* io, int fd, void* buffer, uint32_t count);
QZK_API uint32_t QzK_WriteVia(const QZK_REDIRECTIO* io, int fd, const void* buffer, uint32_t count);
QZK_API int64_t QzK_SeekVia(const QZK_REDIRECTIO* io, int fd, int64_t offset, int origin);
QZK_API int QzK_CloseVia(const QZK_REDIRECTIO* io, int fd);

/* Direct file access that no redirection reaches (for byte ranges of local files):
 * open for reading an existing file, tracked; positioned read. */
QZK_API int QzK_SysOpenRead(const char* name, int line, const char* file); /* descriptor or -1; tracked as kind 6 */
QZK_API int64_t QzK_SysReadAt(int fd, uint64_t offset, void* buffer, uint64_t count);
QZK_API void QzK_SysClose(int fd, int line, const char* file);

/* ---- bitmaps ------------------------------------------------------------- */
/* Allocates zeroed pixels. palette: 2^bits entries for bitmaps of 8 bits or fewer
 * (NULL: a grey palette for Order 2, else a fixed colour palette). data: when given,
 * its first dataSize bytes are copied into the pixels. The record is overwritten. */
QZK_API int QzK_BitmapAllocate(BITMAPHANDLE* bitmap, uint32_t structSize, uint32_t memoryKind,
                               int32_t width, int32_t height, int32_t bitsPerPixel, int32_t order,
                               const RGBQUAD* palette, int32_t viewPerspective, uint8_t* data,
                               uint64_t dataSize);
/* Frees pixels and palette when the record owns them (QZK_BMF_ALLOCATED); zeroes the record. */
QZK_API void QzK_BitmapFree(BITMAPHANDLE* bitmap);
/* Record only: dst shares src's pixels and palette. */
QZK_API int QzK_BitmapCopyHandle(BITMAPHANDLE* dst, const BITMAPHANDLE* src, uint32_t structSize);
/* Record, pixels and palette: dst owns its own copies. */
QZK_API int QzK_BitmapCopy(BITMAPHANDLE* dst, const BITMAPHANDLE* src, uint32_t structSize);
QZK_API int32_t QzK_BytesPerLine(int32_t width, int32_t bitsPerPixel); /* 0 for a form that is not valid */

/* Flags of QzK_BitmapChangeBpp: */
#define QZK_CRF_FIXEDPALETTE 0x0001u     /* reduce to 8 bits or fewer: the fixed colour palette, grey sources too */
#define QZK_CRF_OPTIMIZEDPALETTE 0x0002u /* reduce: grey sources a grey palette, colour sources the fixed palette (the default) */
#define QZK_CRF_ORDER_BGR 0x0004u        /* colour results in blue-green-red order (without it colour sources keep theirs) */
#define QZK_CRF_USERPALETTE 0x0010u      /* reduce: nearest entry of the palette given (a palette given implies it) */
#define QZK_CRF_ORDER_GRAY 0x0080u       /* grey results: 12 and 16 bits always, 8 bits or fewer with a grey ramp */
/* Changes src into dst (the same record changes in place) to bitsPerPixel: 1, 2, 4, 8,
 * 12, 16, 24, 32, 48 or 64. colors: entries of palette (0: all 2^bits). Signed grey
 * sources give unsigned results unless the form stays. A fourth channel made from
 * three is opaque (all ones). cb, user: reserved, pass NULL. */
QZK_API int QzK_BitmapChangeBpp(BITMAPHANDLE* src, BITMAPHANDLE* dst, uint32_t structSize,
                                int32_t bitsPerPixel, uint32_t flags, const RGBQUAD* palette,
                                void* reserved, int32_t colors, void* cb, void* user);
QZK_API int QzK_BitmapLock(BITMAPHANDLE* bitmap, int reserved);
QZK_API int QzK_BitmapUnlock(BITMAPHANDLE* bitmap, int flush, int reserved);
/* Row access: copies up to bytes of row `row`; returns the bytes copied, or a negative status. */
QZK_API int64_t QzK_BitmapGetRow(const BITMAPHANDLE* bitmap, uint8_t* buffer, int32_t row, uint32_t bytes);
QZK_API int64_t QzK_BitmapPutRow(BITMAPHANDLE* bitmap, const uint8_t* buffer, int32_t row, uint32_t bytes);
QZK_API int QzK_BitmapCopyPalette(BITMAPHANDLE* dst, const BITMAPHANDLE* src); /* dst must own its pixels (-2) */
QZK_API int QzK_IsGreyPalette(const RGBQUAD* palette, int32_t colors); /* 1 for an identity grey ramp */
QZK_API int QzK_BitmapToGrey(BITMAPHANDLE* bitmap, int32_t bitsPerPixel); /* 8, 12 or 16 */
QZK_API int QzK_BitmapSetGreyPalette(BITMAPHANDLE* bitmap); /* gives an 8-bit bitmap a grey ramp */

/* ---- bitmap lists ---------------------------------------------------------
 * A list owns the pixels of the bitmaps inserted into it. */
QZK_API int QzK_ListCreate(HBITMAPLIST* list);
QZK_API int QzK_ListInsert(HBITMAPLIST list, int32_t index, BITMAPHANDLE* bitmap); /* -1 appends; takes the pixels */
QZK_API int QzK_ListCount(HBITMAPLIST list, uint32_t* count);
QZK_API int QzK_ListGet(HBITMAPLIST list, uint32_t index, BITMAPHANDLE* bitmap, uint32_t structSize); /* record only */
QZK_API int QzK_ListSet(HBITMAPLIST list, uint32_t index, BITMAPHANDLE* bitmap); /* frees the old, takes the new */
QZK_API int QzK_ListRemove(HBITMAPLIST list, uint32_t index, BITMAPHANDLE* bitmap); /* hands the pixels back */
QZK_API int QzK_ListDestroy(HBITMAPLIST list); /* frees every bitmap */

/* ---- image effects ---------------------------------------------------------- */
#define QZE_COMBINE_OPACITY 0x0200u /* the source is an opacity plane: colour = colour * opacity / max */
#define QZE_COMBINE_BLACK 0x0400u   /* transparent parts go to black (with QZE_COMBINE_OPACITY) */
QZK_API int QzE_Combine(BITMAPHANDLE* dst, int32_t x, int32_t y, int32_t width, int32_t height,
                        const BITMAPHANDLE* src, int32_t sx, int32_t sy, uint32_t flags, uint32_t reserved);

/* ---- modules ------------------------------------------------------------- */
/* Registration of a module by the address of its entry; answers 1. */
QZK_API int QzK_ModuleLoad(void* entry);
QZK_API int QzK_ModuleIsLoaded(void* entry);

#ifdef __cplusplus
} /* extern "C" */

/* Loader of a codec module, named by group and number. Modules are looked up next to
 * libqzkernel.so, then on the default library path. */
class QZK_API Qz_DllLoader {
 public:
  Qz_DllLoader();
  virtual ~Qz_DllLoader();
  Qz_DllLoader(const Qz_DllLoader&) = delete;
  Qz_DllLoader& operator=(const Qz_DllLoader&) = delete;

  int LoadLib(int group, int number, void* data); /* 1, or -14 when the module is missing */
  int AddFunction(const char* name);               /* 1 when the module exports it, else -14 */
  int IsLoaded() const;
  void* GetFunction(const char* name) const;       /* NULL when not added or not exported */
  int IsFunctionOk(const char* name) const;

  /* File name of the module of (group, number), or NULL when no module has that number. */
  static const char* ModuleName(int group, int number);

 private:
  void* m_handle;
  struct Function;
  Function* m_functions;
  unsigned m_count;
};
#endif

#endif /* QZKERNEL_H */
