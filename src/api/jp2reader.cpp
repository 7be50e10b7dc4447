// jp2reader.cpp - the engine's reading operations: identification, file information, box
// reading and the reset of the boxes.
#include "api/jp2reader.h"

#include "jp2/filewalk.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace qz {

namespace {

// Closes the engine's reader when the operation ends, on every path.
struct sCloseReader {
  cReaderEngine& reader;
  ~sCloseReader() { reader.Close(); }
};

}  // namespace

int OpenInputDroppingBoxes(cJp2FileFormat& engine, const char* name) {
  engine.ResetBoxes();
  if (!name) {
    engine.reader.Close();
    return QZ_ERR_OPEN_FAILED;
  }
  return OpenInput(engine.reader, name);
}

int OpenAndIdentify(cJp2FileFormat& engine, const char* name) {
  int status = OpenInputDroppingBoxes(engine, name);
  if (status == 1) status = ReadFileHead(engine.reader, engine.fileType);
  if (status != 1) engine.reader.Close();
  return status;
}

int GetFileInfoOf(cJp2FileFormat& engine, const char* name, QZ_JP2_FILEINFO* info,
                  uint32_t* extra) {
  if (!info) return QZ_ERR_NULL_POINTER;
  if (info->uStructSize != sizeof(QZ_JP2_FILEINFO)) return QZ_ERR_STRUCT_SIZE;
  const uint32_t size = info->uStructSize;
  *info = QZ_JP2_FILEINFO();
  info->uStructSize = size;
  if (extra) *extra = 0;

  int status = OpenAndIdentify(engine, name);
  if (status != 1) return status;
  sCloseReader closer{engine.reader};
  const int64_t head = engine.reader.file->Tell();
  if (head < 0) return QZ_ERR_READ_FAILED;
  status = AppendLocation(info->Headers, 0, uint32_t(head), 0, uint32_t(head));
  if (status != 1) return status;

  if (engine.fileType.IsCompatible(kBrandJpx)) {
    // The JPX side of the file information is not offered yet.
    return QZ_ERR_NOT_SUPPORTED;
  }
  if (engine.fileType.IsCompatible(kBrandJp2)) {
    status = engine.jp2.FillJp2FileInfo(engine.reader, info);
    if (status == 1) info->uFormat = JP2_FORMAT_JP2;
    return status;
  }
  return 1;
}

// ---- the engine's operations ----

int cJp2FileFormat::ResetBoxes() {
  fileType.Reset();
  jp2.Reset();
  jpx.ResetJpx();
  return 1;
}

int cJp2FileFormat::GetFileInfo(const char* file, QZ_JP2_FILEINFO* info) {
  return GetFileInfoOf(*this, file, info, nullptr);
}

int cJp2FileFormat::GetFileInfoMemory(const unsigned char* buffer, unsigned long size,
                                      QZ_JP2_FILEINFO* info) {
  return RunOnMemoryInput(buffer, size, [&] { return GetFileInfo("DUMMY", info); });
}

int cJp2FileFormat::FreeFileInfo(QZ_JP2_FILEINFO* info) { return FreeFileInfoArrays(info); }

int cJp2FileFormat::ReadBox(const char* file, eJP2BOXTYPE type, void** records,
                            unsigned int index) {
  if (!records) return QZ_ERR_NULL_POINTER;
  *records = nullptr;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  int status = GetFileInfoOf(*this, file, &info, nullptr);
  if (status == 1) status = OpenInputDroppingBoxes(*this, file);
  if (status == 1) {
    sCloseReader closer{reader};
    if (info.uFormat == JP2_FORMAT_JPX)
      status = QZ_ERR_NOT_SUPPORTED;  // the JPX side is not offered yet
    else if (info.uFormat == JP2_FORMAT_JP2)
      status = jp2.ReadJp2Box(reader, info, records, int(type), index);
  }
  FreeFileInfoArrays(&info);
  return status;
}

int cJp2FileFormat::ReadBoxMemory(const unsigned char* buffer, unsigned long size,
                                  eJP2BOXTYPE type, void** records, unsigned int index) {
  return RunOnMemoryInput(buffer, size, [&] { return ReadBox("DUMMY", type, records, index); });
}

}  // namespace qz
