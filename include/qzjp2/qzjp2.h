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
#define QZ_ERR_EXTERNAL_REFUSED (-1510) /* the external-data policy refuses the location or scheme */
#define QZ_ERR_EXTERNAL_LIMIT (-1511)   /* the policy's byte or time limit for one call was reached */

/* A codec module that a codestream needs cannot be loaded or lacks its load entry;
 * one code per codec slot. */
#define QZ_ERR_CODEC_SLOT0 (-319)  /* slot 0: codestream formats 115, 26 */
#define QZ_ERR_CODEC_SLOT1 (-824)  /* slot 1: codestream format 183 */
#define QZ_ERR_CODEC_SLOT2 (-309)  /* slot 2 */
#define QZ_ERR_CODEC_SLOT3 (-541)  /* slot 3: JPEG 2000 codestreams (164) */
#define QZ_ERR_CODEC_SLOT4 (-355)  /* slot 4: codestream format 165 */
#define QZ_ERR_CODEC_SLOT5 (-819)  /* slot 5 */
#define QZ_ERR_CODEC_SLOT6 (-820)  /* slot 6 */
#define QZ_ERR_CODEC_SLOT7 (-821)  /* slot 7 */
#define QZ_ERR_CODEC_SLOT8 (-818)  /* slot 8: codestream format 168 */
#define QZ_ERR_CODEC_SLOT9 (-822)  /* slot 9: codestream format 32 */
#define QZ_ERR_CODEC_SLOT10 (-823) /* slot 10: codestream format 185 */

/* ---- file formats and box kinds ------------------------------------------------ */
typedef enum eJP2FILEFORMAT {
  JP2_FORMAT_JP2 = 163, /* a JP2 file: one image (for a list, its first image) */
  JP2_FORMAT_JPX = 323  /* a JPX file */
} eJP2FILEFORMAT;

/* Kinds of user boxes a handle holds; 6 to 10 are not kinds. */
typedef enum eJP2BOXTYPE {
  JP2_RESOLUTION_BOX = 1,             /* QZ_JP2_RESOLUTION_BOX, one */
  JP2_IPR_BOX = 2,                    /* QZ_JP2_DATA_BOX, one */
  JP2_XML_BOX = 3,                    /* QZ_JP2_DATA_BOX, list */
  JP2_UUID_BOX = 4,                   /* QZ_JP2_UUID_BOX, list */
  JP2_UUID_INFO_BOX = 5,              /* QZ_JP2_UUID_INFO_BOX, list */
  JPX_RESOLUTION_BOX = 11,            /* QZ_JP2_RESOLUTION_BOX, one */
  JPX_IPR_BOX = 12,                   /* QZ_JP2_DATA_BOX, one */
  JPX_XML_BOX = 13,                   /* QZ_JP2_DATA_BOX, list */
  JPX_UUID_BOX = 14,                  /* QZ_JP2_UUID_BOX, list */
  JPX_UUID_INFO_BOX = 15,             /* QZ_JP2_UUID_INFO_BOX, list */
  JPX_MPEG7_BOX = 16,                 /* QZ_JP2_DATA_BOX, list */
  JPX_FREE_BOX = 17,                  /* QZ_JP2_DATA_BOX, list */
  JPX_BINARY_FILTER_BOX = 18,         /* QZ_JP2_UUID_BOX (the identifier is the filter type), list */
  JPX_DESIRED_REPRODUCTION_BOX = 19,  /* QZ_JP2_DATA_BOX (the graphics technology profile), one */
  JPX_COMPOSITION_BOX = 20,           /* QZ_JP2_COMPOSITION_BOX, one */
  JPX_DIGITAL_SIGNATURE_BOX = 21,     /* QZ_JP2_DIGITAL_SIGNATURE_BOX, list */
  JPX_ASSOCIATION_BOX = 22,           /* QZ_JP2_DATA_BOX, list */
  JPX_MEDIA_DATA_BOX = 23             /* QZ_JP2_DATA_BOX, list */
} eJP2BOXTYPE;

/* ---- user box records -----------------------------------------------------------
 * uStructSize is sizeof the record; it is checked on the first record of an array. */
typedef struct QZ_JP2_RESOLUTION_BOX {
  uint32_t uStructSize;
  uint32_t uCaptureXResolution; /* dots per inch */
  uint32_t uCaptureYResolution;
  uint32_t uDisplayXResolution;
  uint32_t uDisplayYResolution;
} QZ_JP2_RESOLUTION_BOX;

typedef struct QZ_JP2_DATA_BOX {
  uint32_t uStructSize;
  unsigned char* pData; /* the whole payload of the box */
  uint32_t uDataSize;
} QZ_JP2_DATA_BOX;

typedef struct QZ_JP2_UUID {
  uint32_t uStructSize;
  uint8_t Uuid[16];
} QZ_JP2_UUID;

typedef struct QZ_JP2_UUID_BOX {
  uint32_t uStructSize;
  QZ_JP2_UUID Uuid;
  unsigned char* pData; /* the data after the identifier */
  uint32_t uDataSize;
} QZ_JP2_UUID_BOX;

typedef struct QZ_JP2_UUID_LIST {
  uint32_t uStructSize;
  uint16_t uCount; /* NU */
  QZ_JP2_UUID* pUuids;
} QZ_JP2_UUID_LIST;

typedef struct QZ_JP2_UUID_URL_BOX {
  uint32_t uStructSize;
  uint8_t uVersion; /* VERS */
  uint8_t Flags[3]; /* FLAG */
  unsigned char* pLocation; /* the URL as in the file */
  uint32_t uLocationSize;
} QZ_JP2_UUID_URL_BOX;

typedef struct QZ_JP2_UUID_INFO_BOX {
  uint32_t uStructSize;
  QZ_JP2_UUID_LIST UuidList;
  QZ_JP2_UUID_URL_BOX Url;
} QZ_JP2_UUID_INFO_BOX;

typedef struct QZ_JP2_COMPOSITION_OPTIONS {
  uint32_t uStructSize;
  uint32_t uHeight;
  uint32_t uWidth;
  uint8_t uLoop;
} QZ_JP2_COMPOSITION_OPTIONS;

/* One compositing instruction; a set writes only the groups its type selects. */
typedef struct QZ_JP2_INSTRUCTION {
  uint32_t uStructSize;
  uint32_t uXO;
  uint32_t uYO;
  uint32_t uWidth;
  uint32_t uHeight;
  uint8_t bPersist;
  uint32_t uLife; /* 31 bits */
  uint32_t uNextUse;
  uint32_t uXC; /* crop */
  uint32_t uYC;
  uint32_t uWC;
  uint32_t uHC;
} QZ_JP2_INSTRUCTION;

typedef struct QZ_JP2_INSTRUCTION_SET {
  uint32_t uStructSize;
  uint16_t uType;   /* ITYP */
  uint16_t uRepeat; /* REPT */
  uint32_t uTick;   /* TICK */
  uint32_t uCount;
  QZ_JP2_INSTRUCTION* pInstructions;
} QZ_JP2_INSTRUCTION_SET;

typedef struct QZ_JP2_INSTRUCTION_SET_LIST {
  uint32_t uStructSize;
  QZ_JP2_INSTRUCTION_SET* pSets;
  uint32_t uCount;
} QZ_JP2_INSTRUCTION_SET_LIST;

typedef struct QZ_JP2_COMPOSITION_BOX {
  uint32_t uStructSize;
  QZ_JP2_COMPOSITION_OPTIONS Options;
  QZ_JP2_INSTRUCTION_SET_LIST Sets;
} QZ_JP2_COMPOSITION_BOX;

typedef struct QZ_JP2_DIGITAL_SIGNATURE_BOX {
  uint32_t uStructSize;
  uint8_t uSignatureType; /* STYP */
  uint8_t uPointerType;   /* PTYP; 0: the signature covers the whole file */
  uint64_t uOffset;       /* OFF */
  uint64_t uLength;       /* LEN */
  unsigned char* pData;   /* the signature */
  uint32_t uDataSize;
} QZ_JP2_DIGITAL_SIGNATURE_BOX;

/* ---- file information -------------------------------------------------------------
 * Where the boxes of one kind lie: four arrays of uCount entries, in file order. */
typedef struct QZ_JP2_BOX_LOCATIONS {
  uint32_t uCount;
  uint32_t* pBoxOffsets;  /* file offset of the box header */
  uint32_t* pBoxLengths;  /* total length, header included */
  uint32_t* pDataOffsets; /* file offset of the first payload byte */
  uint32_t* pDataLengths; /* payload length */
} QZ_JP2_BOX_LOCATIONS;

/* One frame (layer): its size, the depth decoding yields and its codestreams. */
typedef struct QZ_JP2_FRAME_INFO {
  uint32_t uStructSize;
  uint32_t uWidth;
  uint32_t uHeight;
  uint32_t uBitsPerPixel;
  uint32_t uCodestreamCount;
  uint32_t* pCodestreams; /* indices into the Codestreams table */
} QZ_JP2_FRAME_INFO;

/* Filled by Qz_Jp2GetFileInfo; the arrays belong to the record until Qz_Jp2FreeFileInfo. */
typedef struct QZ_JP2_FILEINFO {
  uint32_t uStructSize;
  uint32_t uFormat; /* 163 JP2, 323 JPX, 0 neither */
  QZ_JP2_BOX_LOCATIONS Headers; /* entry 0: the file head */
  QZ_JP2_BOX_LOCATIONS DataReferences;
  QZ_JP2_BOX_LOCATIONS Xml;
  QZ_JP2_BOX_LOCATIONS Free;
  QZ_JP2_BOX_LOCATIONS Mpeg7;
  QZ_JP2_BOX_LOCATIONS MediaData;
  QZ_JP2_BOX_LOCATIONS Signatures;
  QZ_JP2_BOX_LOCATIONS BinaryFilters;
  QZ_JP2_BOX_LOCATIONS Uuids;
  QZ_JP2_BOX_LOCATIONS Ipr;
  QZ_JP2_BOX_LOCATIONS UuidInfos;
  QZ_JP2_BOX_LOCATIONS Associations;
  QZ_JP2_BOX_LOCATIONS DesiredReproductions;
  QZ_JP2_BOX_LOCATIONS Compositions;
  QZ_JP2_BOX_LOCATIONS Codestreams;
  QZ_JP2_BOX_LOCATIONS FragmentTables;
  uint32_t uFrameCount;
  QZ_JP2_FRAME_INFO* pFrames;
} QZ_JP2_FILEINFO;

/* ---- codestream description ----------------------------------------------------------
 * What a decode request may ask of one codestream, from its main header and the header
 * of its first tile-part. Filled by Qz_Jp2GetCodestreamInfo; pComponentLevels belongs to
 * the record until Qz_Jp2FreeCodestreamInfo. */
#define QZ_JP2_MAX_LEVELS 32 /* decomposition levels a codestream may have */

/* Progression orders, as coded. */
#define QZ_JP2_PROGRESSION_LRCP 0
#define QZ_JP2_PROGRESSION_RLCP 1
#define QZ_JP2_PROGRESSION_RPCL 2
#define QZ_JP2_PROGRESSION_PCRL 3
#define QZ_JP2_PROGRESSION_CPRL 4

/* uFlags bits: */
#define QZ_JP2_CSI_TILE_LENGTHS 0x1u   /* the main header indexes the tile-parts (TLM) */
#define QZ_JP2_CSI_POC 0x2u            /* progression order changes (POC) */
#define QZ_JP2_CSI_TILE_CODING 0x4u    /* the first tile-part's header changes the coding style;
                                          other tiles may change it too */

typedef struct QZ_JP2_CODESTREAMINFO {
  uint32_t uStructSize;
  uint32_t uWidth;          /* the image at full resolution */
  uint32_t uHeight;
  uint32_t uX0;             /* its offset on the reference grid (XOsiz, YOsiz) */
  uint32_t uY0;
  uint32_t uComponentCount;
  uint32_t uTileWidth;      /* the tile grid: tile size and offset (XTOsiz, YTOsiz) */
  uint32_t uTileHeight;
  uint32_t uTileX0;
  uint32_t uTileY0;
  uint32_t uTilesAcross;
  uint32_t uTilesDown;
  uint32_t uTileCount;
  /* Decomposition levels, the smallest over components: reductions 0..uLevels can be
   * asked for. Where the first tile-part gives fewer than the main header, its count. */
  uint32_t uLevels;
  uint32_t uMaxLevels;        /* the largest over components */
  uint32_t* pComponentLevels; /* uComponentCount entries when components differ, else null */
  uint32_t uLayers;           /* quality layers */
  uint32_t uProgression;      /* QZ_JP2_PROGRESSION_* */
  uint32_t uFlags;            /* QZ_JP2_CSI_* */
  /* The image size at reduction r, for r = 0..uLevels (0 beyond):
   * ceil((uX0 + uWidth) / 2^r) - ceil(uX0 / 2^r), likewise down. */
  uint32_t uReducedWidth[QZ_JP2_MAX_LEVELS + 1];
  uint32_t uReducedHeight[QZ_JP2_MAX_LEVELS + 1];
} QZ_JP2_CODESTREAMINFO;

/* ---- layers and composites ---------------------------------------------------------
 * A slot is filled when bit 0 of its Flags is set; an empty slot is all zero. */
typedef struct QZ_JP2_JPXLAYER {
  BITMAPHANDLE Image;
  BITMAPHANDLE Opacity;
  BITMAPHANDLE PremultipliedOpacity;
} QZ_JP2_JPXLAYER;

typedef struct QZ_JP2_JPXCOMPOSITE {
  uint32_t uStructSize;
  QZ_JP2_JPXLAYER* pLayers; /* uLayerCount records from the kernel allocator */
  uint32_t uLayerCount;
} QZ_JP2_JPXCOMPOSITE;

/* ---- GML data ------------------------------------------------------------------------ */
typedef struct QZ_JP2_GMLENTRY {
  unsigned char* pLabel; /* the document's name */
  uint32_t uLabelSize;
  unsigned char* pXml;   /* the document */
  uint32_t uXmlSize;
} QZ_JP2_GMLENTRY;

typedef struct QZ_JP2_GMLDATA {
  uint32_t uStructSize;
  QZ_JP2_GMLENTRY* pEntries;
  uint32_t uEntryCount;
} QZ_JP2_GMLDATA;

/* ---- fragmenting ------------------------------------------------------------------- */
typedef struct QZ_JP2_FRAGMENT {
  uint32_t uStructSize;
  uint32_t uCodeStreamIndex; /* 0: the first codestream box */
  uint32_t uUrlIndex;        /* 1..n: the n-th location; 0: the file itself */
  uint32_t uOffset;          /* offset of the codestream's data in that location */
} QZ_JP2_FRAGMENT;

/* ---- the handle and its operations --------------------------------------------------
 * Row callbacks are the kernel's QZ_LOADCALLBACK and QZ_SAVECALLBACK. Blocks handed back
 * through unsigned char** are kernel caller blocks (QzK_CallerFree). Every operation
 * answers 1 or a negative status; a null handle gives QZ_ERR_BAD_HANDLE. */
typedef struct QZ_JP2_ENGINE* HJP2FILEFORMAT;

QZ_API HJP2FILEFORMAT Qz_Jp2Create(void);
QZ_API int Qz_Jp2Destroy(HJP2FILEFORMAT hJp2);

/* Reading (Qz_Jp2Read, Qz_Jp2ReadList, Qz_Jp2ReadComposite and their memory forms).
 * nBitsPerPixel: 0 keeps the depth the conversion gives, otherwise every bitmap handed back
 * is changed to it. nOrder: the colour order of the colour bitmaps handed back (24, 32, 48
 * and 64 bits per pixel), applied after nBitsPerPixel:
 *   QZK_ORDER_RGB (0)          red, green, blue(, fourth); Order of the bitmap 0
 *   QZK_ORDER_BGR (1)          blue, green, red(, fourth); Order 1
 *   QZK_ORDER_BGR_OR_GRAY (4)  as decoded: blue, green, red(, fourth)
 * Grey and palette bitmaps, and opacity planes, are the same for every order. Any other
 * value is refused with QZ_ERR_BAD_PARAMETER before the file is opened. */
QZ_API int Qz_Jp2Read(HJP2FILEFORMAT hJp2, const char* pszFile, BITMAPHANDLE* pBitmap,
                      int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                      FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2ReadMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                            unsigned long uBufferSize, BITMAPHANDLE* pBitmap, int nBitsPerPixel,
                            int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                            QZ_LOADCALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2ReadList(HJP2FILEFORMAT hJp2, const char* pszFile, HBITMAPLIST* phList,
                          int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                          FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2ReadListMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                unsigned long uBufferSize, HBITMAPLIST* phList,
                                int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                                FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                                void* pUserData);
QZ_API int Qz_Jp2ReadComposite(HJP2FILEFORMAT hJp2, const char* pszFile,
                               QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel, int nOrder,
                               LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                               QZ_LOADCALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2ReadCompositeMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                     unsigned long uBufferSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                                     int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                                     FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                                     void* pUserData);
/* Releases pLayers only; the caller frees the filled bitmap slots first. */
QZ_API int Qz_Jp2FreeComposite(HJP2FILEFORMAT hJp2, QZ_JP2_JPXCOMPOSITE* pComposite);

QZ_API int Qz_Jp2Save(HJP2FILEFORMAT hJp2, const char* pszFile, BITMAPHANDLE* pBitmap,
                      eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                      SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                      void* pUserData);
QZ_API int Qz_Jp2SaveMemory(HJP2FILEFORMAT hJp2, unsigned char** ppBuffer,
                            unsigned long* puBufferSize, BITMAPHANDLE* pBitmap,
                            eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                            SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                            void* pUserData);
QZ_API int Qz_Jp2SaveList(HJP2FILEFORMAT hJp2, const char* pszFile, HBITMAPLIST hList,
                          eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                          SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                          void* pUserData);
QZ_API int Qz_Jp2SaveListMemory(HJP2FILEFORMAT hJp2, unsigned char** ppBuffer,
                                unsigned long* puBufferSize, HBITMAPLIST hList,
                                eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                                SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                                void* pUserData);
QZ_API int Qz_Jp2SaveComposite(HJP2FILEFORMAT hJp2, const char* pszFile,
                               QZ_JP2_JPXCOMPOSITE* pComposite, eJP2FILEFORMAT eFormat,
                               int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                               QZ_SAVECALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2SaveCompositeMemory(HJP2FILEFORMAT hJp2, unsigned char** ppBuffer,
                                     unsigned long* puBufferSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                                     eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                                     SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                                     void* pUserData);

QZ_API int Qz_Jp2SetBoxes(HJP2FILEFORMAT hJp2, eJP2BOXTYPE eType, void* pRecords,
                          unsigned int uCount);
QZ_API int Qz_Jp2GetBoxes(HJP2FILEFORMAT hJp2, eJP2BOXTYPE eType, void** ppRecords,
                          unsigned int* puCount);
QZ_API int Qz_Jp2FreeBoxes(HJP2FILEFORMAT hJp2, eJP2BOXTYPE eType, void* pRecords,
                           unsigned int uCount);
QZ_API int Qz_Jp2ResetBoxes(HJP2FILEFORMAT hJp2);

QZ_API int Qz_Jp2GetFileInfo(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_FILEINFO* pInfo);
QZ_API int Qz_Jp2GetFileInfoMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                   unsigned long uBufferSize, QZ_JP2_FILEINFO* pInfo);
QZ_API int Qz_Jp2FreeFileInfo(HJP2FILEFORMAT hJp2, QZ_JP2_FILEINFO* pInfo);

/* Describes codestream uCodestream of the file, numbered as the Codestreams table of its
 * file information (a JP2 file: 0; a JPX file: its codestream boxes and fragment tables in
 * file order, fragments fetched from where they lie). QZ_ERR_BAD_PARAMETER for a number
 * the file lacks; QZF_ERR_FORMAT when the bytes are not a codestream; QZF_ERR_DECODE
 * for a damaged or cut header; QZ_ERR_INVALID_DATA for fragments that cannot be reached;
 * QZ_ERR_UNSUPPORTED_CONTENT for a file neither JP2 nor JPX. A handle walks the boxes of a
 * named file once for all its codestreams, and again when the file's size or modification
 * time changes; the header boxes that walk reads stay with the handle, as after
 * Qz_Jp2GetFileInfo. */
QZ_API int Qz_Jp2GetCodestreamInfo(HJP2FILEFORMAT hJp2, const char* pszFile,
                                   uint32_t uCodestream, QZ_JP2_CODESTREAMINFO* pInfo);
QZ_API int Qz_Jp2GetCodestreamInfoMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                         unsigned long uBufferSize, uint32_t uCodestream,
                                         QZ_JP2_CODESTREAMINFO* pInfo);
QZ_API int Qz_Jp2FreeCodestreamInfo(HJP2FILEFORMAT hJp2, QZ_JP2_CODESTREAMINFO* pInfo);

QZ_API int Qz_Jp2ReadBox(HJP2FILEFORMAT hJp2, const char* pszFile, eJP2BOXTYPE eType,
                         void** ppRecords, unsigned int uIndex);
QZ_API int Qz_Jp2ReadBoxMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                               unsigned long uBufferSize, eJP2BOXTYPE eType, void** ppRecords,
                               unsigned int uIndex);
QZ_API int Qz_Jp2AppendBoxes(HJP2FILEFORMAT hJp2, const char* pszFile, eJP2BOXTYPE eType,
                             void* pRecords, unsigned int uCount);
QZ_API int Qz_Jp2AppendBoxesMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                   unsigned long uBufferSize, unsigned char** ppOutBuffer,
                                   unsigned long* puOutSize, eJP2BOXTYPE eType, void* pRecords,
                                   unsigned int uCount);

QZ_API int Qz_Jp2ReadFrames(HJP2FILEFORMAT hJp2, const char* pszFile,
                            QZ_JP2_JPXCOMPOSITE* pComposite, unsigned int* puFrames,
                            unsigned int uFrameCount, int nBitsPerPixel, int nOrder,
                            LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                            QZ_LOADCALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2ReadFramesMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                  unsigned long uBufferSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                                  unsigned int* puFrames, unsigned int uFrameCount,
                                  int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                                  FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                                  void* pUserData);
QZ_API int Qz_Jp2AppendFrames(HJP2FILEFORMAT hJp2, const char* pszFile,
                              QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel, int nQuality,
                              SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                              void* pUserData);
QZ_API int Qz_Jp2AppendFramesMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                    unsigned long uBufferSize, unsigned char** ppOutBuffer,
                                    unsigned long* puOutSize, QZ_JP2_JPXCOMPOSITE* pComposite,
                                    int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                                    QZ_SAVECALLBACK pfnCallback, void* pUserData);
QZ_API int Qz_Jp2ExtractFrames(HJP2FILEFORMAT hJp2, const char* pszFile, const char* pszOutFile,
                               unsigned int* puFrames, unsigned int uFrameCount);
QZ_API int Qz_Jp2ExtractFramesBuffer(HJP2FILEFORMAT hJp2, const char* pszFile,
                                     unsigned char** ppOutBuffer, unsigned long* puOutSize,
                                     unsigned int* puFrames, unsigned int uFrameCount);
QZ_API int Qz_Jp2ExtractFramesBufferMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                           unsigned long uBufferSize, unsigned char** ppOutBuffer,
                                           unsigned long* puOutSize, unsigned int* puFrames,
                                           unsigned int uFrameCount);

QZ_API int Qz_Jp2FragmentJpxFile(HJP2FILEFORMAT hJp2, const char* pszFile,
                                 const char* pszOutFile, QZ_JP2_UUID_URL_BOX* pLocations,
                                 unsigned int uLocationCount, QZ_JP2_FRAGMENT* pFragments,
                                 unsigned int uFragmentCount);

/* ---- merging frames into a JPX file --------------------------------------------------
 * One input of a merge: a JP2 file (uLayer 0), or compositing layer uLayer of a JPX file.
 * Each input becomes one compositing layer of the new file, in the order given. */
typedef struct QZ_JP2_MERGE_INPUT {
  const char* pszFile;
  uint32_t uLayer;
} QZ_JP2_MERGE_INPUT;

/* uFlags bits: */
#define QZ_JP2_MERGE_LINK 0x1u /* codestreams stay where they lie, referenced by fragment
                                  tables; by default they are copied in */

typedef struct QZ_JP2_MERGE_OPTIONS {
  uint32_t uStructSize;
  uint32_t uFlags;
  /* With QZ_JP2_MERGE_LINK: each input is named by this URL joined with the input's name
   * relative to the new file's folder (percent-encoded). Null: by that relative name. */
  const char* pszBaseUrl;
} QZ_JP2_MERGE_OPTIONS;

/* Writes pszOutFile, a JPX file of uInputCount layers. Every input is read and checked
 * before the output is created; on a failure *puFailedInput (when not null) names the
 * input refused, or is uInputCount when none is to blame. A failed merge leaves no file.
 * pOptions may be null (copy). */
QZ_API int Qz_Jp2MergeFrames(HJP2FILEFORMAT hJp2, const char* pszOutFile,
                             const QZ_JP2_MERGE_INPUT* pInputs, unsigned int uInputCount,
                             const QZ_JP2_MERGE_OPTIONS* pOptions, unsigned int* puFailedInput);

QZ_API int Qz_Jp2ReadGMLData(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_GMLDATA* pGml);
QZ_API int Qz_Jp2ReadGMLDataMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                   unsigned long uBufferSize, QZ_JP2_GMLDATA* pGml);
QZ_API int Qz_Jp2AppendGMLData(HJP2FILEFORMAT hJp2, const char* pszFile, QZ_JP2_GMLDATA* pGml);
QZ_API int Qz_Jp2AppendGMLDataMemory(HJP2FILEFORMAT hJp2, const unsigned char* pBuffer,
                                     unsigned long uBufferSize, unsigned char** ppOutBuffer,
                                     unsigned long* puOutSize, QZ_JP2_GMLDATA* pGml);
QZ_API int Qz_Jp2FreeGMLData(HJP2FILEFORMAT hJp2, QZ_JP2_GMLDATA* pGml);

/* ---- external data and failure detail ------------------------------------------------
 * A JPX file may name data held elsewhere (other files, URLs) through its data references.
 * The handle's policy decides what of that a call may open or fetch. Each operation on the
 * handle starts from the policy as set; the load option QZK_LOADOPT_NO_EXTERNAL refuses all
 * external data for that one read. A refusal answers QZ_ERR_EXTERNAL_REFUSED before anything
 * is opened or fetched; a limit reached answers QZ_ERR_EXTERNAL_LIMIT. Data of the file
 * itself is never external. */
#define QZ_JP2_EXTERNAL_REFUSE_ALL 0x00000001u /* uFlags: no external location at all */

/* uSchemes bits. A location without a scheme is a local file name (QZ_JP2_SCHEME_FILE). */
#define QZ_JP2_SCHEME_FILE 0x00000001u  /* local file names and file: URLs */
#define QZ_JP2_SCHEME_HTTP 0x00000002u
#define QZ_JP2_SCHEME_HTTPS 0x00000004u
#define QZ_JP2_SCHEME_FTP 0x00000008u   /* only when asked for */
#define QZ_JP2_SCHEMES_DEFAULT (QZ_JP2_SCHEME_FILE | QZ_JP2_SCHEME_HTTP | QZ_JP2_SCHEME_HTTPS)

typedef struct QZ_JP2_EXTERNAL_POLICY {
  uint32_t uStructSize;
  uint32_t uFlags;     /* QZ_JP2_EXTERNAL_* */
  uint32_t uSchemes;   /* QZ_JP2_SCHEME_*: the schemes that may be opened */
  uint32_t uTimeoutMs; /* all external fetching of one call, in milliseconds; 0: no limit
                          beyond the connect and stall time-outs every fetch has */
  uint64_t uMaxBytes;  /* bytes fetched from external locations in one call; 0: no limit */
} QZ_JP2_EXTERNAL_POLICY;

/* A new handle's policy: no flags, QZ_JP2_SCHEMES_DEFAULT, no time or byte limit.
 * Set: QZ_ERR_NULL_POINTER, QZ_ERR_STRUCT_SIZE for a uStructSize other than the record's,
 * QZ_ERR_BAD_PARAMETER for unknown flag or scheme bits. Get fills the whole record. */
QZ_API int Qz_Jp2SetExternalPolicy(HJP2FILEFORMAT hJp2, const QZ_JP2_EXTERNAL_POLICY* pPolicy);
QZ_API int Qz_Jp2GetExternalPolicy(HJP2FILEFORMAT hJp2, QZ_JP2_EXTERNAL_POLICY* pPolicy);

/* What the last failed operation on the handle met: its status, the top-level box it was
 * in (type and file offset; uBoxType 0 when none), the step that failed, the external
 * location involved (empty when none) and the message of the codec or the system (empty
 * when there is none). Strings are zero-terminated, cut to fit. Every operation on the
 * handle clears it as it starts, apart from this call, the policy calls and the calls that
 * free records (Qz_Jp2Free*), so that a caller may free first and ask afterwards.
 * QZ_SUCCESS with the record filled;
 * QZ_ERR_BOX_NOT_FOUND when the last operation did not fail (the record is zeroed apart
 * from uStructSize); QZ_ERR_NULL_POINTER; QZ_ERR_STRUCT_SIZE for a uStructSize other than
 * the record's. */
typedef struct QZ_JP2_FAILURE {
  uint32_t uStructSize;
  int32_t nStatus;      /* the status the operation answered */
  uint32_t uBoxType;    /* four characters, big-endian; 0: no box */
  uint32_t uReserved;
  uint64_t uBoxOffset;  /* where the box starts in the file */
  char szStep[64];      /* what was being done, e.g. "opening external location" */
  char szLocation[1024];
  char szMessage[512];
} QZ_JP2_FAILURE;

QZ_API int Qz_Jp2GetLastFailure(HJP2FILEFORMAT hJp2, QZ_JP2_FAILURE* pFailure);

/* ---- the file filter: the kernel's filter records; a null record gives -13 ---------- */
QZ_API int fltInfo(QZ_FILTER_INFO* pInfo);
QZ_API int fltLoad(QZ_FILTER_LOAD* pLoad);
QZ_API int fltSave(QZ_FILTER_SAVE* pSave);
QZ_API int fltComment(QZ_FILTER_COMMENT* pComment);
QZ_API int fltEnumDimensions(QZ_FILTER_DIMENSIONS* pDimensions);
QZ_API int fltGetDimension(QZ_FILTER_GETDIMENSION* pDimension);
QZ_API int fltDeletePage(void* pRecord); /* deleting pages is not offered: -16 */

/* Registers this module with the kernel; the kernel's answer. */
QZ_API int QZ_Load(void);

#ifdef __cplusplus
}

/* The operations as a class. Copies share one engine, released with the last of them.
 * An object whose engine could not be allocated answers QZ_ERR_BAD_HANDLE. */
class QZ_API QzJp2FileFormat {
 public:
  QzJp2FileFormat();
  QzJp2FileFormat(const QzJp2FileFormat& other);
  QzJp2FileFormat& operator=(const QzJp2FileFormat& other);
  virtual ~QzJp2FileFormat();

  int Read(const char* pszFile, BITMAPHANDLE* pBitmap, int nBitsPerPixel, int nOrder,
           LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
           void* pUserData);
  int ReadMemory(const unsigned char* pBuffer, unsigned long uBufferSize, BITMAPHANDLE* pBitmap,
                 int nBitsPerPixel, int nOrder, LOADFILEOPTION* pLoadOptions,
                 FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback, void* pUserData);
  int ReadList(const char* pszFile, HBITMAPLIST* phList, int nBitsPerPixel, int nOrder,
               LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
               void* pUserData);
  int ReadListMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                     HBITMAPLIST* phList, int nBitsPerPixel, int nOrder,
                     LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                     QZ_LOADCALLBACK pfnCallback, void* pUserData);
  int ReadComposite(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel,
                    int nOrder, LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                    QZ_LOADCALLBACK pfnCallback, void* pUserData);
  int ReadCompositeMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                          QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel, int nOrder,
                          LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                          QZ_LOADCALLBACK pfnCallback, void* pUserData);
  int FreeComposite(QZ_JP2_JPXCOMPOSITE* pComposite);

  int Save(const char* pszFile, BITMAPHANDLE* pBitmap, eJP2FILEFORMAT eFormat,
           int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
           QZ_SAVECALLBACK pfnCallback, void* pUserData);
  int SaveMemory(unsigned char** ppBuffer, unsigned long* puBufferSize, BITMAPHANDLE* pBitmap,
                 eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                 SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback, void* pUserData);
  int SaveList(const char* pszFile, HBITMAPLIST hList, eJP2FILEFORMAT eFormat,
               int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
               QZ_SAVECALLBACK pfnCallback, void* pUserData);
  int SaveListMemory(unsigned char** ppBuffer, unsigned long* puBufferSize, HBITMAPLIST hList,
                     eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                     SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                     void* pUserData);
  int SaveComposite(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite,
                    eJP2FILEFORMAT eFormat, int nBitsPerPixel, int nQuality,
                    SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback, void* pUserData);
  int SaveCompositeMemory(unsigned char** ppBuffer, unsigned long* puBufferSize,
                          QZ_JP2_JPXCOMPOSITE* pComposite, eJP2FILEFORMAT eFormat,
                          int nBitsPerPixel, int nQuality, SAVEFILEOPTION* pSaveOptions,
                          QZ_SAVECALLBACK pfnCallback, void* pUserData);

  int SetBoxes(eJP2BOXTYPE eType, void* pRecords, unsigned int uCount);
  int GetBoxes(eJP2BOXTYPE eType, void** ppRecords, unsigned int* puCount);
  int FreeBoxes(eJP2BOXTYPE eType, void* pRecords, unsigned int uCount);
  int ResetBoxes();

  int GetFileInfo(const char* pszFile, QZ_JP2_FILEINFO* pInfo);
  int GetFileInfoMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                        QZ_JP2_FILEINFO* pInfo);
  int FreeFileInfo(QZ_JP2_FILEINFO* pInfo);

  int GetCodestreamInfo(const char* pszFile, uint32_t uCodestream, QZ_JP2_CODESTREAMINFO* pInfo);
  int GetCodestreamInfoMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                              uint32_t uCodestream, QZ_JP2_CODESTREAMINFO* pInfo);
  int FreeCodestreamInfo(QZ_JP2_CODESTREAMINFO* pInfo);

  int ReadBox(const char* pszFile, eJP2BOXTYPE eType, void** ppRecords, unsigned int uIndex);
  int ReadBoxMemory(const unsigned char* pBuffer, unsigned long uBufferSize, eJP2BOXTYPE eType,
                    void** ppRecords, unsigned int uIndex);
  int AppendBoxes(const char* pszFile, eJP2BOXTYPE eType, void* pRecords, unsigned int uCount);
  int AppendBoxesMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                        unsigned char** ppOutBuffer, unsigned long* puOutSize, eJP2BOXTYPE eType,
                        void* pRecords, unsigned int uCount);

  int ReadFrames(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite, unsigned int* puFrames,
                 unsigned int uFrameCount, int nBitsPerPixel, int nOrder,
                 LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo, QZ_LOADCALLBACK pfnCallback,
                 void* pUserData);
  int ReadFramesMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                       QZ_JP2_JPXCOMPOSITE* pComposite, unsigned int* puFrames,
                       unsigned int uFrameCount, int nBitsPerPixel, int nOrder,
                       LOADFILEOPTION* pLoadOptions, FILEINFO* pFileInfo,
                       QZ_LOADCALLBACK pfnCallback, void* pUserData);
  int AppendFrames(const char* pszFile, QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel,
                   int nQuality, SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                   void* pUserData);
  int AppendFramesMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                         unsigned char** ppOutBuffer, unsigned long* puOutSize,
                         QZ_JP2_JPXCOMPOSITE* pComposite, int nBitsPerPixel, int nQuality,
                         SAVEFILEOPTION* pSaveOptions, QZ_SAVECALLBACK pfnCallback,
                         void* pUserData);
  int ExtractFrames(const char* pszFile, const char* pszOutFile, unsigned int* puFrames,
                    unsigned int uFrameCount);
  int ExtractFramesBuffer(const char* pszFile, unsigned char** ppOutBuffer,
                          unsigned long* puOutSize, unsigned int* puFrames,
                          unsigned int uFrameCount);
  int ExtractFramesBufferMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                                unsigned char** ppOutBuffer, unsigned long* puOutSize,
                                unsigned int* puFrames, unsigned int uFrameCount);

  int FragmentJpxFile(const char* pszFile, const char* pszOutFile,
                      QZ_JP2_UUID_URL_BOX* pLocations, unsigned int uLocationCount,
                      QZ_JP2_FRAGMENT* pFragments, unsigned int uFragmentCount);
  int MergeFrames(const char* pszOutFile, const QZ_JP2_MERGE_INPUT* pInputs,
                  unsigned int uInputCount, const QZ_JP2_MERGE_OPTIONS* pOptions,
                  unsigned int* puFailedInput);

  int ReadGMLData(const char* pszFile, QZ_JP2_GMLDATA* pGml);
  int ReadGMLDataMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                        QZ_JP2_GMLDATA* pGml);
  int AppendGMLData(const char* pszFile, QZ_JP2_GMLDATA* pGml);
  int AppendGMLDataMemory(const unsigned char* pBuffer, unsigned long uBufferSize,
                          unsigned char** ppOutBuffer, unsigned long* puOutSize,
                          QZ_JP2_GMLDATA* pGml);
  int FreeGMLData(QZ_JP2_GMLDATA* pGml);

  int SetExternalPolicy(const QZ_JP2_EXTERNAL_POLICY* pPolicy);
  int GetExternalPolicy(QZ_JP2_EXTERNAL_POLICY* pPolicy);
  int GetLastFailure(QZ_JP2_FAILURE* pFailure);

 private:
  HJP2FILEFORMAT m_hEngine; /* null when the engine could not be allocated */
};
#endif /* __cplusplus */


#endif /* QZJP2_H */
