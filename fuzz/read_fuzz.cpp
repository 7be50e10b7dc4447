// Qz_Jp2ReadMemory, Qz_Jp2ReadListMemory and Qz_Jp2ReadCompositeMemory on arbitrary files,
// one after the other on one handle. A success returns whole bitmaps; a failure returns
// none; the boxes the first read left in the handle come back as records; whatever is
// returned is released and nothing stays live. A second read and the composite read take
// a decode request from the last bytes of the input (which stay part of the file): a
// part is never larger than the whole. An image beyond the pixel budget is read reduced
// to fit it.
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

// The decode request of the input's last 16 bytes: small values, so that regions meet
// the image and reductions meet its levels as often as they miss them.
struct sRequest {
  LOADFILEOPTION options{};
  uint32_t components[4] = {};
  sRequest(const uint8_t* data, size_t size) {
    options.uStructSize = sizeof options;
    uint8_t b[16] = {};
    for (size_t i = 0; i < 16 && i < size; ++i) b[i] = data[size - 1 - i];
    options.Reduce = b[0] % 8;
    if (b[1] & 1) {
      options.Flags |= QZK_LOADOPT_REGION;
      options.RegionX = uint32_t(b[2]) << 8 | b[3];
      options.RegionY = uint32_t(b[4]) << 8 | b[5];
      options.RegionWidth = uint32_t(b[6]) << 8 | b[7];
      options.RegionHeight = uint32_t(b[8]) << 8 | b[9];
    }
    options.QualityLayers = b[10] % 4;
    options.ComponentCount = (b[1] & 2) ? b[11] % 5 : 0;
    for (uint32_t k = 0; k < 4; ++k) components[k] = b[12 + k] % 5;
    options.pComponents = components;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("the read operations");
  qzf::Handle h;
  // A large image is read reduced throughout, the part at least as far as the whole.
  const uint32_t budget = qzf::BudgetReduction(data, size);
  LOADFILEOPTION reduced{};
  reduced.uStructSize = sizeof reduced;
  reduced.Reduce = budget;
  LOADFILEOPTION* const whole = budget > 0 ? &reduced : nullptr;

  BITMAPHANDLE bitmap{};
  bitmap.uStructSize = sizeof bitmap;
  int st = Qz_Jp2ReadMemory(h.get(), data, size, &bitmap, 0, QZK_ORDER_BGR_OR_GRAY, whole,
                            nullptr, nullptr, nullptr);
  if (st == 1 && (bitmap.Flags & QZK_BMF_ALLOCATED)) qzf::CheckBitmap(bitmap, "Qz_Jp2ReadMemory bitmap");
  const int32_t wholeWidth = st == 1 ? bitmap.Width : 0, wholeHeight = st == 1 ? bitmap.Height : 0;
  Release(bitmap, st, "Qz_Jp2ReadMemory failed but left pixels allocated");
  HandBackBoxes(h.get(), size);

  sRequest request(data, size);
  if (request.options.Reduce < budget) request.options.Reduce = budget;
  BITMAPHANDLE part{};
  part.uStructSize = sizeof part;
  const int partStatus = Qz_Jp2ReadMemory(h.get(), data, size, &part, 0, QZK_ORDER_RGB, &request.options,
                                          nullptr, nullptr, nullptr);
  if (partStatus == 1 && (part.Flags & QZK_BMF_ALLOCATED)) {
    qzf::CheckBitmap(part, "Qz_Jp2ReadMemory part");
    if (wholeWidth > 0 && (part.Width > wholeWidth || part.Height > wholeHeight))
      qzf::Fail("a part larger than the whole", part.Width, part.Height);
  }
  Release(part, partStatus, "Qz_Jp2ReadMemory of a part failed but left pixels allocated");

  HBITMAPLIST list = nullptr;
  // Each read asks for another colour order, so that every order is taken on every file.
  st = Qz_Jp2ReadListMemory(h.get(), data, size, &list, 0, QZK_ORDER_RGB, whole, nullptr,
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
                                 &request.options, nullptr, nullptr, nullptr);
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
