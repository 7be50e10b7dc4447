// jp2fileformat.h - cJp2FileFormat, the engine behind one handle.
#ifndef QZJP2_API_JP2FILEFORMAT_H
#define QZJP2_API_JP2FILEFORMAT_H

#include <atomic>
#include <cstdint>

#include "api/jp2describe.h"
#include "box/box.h"
#include "box/filetype.h"
#include "box/metadata.h"
#include "jp2/jp2format.h"
#include "jpx/jpxformat.h"
#include "qzjp2/qzjp2.h"
#include "stream/callstate.h"
#include "stream/decoderequest.h"
#include "stream/stream.h"
#include "stream/tileindex.h"

namespace qz {

class cJp2FileFormat {
 public:
  // NewEngine runs this by placement new in a block from QzK_Alloc, so an engine made there must
  // end in DeleteEngine, which calls the destructor itself and then QzK_Free; a plain delete would
  // hand the block to the wrong allocator.
  cJp2FileFormat();
  virtual ~cJp2FileFormat();
  // Holders share one engine through shareCount; a copy would duplicate that count and the stream
  // state along with it.
  cJp2FileFormat(const cJp2FileFormat&) = delete;
  cJp2FileFormat& operator=(const cJp2FileFormat&) = delete;

  // The operations of the handle; arguments as the exported functions after the handle,
  // except that a read takes the decode request made of the caller's depth, colour order,
  // options, information record and row callback.
  int Read(const char* file, BITMAPHANDLE* bitmap, const sDecodeRequest& request);
  int ReadMemory(const unsigned char* buffer, unsigned long size, BITMAPHANDLE* bitmap,
                 const sDecodeRequest& request);
  int ReadList(const char* file, HBITMAPLIST* list, const sDecodeRequest& request);
  int ReadListMemory(const unsigned char* buffer, unsigned long size, HBITMAPLIST* list,
                     const sDecodeRequest& request);
  int ReadComposite(const char* file, QZ_JP2_JPXCOMPOSITE* composite,
                    const sDecodeRequest& request);
  int ReadCompositeMemory(const unsigned char* buffer, unsigned long size,
                          QZ_JP2_JPXCOMPOSITE* composite, const sDecodeRequest& request);

  int Save(const char* file, BITMAPHANDLE* bitmap, eJP2FILEFORMAT format, int bitsPerPixel,
           int quality, SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback, void* user);
  int SaveMemory(unsigned char** buffer, unsigned long* size, BITMAPHANDLE* bitmap,
                 eJP2FILEFORMAT format, int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                 QZ_SAVECALLBACK callback, void* user);
  int SaveList(const char* file, HBITMAPLIST list, eJP2FILEFORMAT format, int bitsPerPixel,
               int quality, SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback, void* user);
  int SaveListMemory(unsigned char** buffer, unsigned long* size, HBITMAPLIST list,
                     eJP2FILEFORMAT format, int bitsPerPixel, int quality,
                     SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback, void* user);
  int SaveComposite(const char* file, QZ_JP2_JPXCOMPOSITE* composite, eJP2FILEFORMAT format,
                    int bitsPerPixel, int quality, SAVEFILEOPTION* saveOptions,
                    QZ_SAVECALLBACK callback, void* user);
  int SaveCompositeMemory(unsigned char** buffer, unsigned long* size,
                          QZ_JP2_JPXCOMPOSITE* composite, eJP2FILEFORMAT format, int bitsPerPixel,
                          int quality, SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback,
                          void* user);

  int SetBoxes(eJP2BOXTYPE type, void* records, unsigned int count);
  int GetBoxes(eJP2BOXTYPE type, void** records, unsigned int* count);
  int FreeBoxes(eJP2BOXTYPE type, void* records, unsigned int count);
  int ResetBoxes();

  int GetFileInfo(const char* file, QZ_JP2_FILEINFO* info);
  int GetFileInfoMemory(const unsigned char* buffer, unsigned long size, QZ_JP2_FILEINFO* info);
  int FreeFileInfo(QZ_JP2_FILEINFO* info);

  int ReadBox(const char* file, eJP2BOXTYPE type, void** records, unsigned int index);
  int ReadBoxMemory(const unsigned char* buffer, unsigned long size, eJP2BOXTYPE type,
                    void** records, unsigned int index);
  int AppendBoxes(const char* file, eJP2BOXTYPE type, void* records, unsigned int count);
  int AppendBoxesMemory(const unsigned char* buffer, unsigned long size, unsigned char** outBuffer,
                        unsigned long* outSize, eJP2BOXTYPE type, void* records,
                        unsigned int count);

  // A frames read delivers no rows: its request carries no callback.
  int ReadFrames(const char* file, QZ_JP2_JPXCOMPOSITE* composite, unsigned int* frames,
                 unsigned int frameCount, const sDecodeRequest& request);
  int ReadFramesMemory(const unsigned char* buffer, unsigned long size,
                       QZ_JP2_JPXCOMPOSITE* composite, unsigned int* frames,
                       unsigned int frameCount, const sDecodeRequest& request);
  int AppendFrames(const char* file, QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel, int quality,
                   SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback, void* user);
  int AppendFramesMemory(const unsigned char* buffer, unsigned long size, unsigned char** outBuffer,
                         unsigned long* outSize, QZ_JP2_JPXCOMPOSITE* composite, int bitsPerPixel,
                         int quality, SAVEFILEOPTION* saveOptions, QZ_SAVECALLBACK callback,
                         void* user);
  int ExtractFrames(const char* file, const char* outFile, unsigned int* frames,
                    unsigned int frameCount);
  int ExtractFramesBuffer(const char* file, unsigned char** outBuffer, unsigned long* outSize,
                          unsigned int* frames, unsigned int frameCount);
  int ExtractFramesBufferMemory(const unsigned char* buffer, unsigned long size,
                                unsigned char** outBuffer, unsigned long* outSize,
                                unsigned int* frames, unsigned int frameCount);

  int FragmentJpxFile(const char* file, const char* outFile, QZ_JP2_UUID_URL_BOX* locations,
                      unsigned int locationCount, QZ_JP2_FRAGMENT* fragments,
                      unsigned int fragmentCount);
  int MergeFrames(const char* outFile, const QZ_JP2_MERGE_INPUT* inputs, unsigned int count,
                  const QZ_JP2_MERGE_OPTIONS* options, unsigned int* failedInput);

  int ReadGMLData(const char* file, QZ_JP2_GMLDATA* gml);
  int ReadGMLDataMemory(const unsigned char* buffer, unsigned long size, QZ_JP2_GMLDATA* gml);
  int AppendGMLData(const char* file, QZ_JP2_GMLDATA* gml);
  int AppendGMLDataMemory(const unsigned char* buffer, unsigned long size,
                          unsigned char** outBuffer, unsigned long* outSize, QZ_JP2_GMLDATA* gml);
  int FreeGMLData(QZ_JP2_GMLDATA* gml);

  cWriterEngine writer;
  cReaderEngine reader;
  cFileTypeBox fileType;  // of the file read last
  cJp2Format jp2;
  cJpxFormat jpx;
  // The tile-part indexes of the codestreams this handle decoded windows of.
  cCodestreamCache codestreams;
  // Where the codestreams of the file this handle last described lie.
  cDescribedFile described;
  // Holders of this engine: handles count one, copies of QzJp2FileFormat share it.
  std::atomic<uint32_t> shareCount{1};
  // What the handle's operations may fetch from elsewhere, and what the last one met.
  QZ_JP2_EXTERNAL_POLICY externalPolicy = DefaultExternalPolicy();
  QZ_JP2_FAILURE lastFailure = {sizeof(QZ_JP2_FAILURE), 0, 0, 0, 0, {}, {}, {}};
};

// The scope of one operation on an engine: the handle's policy, refusing external data
// altogether when the operation's load options ask for that.
class cEngineCall : public cCallScope {
 public:
  explicit cEngineCall(cJp2FileFormat& engine, const LOADFILEOPTION* loadOptions = nullptr)
      : cCallScope(&engine.lastFailure, engine.externalPolicy,
                   loadOptions && (loadOptions->Flags & QZK_LOADOPT_NO_EXTERNAL)) {}
};

// A new engine from the kernel's allocator, registered as an object under `tag`; null
// when the allocation fails (nothing registered).
cJp2FileFormat* NewEngine(int line, const char* tag);
// Unregisters, destroys and frees an engine made by NewEngine.
void DeleteEngine(cJp2FileFormat* engine, int line, const char* tag);

// Identifies the file and gives a top-level box that runs to the end of the file its
// explicit length, so that boxes appended after the end stay outside it. The file is
// not changed when this fails. Drops every box the engine holds. *closedAt (when given):
// where the length was written, 0 when no box needed one.
int PrepareAppend(cJp2FileFormat& engine, const char* file, uint64_t* closedAt = nullptr);

// A bare cast with no check and no change to shareCount, so the handle must come from HandleOf and
// its engine must still exist.
inline cJp2FileFormat* EngineOf(HJP2FILEFORMAT handle) {
  return reinterpret_cast<cJp2FileFormat*>(handle);
}
// Takes no share: the handle is valid only until DeleteEngine frees the engine.
inline HJP2FILEFORMAT HandleOf(cJp2FileFormat* engine) {
  return reinterpret_cast<HJP2FILEFORMAT>(engine);
}

}  // namespace qz

#endif
