// Support for the JPX writer tests: lists and composites of test bitmaps saved into
// memory, the codestreams and boxes of the bytes written, OpenJPEG's decoding of each
// codestream, and the peers run as a user runs them (glymur, GDAL through Debian's
// python3).
#ifndef QZJP2_TESTS_JPX_WRITER_SUPPORT_H
#define QZJP2_TESTS_JPX_WRITER_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "jp2_writer_support.h"

namespace qzt {

// A kernel list holding copies of the bitmaps given.
class List {
 public:
  explicit List(std::initializer_list<const BITMAPHANDLE*> bitmaps) {
    QzK_ListCreate(&list);
    for (const BITMAPHANDLE* b : bitmaps) {
      BITMAPHANDLE copy{};
      EXPECT_EQ(1, QzK_BitmapCopy(&copy, b, sizeof copy));
      EXPECT_EQ(1, QzK_ListInsert(list, -1, &copy));
    }
  }
  ~List() { QzK_ListDestroy(list); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  HBITMAPLIST list = nullptr;
};

// Layers of the caller's bitmaps (records copied, pixels shared), as a composite.
struct Layers {
  std::vector<QZ_JP2_JPXLAYER> layers;
  QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
  Layers& add(const BITMAPHANDLE* image, const BITMAPHANDLE* opacity = nullptr,
              const BITMAPHANDLE* premultiplied = nullptr) {
    QZ_JP2_JPXLAYER l{};
    if (image) l.Image = *image;
    if (opacity) l.Opacity = *opacity;
    if (premultiplied) l.PremultipliedOpacity = *premultiplied;
    layers.push_back(l);
    composite.pLayers = layers.data();
    composite.uLayerCount = uint32_t(layers.size());
    return *this;
  }
  QZ_JP2_JPXCOMPOSITE* get() { return &composite; }
};

inline Bytes TakeBlock(unsigned char* block, unsigned long size) {
  Bytes out;
  if (block) out.assign(block, block + size);
  if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  return out;
}

inline Bytes SaveListBytes(HJP2FILEFORMAT h, HBITMAPLIST list, int quality = 0, int bpp = 0,
                           eJP2FILEFORMAT format = JP2_FORMAT_JPX, int want = 1) {
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(want, Qz_Jp2SaveListMemory(h, &block, &size, list, format, bpp, quality, nullptr,
                                       nullptr, nullptr));
  return TakeBlock(block, size);
}

inline Bytes SaveCompositeBytes(HJP2FILEFORMAT h, QZ_JP2_JPXCOMPOSITE* c, int quality = 0,
                                int bpp = 0, eJP2FILEFORMAT format = JP2_FORMAT_JPX) {
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(1, Qz_Jp2SaveCompositeMemory(h, &block, &size, c, format, bpp, quality, nullptr,
                                         nullptr, nullptr));
  return TakeBlock(block, size);
}

// A reader requirements box listing `features`, each of them needed to decode and to
// understand the file.
inline Bytes RequirementsBox(const std::vector<uint16_t>& features) {
  B rreq;
  rreq.u8(1).u8(0xFF).u8(0xFF).u16(uint32_t(features.size()));
  for (uint16_t f : features) rreq.u16(f).u8(0x01);
  rreq.u16(0);
  return Box("rreq", rreq);
}

// The file with its reader requirements replaced by one listing `features`, right after
// the file type box or, with `last`, after every other box.
inline Bytes WithRequirements(const Bytes& file, const std::vector<uint16_t>& features,
                              bool last = false) {
  const Bytes box = RequirementsBox(features);
  B out;
  for (const BoxRef& r : TopBoxes(file)) {
    if (r.type == FourCC("rreq")) {
      if (!last) out.raw(box);
      continue;
    }
    out.raw(Bytes(file.begin() + long(r.offset), file.begin() + long(r.payload + r.size)));
  }
  if (last) out.raw(box);
  return out;
}

// Boxes of a type among `boxes`, in order.
inline std::vector<BoxRef> OfType(const std::vector<BoxRef>& boxes, const char* type) {
  std::vector<BoxRef> out;
  for (const BoxRef& r : boxes)
    if (r.type == Types({type})[0]) out.push_back(r);
  return out;
}

inline std::vector<BoxRef> ChildrenOf(const Bytes& file, const BoxRef& box) {
  return TopBoxes(file, box.payload, box.payload + box.size);
}

inline Bytes ChildPayload(const Bytes& file, const BoxRef& box, const char* type) {
  for (const BoxRef& c : ChildrenOf(file, box))
    if (c.type == Types({type})[0]) return Payload(file, c);
  return {};
}

inline std::vector<Bytes> Codestreams(const Bytes& file) {
  std::vector<Bytes> out;
  for (const BoxRef& r : OfType(TopBoxes(file), "jp2c")) out.push_back(Payload(file, r));
  return out;
}

// What a codestream of `bm` holds, component c of pixel (x, y): the indices of a palette
// bitmap coded losslessly, the colours of one coded lossily, else the channels.
inline int32_t CodedSample(const BITMAPHANDLE& bm, bool indices, int x, int y, int c) {
  if (bm.BitsPerPixel == 8 && indices) return bm.pData[size_t(y) * size_t(bm.BytesPerLine) + size_t(x)];
  if (bm.BitsPerPixel == 8 && !bm.pPalette) return bm.pData[size_t(y) * size_t(bm.BytesPerLine) + size_t(x)];
  return Sample(bm, x, y, c);
}

// The codestream decodes with OpenJPEG's J2K decoder to exactly the samples of `bm`.
inline void ExpectCodestreamHolds(const Bytes& codestream, const BITMAPHANDLE& bm, size_t components,
                                  bool indices) {
  const OpjImage img = DecodeWithOpenJpeg(codestream, OPJ_CODEC_J2K);
  ASSERT_TRUE(img.ok) << img.error;
  ASSERT_EQ(components, img.comps.size());
  for (size_t c = 0; c < components; ++c) {
    const OpjComponent& k = img.comps[c];
    ASSERT_EQ(uint32_t(bm.Width), k.w);
    ASSERT_EQ(uint32_t(bm.Height), k.h);
    for (int y = 0; y < bm.Height; ++y)
      for (int x = 0; x < bm.Width; ++x)
        ASSERT_EQ(CodedSample(bm, indices, x, y, int(c)), k.data[size_t(y) * k.w + size_t(x)])
            << "component " << c << " at " << x << "," << y;
  }
}

inline std::string RunText(const std::string& command) {
  CommandRun r = RunCommand(command);
  if (r.started) r.out += "\nexit " + std::to_string(r.status);
  return r.out;
}

// Debian's python3, where its python3-glymur and python3-gdal live.
constexpr const char* kPython = "/usr/bin/python3";

// glymur's parse of the file: the boxes as "type[child,child],type,..." (children of
// superboxes, one level), then one line per warning it raised. glymur 0.12 has no class
// for creg and warns that it does not know it: that warning is about glymur, not the file,
// and is left out.
inline std::string GlymurParse(const Bytes& file) {
  TempFile f(".jpx");
  f.Write(file);
  TempFile script(".py");
  script.Write(B().str(
      "import sys, warnings\n"
      "warnings.simplefilter('always')\n"
      "with warnings.catch_warnings(record=True) as caught:\n"
      "    import glymur\n"
      "    j = glymur.Jp2k(sys.argv[1])\n"
      "    out = []\n"
      "    name = lambda b: b.claimed_box_id.decode() if b.box_id == 'xxxx' else b.box_id\n"
      "    for b in j.box:\n"
      "        kids = getattr(b, 'box', None) or []\n"
      "        out.append(name(b) + ('[' + ','.join(name(k) for k in kids) + ']' if kids else ''))\n"
      "    print(','.join(out))\n"
      "for w in caught:\n"
      "    m = str(w.message)\n"
      "    if \"Unrecognized box (b'creg')\" in m: continue\n"
      "    print('warning:', m)\n"));
  std::string out = RunText(std::string(kPython) + " " + script.path() + " " + f.path() + " 2>&1");
  return out;
}

// GDAL's reading of the file: each band's samples, one line each; a palette image is one
// band of indices, its colour table in *palette (red, green, blue of each entry).
inline std::vector<std::vector<int>> GdalBands(const Bytes& file, std::string* log,
                                               std::vector<int>* palette) {
  TempFile f(".jpx");
  f.Write(file);
  TempFile script(".py");
  script.Write(B().str(
      "import sys\n"
      "from osgeo import gdal\n"
      "gdal.UseExceptions()\n"
      "d = gdal.Open(sys.argv[1])\n"
      "for i in range(1, d.RasterCount + 1):\n"
      "    a = d.GetRasterBand(i).ReadAsArray()\n"
      "    print(' '.join(str(int(v)) for v in a.flatten()))\n"
      "t = d.GetRasterBand(1).GetColorTable()\n"
      "if t is not None:\n"
      "    print('palette', ' '.join('%d %d %d' % t.GetColorEntry(k)[:3] for k in range(t.GetCount())))\n"));
  const std::string out = RunText(std::string(kPython) + " " + script.path() + " " + f.path() + " 2>&1");
  *log = out;
  std::vector<std::vector<int>> bands;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("exit ", 0) == 0) break;
    if (line.empty()) continue;
    const bool isPalette = line.rfind("palette", 0) == 0;
    std::istringstream values(isPalette ? line.substr(7) : line);
    std::vector<int> band;
    int v;
    while (values >> v) band.push_back(v);
    if (isPalette)
      *palette = band;
    else
      bands.push_back(band);
  }
  return bands;
}

}  // namespace qzt

#endif
