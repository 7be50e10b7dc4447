// Qz_Jp2ReadMemory, Qz_Jp2ReadListMemory and Qz_Jp2ReadCompositeMemory on arbitrary files,
// one after the other on one handle. A success returns whole bitmaps; a failure returns
// none; the boxes the first read left in the handle come back as records; whatever is
// returned is released and nothing stays live.
#include <initializer_list>

#include "api_support.h"

namespace {

// A failed read must not hand back pixels the caller would not know to free.
void Release(BITMAPHANDLE& b, int status, const char* what) {
  if (status != 1 && (b.Flags & QZK_BMF_ALLOCATED)) qzf::Fail(what, status);
  if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
}

// The boxes the read left in the handle, as records: each array is released again, and no
// record holds more bytes than the file.
void HandBackBoxes(HJP2FILEFORMAT h, size_t size) {
  for (int kind : {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) {
    void* records = nullptr;
    unsigned count = 0;
    int st = Qz_Jp2GetBoxes(h, eJP2BOXTYPE(kind), &records, &count);
    if (st != 1 && records) qzf::Fail("a failed Qz_Jp2GetBoxes handed back records", kind, st);
    if (!records) continue;
    if (count == 0) qzf::Fail("records handed back with a count of 0", kind);
    if (kind == 3 || kind == 13) {
      const auto* r = static_cast<const QZ_JP2_DATA_BOX*>(records);
      for (unsigned i = 0; i < count; ++i)
        if (r[i].uDataSize > size) qzf::Fail("an XML record larger than the file", kind);
    }
    if (Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(kind), records, count) != 1) qzf::Fail("Qz_Jp2FreeBoxes", kind);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("the read operations");
  qzf::Handle h;

  BITMAPHANDLE bitmap{};
  bitmap.uStructSize = sizeof bitmap;
  int st = Qz_Jp2ReadMemory(h.get(), data, size, &bitmap, 0, QZK_ORDER_BGR_OR_GRAY, nullptr,
                            nullptr, nullptr, nullptr);
  if (st == 1 && (bitmap.Flags & QZK_BMF_ALLOCATED)) qzf::CheckBitmap(bitmap, "Qz_Jp2ReadMemory bitmap");
  Release(bitmap, st, "Qz_Jp2ReadMemory failed but left pixels allocated");
  HandBackBoxes(h.get(), size);

  HBITMAPLIST list = nullptr;
  // Each read asks for another colour order, so that every order is taken on every file.
  st = Qz_Jp2ReadListMemory(h.get(), data, size, &list, 0, QZK_ORDER_RGB, nullptr, nullptr,
                            nullptr, nullptr);
  if (list) {
    if (st != 1) qzf::Fail("Qz_Jp2ReadListMemory failed but left a list", st);
    uint32_t count = 0;
    if (QzK_ListCount(list, &count) != 1) qzf::Fail("list count");
    for (uint32_t i = 0; i < count; ++i) {
      BITMAPHANDLE item{};
      if (QzK_ListGet(list, i, &item, sizeof item) != 1) qzf::Fail("list get", long(i));
      qzf::CheckBitmap(item, "Qz_Jp2ReadListMemory item");
    }
    QzK_ListDestroy(list);
  }

  QZ_JP2_JPXCOMPOSITE composite{};
  composite.uStructSize = sizeof composite;
  st = Qz_Jp2ReadCompositeMemory(h.get(), data, size, &composite, 0, QZK_ORDER_BGR,
                                 nullptr, nullptr, nullptr, nullptr);
  if (composite.uLayerCount && !composite.pLayers) qzf::Fail("layers counted but not held");
  for (uint32_t i = 0; composite.pLayers && i < composite.uLayerCount; ++i) {
    QZ_JP2_JPXLAYER& layer = composite.pLayers[i];
    for (BITMAPHANDLE* slot : {&layer.Image, &layer.Opacity, &layer.PremultipliedOpacity}) {
      if (st == 1 && (slot->Flags & QZK_BMF_ALLOCATED)) qzf::CheckBitmap(*slot, "composite slot");
      if (slot->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(slot);
    }
  }
  if (composite.pLayers && Qz_Jp2FreeComposite(h.get(), &composite) != 1)
    qzf::Fail("Qz_Jp2FreeComposite");
  return 0;
}
