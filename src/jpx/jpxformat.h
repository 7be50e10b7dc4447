// jpxformat.h - the JPX engine of a handle: cJpxBoxStore, the JPX boxes (what the last
// file held, or what a save will write), and cJpxFormat, the operations on them: reading,
// frames, external data, GML data, fragmenting and writing. A read in progress keeps its
// state in an object of its own (sJpxRead), passed to each of its steps.
#ifndef QZJP2_JPX_JPXFORMAT_H
#define QZJP2_JPX_JPXFORMAT_H

#include "box/box.h"
#include "box/filetype.h"
#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"
#include "pixel/bitmapproc.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "stream/decoderequest.h"
#include "stream/stream.h"

namespace qz {

struct sSaveJob;
struct sLayerTarget;

// Frees the filled slots of a layer record and empties it.
void FreeLayerSlots(QZ_JP2_JPXLAYER& layer);
// Frees what a composite holds (filled slots, records) and empties it.
void FreeComposite(QZ_JP2_JPXCOMPOSITE& composite);

// Layer records of a read: the composite-shaped record (size, records, count), room for
// more, and per record the status of its build (QZ_SUCCESS: built; otherwise the slots are empty).
struct sJpxLayerSet {
  QZ_JP2_JPXCOMPOSITE records{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
  uint32_t uCapacity = 0;
  int32_t* pStatus = nullptr;
  // Per record, where the part of its codestream it holds lies (reads of layer parts).
  sCodestreamPart* pParts = nullptr;

  uint32_t Count() const { return records.uLayerCount; }
  QZ_JP2_JPXLAYER& operator[](uint32_t i) const { return records.pLayers[i]; }
  // count zero-filled records in place of the old ones (freed); QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int Allocate(uint32_t count);
  // One more record free at the end: the array grows by kStep records when full; QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int MakeRoom();
  // Frees every filled slot and the arrays.
  void Release();
  static constexpr uint32_t kStep = 1024;
};

// A frames read in progress: the frames asked for, a byte per codestream of the file set
// for those they use, and how its walk chooses the codestreams it decodes.
struct sJpxFramesRead {
  const uint32_t* frames = nullptr;
  uint32_t frameCount = 0;
  const uint8_t* marks = nullptr;
  uint32_t markCount = 0;
  // Decided box by box from what the walk has met (the marked ones, or only the first
  // when the file shows it alone), or, on a second walk that the first one's guess did
  // not serve, as the whole file says.
  enum class eWalk { kDecide, kMarked, kFirstOnly };
  eWalk walk = eWalk::kDecide;
  bool skippedMarked = false;  // a marked codestream was left out on that guess
};

// A read of a JPX file in progress: what was asked for, the codestreams it decoded and
// the layers built from them, all released when it ends.
struct sJpxRead {
  explicit sJpxRead(const sDecodeRequest& r, sJpxFramesRead* f = nullptr)
      : request(r), frames(f) {}
  ~sJpxRead() {
    codestreams.Release();
    layers.Release();
  }
  sJpxRead(const sJpxRead&) = delete;
  sJpxRead& operator=(const sJpxRead&) = delete;

  sDecodeRequest request;
  sJpxFramesRead* frames;  // null for a read of the whole file
  sJpxLayerSet codestreams;  // record i: the i-th codestream of the file, decoded
  sJpxLayerSet layers;       // the compositing layers built from them
  sJpxLayerSet* output = &codestreams;  // whichever set the build produced
  cFragmentTableBox ftbl;  // the table of the fragmented codestream being assembled
  // A read of a part or at a reduction walks twice: the header boxes first, then the
  // codestreams, each decoding the part its layers take (`placed`: registered layers).
  enum class ePass { kWhole, kHeaders, kCodestreams };
  ePass pass = ePass::kWhole;
  bool placed = false;
};

// The kForm* flags of the frames of a description, kept where they change: a file of many
// layers of one form costs one entry.
class cFrameForms {
 public:
  // Frame i's flags; frames are set in order. QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  int Set(uint32_t i, uint8_t flags) {
    const uint32_t n = runs_.Count();
    if (n > 0 && uint8_t(runs_[n - 1]) == flags) return QZ_SUCCESS;
    return runs_.Append(uint64_t(i) << 8 | flags);
  }
  uint8_t At(uint32_t i) const {
    uint32_t lo = 0, hi = runs_.Count();
    if (hi == 0 || (runs_[0] >> 8) > i) return 0;
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if ((runs_[mid] >> 8) <= i) lo = mid; else hi = mid;
    }
    return uint8_t(runs_[lo]);
  }
  void Clear() { runs_.Clear(); }

 private:
  cArray<uint64_t> runs_;
};

// The boxes of a JPX file: what the last file read held, or what was set for a save.
class cJpxBoxStore {
 public:
  cJpxBoxStore();
  virtual ~cJpxBoxStore();
  cJpxBoxStore(const cJpxBoxStore&) = delete;
  cJpxBoxStore& operator=(const cJpxBoxStore&) = delete;

  // Releases every box the store holds.
  void ResetJpx();

  // A file whose reader requirements and unregistered layer headers say it shows its
  // first codestream alone: its frames are that codestream, whatever is asked for.
  bool ShowsFirstCodestreamOnly() const;

  // File-level single boxes.
  cReaderRequirementsBox rreq;
  cJP2HeaderBox jp2h;  // the default header boxes; its res is the file's resolution
  cIntellectualPropertyBox jp2i;
  cDesiredReproductionBox drep;
  cComopositionBox comp;
  cDataReferenceBox dtbl;

  // File-level boxes that may repeat, in file order.
  cBoxSequence<cXMLBox> xml;
  cBoxSequence<cUUIDBox> uuid;
  cBoxSequence<cUUIDINFOBox> uinf;
  cBoxSequence<cMPEG7Box> mp7b;
  cBoxSequence<cMediaDataBox> mdat;
  cBoxSequence<cFreeBox> freeBoxes;
  cBoxSequence<cBinaryFilterBox> bfil;
  cBoxSequence<cROIBox> roid;
  // Empty header boxes (LBox 8) keep their place, so that codestream and layer i stay
  // paired with header i, and take jp2h's boxes: an empty jpch is a null entry, an empty
  // jplh a box with no children.
  cBoxSequence<cCodeStreamHeaderBox> jpch;
  cBoxSequence<cCompositingLayerHeaderBox> jplh;
  cBoxSequence<cDigitalSignatureBox> chck;
  cBoxSequence<cAssociationBox> asoc;
  // Per frame of the last description: the kForm* flags of what its read builds.
  cFrameForms describedForms;
};

// Reader requirements with which a frames read shows the first codestream alone (when
// the layer headers register nothing).
bool RequiresFirstCodestreamOnly(const cReaderRequirementsBox& rreq);

// The operations on the store. Each keeps what it needs while it runs in an object of its
// own, passed to its steps; between calls the engine holds the boxes and its converter.
class cJpxFormat : public cJpxBoxStore {
 public:
  cJpxFormat();
  ~cJpxFormat() override;

  // Turns decoded codestreams into layer bitmaps.
  cJp2BitmapProcessing bitmapProcessing;

  // ---- writing JPX files and appending frames (jpxwrite*.cpp, jpxappend.cpp) ----
  // The images of a save come as a composite; a list is a composite whose layers hold an
  // Image only. Each slot holds one of the forms the header boxes describe (8, 12 and 16
  // grey, 8 with a palette, 24, 32, 48, 64) and is coded at its own depth. Every step
  // takes the save or append in progress.
  //
  // Header boxes for a list: jp2h from the first bitmap, a jpch per bitmap (none for a
  // lone 8-bit bitmap saved losslessly), jplh boxes only when the bitmaps differ in
  // colour space or channels (then one per layer), rreq.
  int BuildJpxHeaderFromList(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& images);
  // Header boxes for a composite: a jpch per codestream and, where the target takes layer
  // headers, a jplh per layer registering its image and planes (when the target takes
  // them), numbered from its first codestream. Appending leaves rreq and jp2h alone.
  // QZ_ERR_BAD_PARAMETER when a plane cannot be registered.
  int BuildJpxHeaderFromComposite(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& composite,
                                  const sLayerTarget& target);
  // Signature, ftyp, rreq, jp2h, then WriteJpxHeaderBoxes.
  int WriteJpxHead(sSaveJob& job);
  // Every jpch, every jplh, dtbl when it has entries; then a flush.
  int WriteJpxHeaderBoxes(sSaveJob& job);
  int WriteListCodestreams(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& images);
  // Each layer's image, then its planes where `planes`.
  int WriteCompositeCodestreams(sSaveJob& job, const QZ_JP2_JPXCOMPOSITE& composite,
                                bool planes);
  // jp2i, comp, drep, then the user box lists.
  int WriteJpxTail(sSaveJob& job);
  // The filled slot of largest area (layer 0's Image first).
  static const BITMAPHANDLE* FindLargestBitmap(const QZ_JP2_JPXCOMPOSITE& composite);

  // ---- reading (jpxread.cpp) ----
  // The work behind Qz_Jp2Read, ReadList and ReadComposite on a JPX file; the reader
  // stands right after the file type box. The caller's records are only written on
  // success. The request's depth and colour order are the caller's to apply after.
  int ReadJpx(cReaderEngine& reader, BITMAPHANDLE* bitmap, const sDecodeRequest& request);
  int ReadJpxList(cReaderEngine& reader, HBITMAPLIST* list, const sDecodeRequest& request);
  int ReadJpxComposite(cReaderEngine& reader, QZ_JP2_JPXCOMPOSITE* composite,
                       const sDecodeRequest& request);
  // Steps: the walk keeping the boxes and decoding every codestream in file order (a
  // frames read: only the header boxes and the codestreams it wants); the build of the
  // layers, each built one delivered to the row callback.
  int WalkJpxBoxes(cReaderEngine& reader, sJpxRead& read);
  // A frames read builds only its layers, layer i from frame frames[i] (distinct numbers
  // below the count the file has), into the layer set.
  int BuildLayers(sJpxRead& read);
  // The walk, then the build of every layer: the start of the three whole-file reads.
  int WalkAndBuild(cReaderEngine& reader, sJpxRead& read);
  // The walk of a read as its request needs it: one pass for the whole file at full
  // size, else the header pass, the check of the request against the layers, and the
  // codestream pass.
  int WalkForRequest(cReaderEngine& reader, sJpxRead& read);
  // After the header pass: whether the read places parts of registered layers, and
  // whether the request fits each layer it builds (QZF_ERR_REGION, QZ_ERR_BAD_PARAMETER).
  int PlanLayerParts(sJpxRead& read);
  // Moves the output set's records into the caller's composite; QZ_SUCCESS or a status.
  static int HandOverComposite(sJpxRead& read, QZ_JP2_JPXCOMPOSITE* composite);
  // Frees what the composite holds (filled slots, records) and gives it count empty
  // records; QZ_SUCCESS or QZ_ERR_OUT_OF_MEMORY.
  static int AllocateComposite(QZ_JP2_JPXCOMPOSITE* composite, uint32_t count);

  // ---- frames (jpxframes.cpp) ----
  // The chosen frames of the file into the caller's composite, record i holding frame
  // frames[i]; only the codestreams those frames use are decoded (`marks`: a byte per
  // codestream of the file, set for those). The frame numbers are checked and distinct.
  // No rows are delivered.
  int ReadFramesJpx(cReaderEngine& reader, QZ_JP2_JPXCOMPOSITE* composite,
                    const uint32_t* frames, uint32_t frameCount, const uint8_t* marks,
                    uint32_t markCount, const sDecodeRequest& request);
  // ---- GML data (jpxgml.cpp) ----
  // The documents of every GML association box of the file, from the reader's position
  // right after ftyp, copied into the caller's record (emptied first). Only association
  // boxes are read. QZ_SUCCESS or a status; on a failure of the walk the record stays empty.
  int ReadGmlJpx(cReaderEngine& reader, QZ_JP2_GMLDATA* record);

  // ---- fragmenting (jpxfragment.cpp) ----
  // Writes the source (reader) into the output (writer) with the codestreams the
  // fragments name replaced by fragment tables and a data reference box of the locations
  // before the first codestream; every other byte is copied unchanged. The caller has
  // checked the arguments (no two fragments for one codestream). The engine is reset
  // first; the rewrite keeps its own state. The places come from its own walk of the
  // source, so they hold past 4 GiB. `outFile` is opened into the writer once the walk has
  // found everything the rewrite needs.
  int FragmentJpx(cReaderEngine& reader, cWriterEngine& writer, const char* outFile,
                  const QZ_JP2_UUID_URL_BOX* locations, uint32_t locationCount,
                  const QZ_JP2_FRAGMENT* fragments, uint32_t fragmentCount);

  // ---- file information and single boxes (jpxinfo.cpp) ----
  // The JPX side of the file information, from the reader's position right after ftyp:
  // one pass over the top-level boxes records where each box of interest lies, reads jp2h
  // (and the first dtbl) into the engine and keeps what the layers need of every jpch and
  // jplh, then the frames are derived from what was kept. *layered becomes 1 when the file
  // holds a compositing layer header box. QZ_SUCCESS or a status.
  int DescribeJpx(cReaderEngine& reader, QZ_JP2_FILEINFO* info, uint32_t* layered);
  // Box `index` of a JPX user-box kind (12 to 23), found through the file information,
  // read alone and handed back as a new record array of one record.
  int ReadJpxBox(cReaderEngine& reader, const QZ_JP2_FILEINFO& info, void** records, int type,
                 unsigned index);
};

}  // namespace qz

#endif
