// Fragment tables and cross-references over the bytes of the input itself: a walk of the
// top-level boxes reads every ftbl (gathered, then decoded) and every jpch and jplh (their
// crefs resolved). No data reference is given, so nothing outside the input is opened.
//
// Properties: a table gathers exactly the bytes its list names in the input, and it
// gathers them exactly when every fragment lies in the input and they add up to no more
// than the input; gathering allocates the block and a few words a fragment, nothing
// more; a failed decode leaves no pixels; nothing stays live.
#include <cstring>

#include "box/jpxboxes.h"
#include "fuzz_support.h"
#include "jpx/jpxexternal.h"
#include "stream/memfile.h"
#include "stream/openers.h"

namespace {

// The assembly against an oracle made of the input's own bytes.
void CheckAssembly(const qz::cFragmentListBox& list, qz::cReaderEngine& reader,
                   const uint8_t* data, size_t size) {
  bool valid = list.bPresent && list.NF > 0;
  uint64_t total = 0;
  for (uint32_t i = 0; valid && i < list.NF; ++i) {
    const qz::sFragment& f = list.pFragments[i];
    valid = f.DR == 0 && f.LEN <= size && f.OFF <= size - f.LEN;
    total += f.LEN;
  }
  valid = valid && total > 0 && total <= size;

  QZK_STATS before{}, after{};
  QzK_GetStats(&before);
  QzK_ResetPeak();
  uint8_t* block = nullptr;
  uint64_t length = 0;
  const int status = qz::AssembleFragments(list, nullptr, reader, &block, &length);
  QzK_GetStats(&after);
  if (status != (valid ? 1 : QZ_ERR_INVALID_DATA)) qzf::Fail("assembly status", status, valid);
  // The block, the table of sources and a few words a fragment for reading them, never
  // more than the input can deliver.
  const int64_t bound = int64_t(valid ? total : 0) + 48 * int64_t(list.NF) + 4096;
  if (after.peakBytes - before.liveBytes > bound)
    qzf::Fail("assembly allocated beyond its sources", long(after.peakBytes - before.liveBytes),
              long(size));
  if (status == 1) {
    if (length != total) qzf::Fail("assembled length", long(length), long(total));
    uint64_t pos = 0;
    for (uint32_t i = 0; i < list.NF; ++i) {
      const qz::sFragment& f = list.pFragments[i];
      if (std::memcmp(block + pos, data + f.OFF, f.LEN) != 0) qzf::Fail("assembled bytes", long(i));
      pos += f.LEN;
    }
  } else if (block) {
    qzf::Fail("a failed assembly handed back a block", status);
  }
  QZ_FREE(block);
}

int Walk(const uint8_t* data, size_t size) {
  qz::cReaderEngine reader;
  int status = qz::OpenInput(reader, "DUMMY");
  if (status != 1) return status;
  for (int boxes = 0; boxes < 64; ++boxes) {
    uint32_t lbox, tbox, payload;
    uint64_t xlbox;
    if (reader.ReadBoxHeaderFromSource(&lbox, &tbox, &xlbox, &payload) != 1) break;
    const bool empty = lbox == 8 || (lbox == 1 && xlbox == 16);
    const bool wanted = tbox == qz::boxtype::kFragmentTable ||
                        tbox == qz::boxtype::kCodestreamHeader ||
                        tbox == qz::boxtype::kCompositingLayerHeader;
    if (!wanted || empty) {
      if (payload == 0 && !empty) break;
      if (reader.file->Seek(payload, QZK_SEEK_CUR) < 0) break;
      continue;
    }
    uint32_t count = 0;
    if (reader.ReadPayload(payload, &count) != 1) break;
    if (payload == 0) payload = count;
    if (tbox == qz::boxtype::kFragmentTable) {
      qz::cFragmentTableBox ftbl;
      BITMAPHANDLE bitmap{};
      bitmap.uStructSize = sizeof bitmap;
      status = qz::DecodeFragmentTable(ftbl, reader, payload, nullptr, qz::sDecodeRequest{},
                                       &bitmap);
      if (status != 1 && (bitmap.Flags & QZK_BMF_ALLOCATED)) qzf::Fail("failed decode left pixels", status);
      if (bitmap.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bitmap);
      if (ftbl.flst.bPresent) CheckAssembly(ftbl.flst, reader, data, size);
    } else if (tbox == qz::boxtype::kCodestreamHeader) {
      qz::cCodeStreamHeaderBox jpch;
      jpch.Read(reader, payload, nullptr, &qz::ResolveCrossReference);
    } else {
      qz::cCompositingLayerHeaderBox jplh;
      jplh.Read(reader, payload, nullptr, &qz::ResolveCrossReference);
    }
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("fragment tables and cross-references");
  qz::RunOnMemoryInput(data, size, [&]() { return Walk(data, size); });
  return 0;
}
