// j2k.cpp - the JPEG 2000 codestream codec module: the filter entries over the file library.
// The file is reached through the kernel's file I/O, so under a codestream window the name
// "DUMMY" reads the window.
#include <cstring>

#include "platform/memory.h"
#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"

#define QZJ2K_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int WriteAll(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    uint32_t chunk = uint32_t(size < (uint64_t(1) << 30) ? size : (uint64_t(1) << 30));
    uint32_t done = QzK_Write(fd, data, chunk);
    if (done != chunk) return QZ_ERR_WRITE_FAILED;
    data += chunk;
    size -= chunk;
  }
  return 1;
}

}  // namespace

QZJ2K_EXPORT int fltInfo(QZ_FILTER_INFO* rec) {
  if (!rec || !rec->pFileInfo) return QZ_ERR_BAD_PARAMETER;
  return QzF_FileInfo(rec->pszFile, rec->pFileInfo, sizeof(FILEINFO), 0, rec->pLoadOptions);
}

QZJ2K_EXPORT int fltLoad(QZ_FILTER_LOAD* rec) {
  if (!rec || !rec->pBitmap) return QZ_ERR_BAD_PARAMETER;
  int32_t bpp = rec->pFileInfo ? rec->pFileInfo->BitsPerPixel : 0;
  int32_t order = rec->pFileInfo ? rec->pFileInfo->Order : QZK_ORDER_BGR_OR_GRAY;
  // A bitmap that already holds pixels is filled; an empty record is allocated.
  uint32_t flags = (rec->pBitmap->Flags & QZK_BMF_ALLOCATED) && rec->pBitmap->pData
                       ? QZF_LOAD_STORE
                       : (QZF_LOAD_ALLOCATE | QZF_LOAD_STORE);
  return QzF_LoadFile(rec->pszFile, rec->pBitmap, sizeof(BITMAPHANDLE), bpp, order, flags, rec->pfnCallback,
                      rec->pUserData, rec->pLoadOptions, rec->pFileInfo);
}

QZJ2K_EXPORT int fltSave(QZ_FILTER_SAVE* rec) {
  if (!rec || !rec->pBitmap || !rec->pszFile) return QZ_ERR_BAD_PARAMETER;
  if (rec->nFormat != QZF_FORMAT_J2K) return QZ_ERR_WRONG_FORMAT;
  BITMAPHANDLE* bm = rec->pBitmap;
  if (!bm->pData || bm->Height <= 0 || bm->BytesPerLine <= 0) return QZ_ERR_BAD_PARAMETER;
  // Room for the raw pixels and some; a codestream that needs more is encoded again.
  uint64_t room = uint64_t(bm->BytesPerLine) * uint64_t(bm->Height) + 65536;
  uint8_t* block = static_cast<uint8_t*>(QZ_ALLOC(1, size_t(room)));
  if (!block) return QZ_ERR_OUT_OF_MEMORY;
  uint64_t written = 0;
  int st = QzF_SaveMemory(block, room, &written, bm, QZF_FORMAT_J2K, rec->nBitsPerPixel, rec->nQuality, 0,
                          rec->pfnCallback, nullptr, rec->pUserData, rec->pSaveOptions);
  if (st == QZF_ERR_NO_ROOM && written > room) {
    QZ_FREE(block);
    room = written;
    block = static_cast<uint8_t*>(QZ_ALLOC(1, size_t(room)));
    if (!block) return QZ_ERR_OUT_OF_MEMORY;
    st = QzF_SaveMemory(block, room, &written, bm, QZF_FORMAT_J2K, rec->nBitsPerPixel, rec->nQuality, 0,
                        rec->pfnCallback, nullptr, rec->pUserData, rec->pSaveOptions);
  }
  if (st == 1) {
    int fd = QzK_Open(rec->pszFile, QZK_O_RDWR | QZK_O_CREAT | QZK_O_TRUNC, 0666);
    if (fd < 0) {
      st = QZ_ERR_OPEN_FAILED;
    } else {
      st = WriteAll(fd, block, written);
      if (QzK_Close(fd) < 0 && st == 1) st = QZ_ERR_WRITE_FAILED;
    }
  }
  QZ_FREE(block);
  return st;
}
