// write.cpp - writing: arrays saved as JP2 and JPX files, boxes, frames and GML appended,
// frames extracted, files fragmented.
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "common.h"

namespace qzpy {

namespace {

// A bitmap the call owns.
struct Owned {
  BITMAPHANDLE b{};
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
  }
};

// Channels c0..c0+n of a C-contiguous H x W (x C) uint8 or uint16 array into a new bitmap:
// grey for one channel, blue-green-red(-fourth) for three and four.
void FillBitmap(const py::array& a, int c0, int n, BITMAPHANDLE* b) {
  // The copy below finds pixels by plain arithmetic and ignores strides, which is right only for a
  // C-contiguous array. Item size alone picks the depth: one byte gives 8 bits a channel, two give
  // 16.
  if (!(a.flags() & py::array::c_style) || (a.itemsize() != 1 && a.itemsize() != 2) ||
      (a.ndim() != 2 && a.ndim() != 3))
    throw py::type_error("a C-contiguous H x W (x C) array of uint8 or uint16 is needed");
  const bool wide = a.itemsize() == 2;
  const int32_t h = int32_t(a.shape(0)), w = int32_t(a.shape(1));
  // A two-dimensional array counts as one channel, so the same offset arithmetic serves both
  // shapes.
  const int channels = a.ndim() == 3 ? int(a.shape(2)) : 1;
  // Bits of a whole pixel, not of one sample: three channels of two bytes make 48, one channel of
  // one byte makes 8.
  const int bpp = n * (wide ? 16 : 8);
  Check(QzK_BitmapAllocate(b, sizeof *b, QZK_MEM_CONVENTIONAL, w, h, bpp,
                           n == 1 ? QZK_ORDER_GRAY : QZK_ORDER_BGR, nullptr, 1, nullptr, 0),
        "making a bitmap of the array");
  // A grey bitmap also states which bits of a sample are in use, here the full range: 0 to 7, or 0
  // to 15 for two-byte items.
  if (n == 1) {
    b->LowBit = 0;
    b->HighBit = (wide ? 16 : 8) - 1;
  }
  // The data pointer is taken while the interpreter lock is still held; after the release below
  // only raw memory is touched, no Python object.
  const auto* base = static_cast<const uint8_t*>(a.data());
  const size_t s = wide ? 2 : 1;
  // Stored blue, green, red: logical channel k goes to place at[k].
  const int at[4] = {n >= 3 ? 2 : 0, 1, 0, 3};
  py::gil_scoped_release release;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = base + size_t(y) * size_t(w) * size_t(channels) * s;
    // Source rows are packed, but the bitmap has its own stride, BytesPerLine, so each row start
    // is worked out separately on both sides. The size_t casts keep the products of large images
    // from overflowing 32 bits.
    uint8_t* out = b->pData + size_t(y) * size_t(b->BytesPerLine);
    // Only a grey row taken from a grey array has the same layout on both sides and can be copied
    // whole.
    if (n == channels && n == 1) {
      std::memcpy(out, in, size_t(w) * s);
      continue;
    }
    // With n = 3 from four one-byte channels, pixel x = 2 has its red at input 2*4+0 = 8 and
    // output 2*3+2 = 8, and its blue at input 10 and output 6. The fourth input channel is
    // skipped.
    for (int32_t x = 0; x < w; ++x)
      for (int k = 0; k < n; ++k)
        std::memcpy(out + (size_t(x) * size_t(n) + size_t(at[k])) * s,
                    in + (size_t(x) * size_t(channels) + size_t(c0 + k)) * s, s);
  }
}

// Layers from arrays; with `planes`, an array's last channel (of two or four) is the
// layer's opacity plane.
struct Layers {
  std::vector<QZ_JP2_JPXLAYER> records;
  std::vector<std::unique_ptr<Owned>> owned;

  Layers(const py::list& arrays, bool planes) {
    // Resizing once value-initialises the records, so a slot that is never filled has no allocated
    // flag and the destructor passes over it.
    records.resize(arrays.size());
    for (size_t i = 0; i < arrays.size(); ++i) {
      py::array a = arrays[i].cast<py::array>();
      const int channels = a.ndim() == 3 ? int(a.shape(2)) : 1;
      // With planes, two channels split into grey and opacity, and four into three colours and
      // opacity. One or three channels have no opacity and go whole into the image, as every array
      // does without planes.
      const bool alpha = planes && (channels == 2 || channels == 4);
      Take(a, 0, alpha ? channels - 1 : channels, &records[i].Image);
      if (alpha) Take(a, channels - 1, 1, &records[i].Opacity);
    }
  }
  ~Layers() {
    // Frees whatever bitmaps the records still hold. Save clears the handle of an image it has
    // given to a list, so that image is not freed a second time here.
    for (QZ_JP2_JPXLAYER& l : records)
      for (BITMAPHANDLE* b : {&l.Image, &l.Opacity, &l.PremultipliedOpacity})
        if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  }
  Layers(const Layers&) = delete;
  Layers& operator=(const Layers&) = delete;

 private:
  void Take(const py::array& a, int c0, int n, BITMAPHANDLE* slot) {
    FillBitmap(a, c0, n, slot);
  }
};

// Zero-initialised, so every option other than the struct size and the thread count is passed as
// zero.
SAVEFILEOPTION SaveOptions(int threads) {
  SAVEFILEOPTION o{};
  o.uStructSize = sizeof o;
  o.Threads = threads;
  return o;
}

// Tells which of the two record layouts a box type uses. The constructor of BoxRecords and its
// records() must agree on this, since the engine gets the array as an untyped pointer.
bool IsUuidKind(int type) {
  return type == JP2_UUID_BOX || type == JPX_UUID_BOX || type == JPX_BINARY_FILTER_BOX;
}

// Records of boxes of one kind over payloads held by Python: a data box's whole payload,
// or a UUID box's identifier (the first 16 bytes) and its data.
struct BoxRecords {
  int type;
  // The records point into these strings, so they must not be changed or dropped while a record is
  // in use. Moving the vector keeps its elements in place, but a copy of the struct would still
  // point into the source's strings.
  std::vector<std::string> payloads;
  std::vector<QZ_JP2_DATA_BOX> data;
  std::vector<QZ_JP2_UUID_BOX> uuid;

  BoxRecords(int kind, std::vector<std::string> p) : type(kind), payloads(std::move(p)) {
    for (std::string& s : payloads) {
      // The record's size field has 32 bits; a longer payload would be cut short by the cast.
      if (s.size() > 0xFFFFFFFFu) throw py::value_error("a box payload of 4 GiB or more");
      auto* bytes = reinterpret_cast<unsigned char*>(&s[0]);
      if (IsUuidKind(type)) {
        // Checked before the subtraction below, which would wrap round for a shorter payload.
        // Exactly 16 bytes is accepted and gives a box with no data; 20 bytes give an identifier
        // and 4 bytes of data.
        if (s.size() < 16) throw py::value_error("a uuid or bfil payload begins with 16 identifier bytes");
        QZ_JP2_UUID_BOX r{};
        r.uStructSize = sizeof r;
        r.Uuid.uStructSize = sizeof r.Uuid;
        std::memcpy(r.Uuid.Uuid, bytes, 16);
        r.pData = bytes + 16;
        r.uDataSize = uint32_t(s.size() - 16);
        uuid.push_back(r);
      } else {
        QZ_JP2_DATA_BOX r{};
        r.uStructSize = sizeof r;
        r.pData = bytes;
        r.uDataSize = uint32_t(s.size());
        data.push_back(r);
      }
    }
  }
  // The pointer's real type is QZ_JP2_UUID_BOX for the UUID kinds and QZ_JP2_DATA_BOX otherwise;
  // the type number passed beside it tells the engine which.
  void* records() { return IsUuidKind(type) ? static_cast<void*>(uuid.data()) : static_cast<void*>(data.data()); }
  unsigned count() const { return unsigned(payloads.size()); }
};

// (type, payload) pairs grouped by type, in the order given.
std::vector<BoxRecords> GroupBoxes(const py::list& boxes) {
  // The map sorts by type number, so the order of first appearance is kept apart. Types 7, 3, 7
  // give two groups: 7 with the first and third payloads, then 3.
  std::map<int, std::vector<std::string>> byType;
  std::vector<int> order;
  for (const py::handle item : boxes) {
    auto pair = item.cast<std::pair<int, std::string>>();
    if (!byType.count(pair.first)) order.push_back(pair.first);
    byType[pair.first].push_back(std::move(pair.second));
  }
  std::vector<BoxRecords> out;
  // Room for all groups up front means no BoxRecords is relocated while the vector grows, which
  // keeps the pointers inside each one valid.
  out.reserve(order.size());
  for (int t : order) out.emplace_back(t, std::move(byType[t]));
  return out;
}

std::string PathOf(const py::bytes& path) {
  std::string p = path;
  // Python bytes may contain NUL, but the path is passed on as a C string, which would end there
  // and name another file.
  if (p.find('\0') != std::string::npos) throw py::value_error("a path holds no NUL byte");
  return p;
}

// mode: 0 one image (JP2), 1 a list (JPX), 2 a composite with opacity planes (JPX).
void Save(const py::bytes& path_, const py::list& arrays, int mode, int quality,
          const py::list& boxes, int threads) {
  const std::string path = PathOf(path_);
  Handle h;
  // The groups stay alive until the function returns, so the record pointers given to the handle
  // hold through the write. One call sets the boxes of one type, hence the grouping.
  std::vector<BoxRecords> groups = GroupBoxes(boxes);
  for (BoxRecords& g : groups)
    Check(Qz_Jp2SetBoxes(h, eJP2BOXTYPE(g.type), g.records(), g.count()), "setting the boxes to write");
  Layers layers(arrays, mode == 2);
  SAVEFILEOPTION options = SaveOptions(threads);
  int status;
  if (mode == 2) {
    QZ_JP2_JPXCOMPOSITE c{sizeof c, layers.records.data(), uint32_t(layers.records.size())};
    py::gil_scoped_release release;
    status = Qz_Jp2SaveComposite(h, path.c_str(), &c, JP2_FORMAT_JPX, 0, quality, &options,
                                 nullptr, nullptr);
  } else if (mode == 1) {
    // The list is built with the interpreter lock held; only the write itself releases it. Each
    // step runs only if the status so far is success.
    HBITMAPLIST list = nullptr;
    status = QzK_ListCreate(&list);
    // The list takes the pixels as they go in.
    for (QZ_JP2_JPXLAYER& l : layers.records) {
      if (status == QZ_SUCCESS) status = QzK_ListInsert(list, -1, &l.Image);
      // The list now owns the pixels, so the local handle is wiped to stop the destructor of
      // Layers freeing them too. After a failed insert it is left alone, and Layers still frees
      // it.
      if (status == QZ_SUCCESS) std::memset(&l.Image, 0, sizeof l.Image);
    }
    if (status == QZ_SUCCESS) {
      py::gil_scoped_release release;
      status = Qz_Jp2SaveList(h, path.c_str(), list, JP2_FORMAT_JPX, 0, quality, &options, nullptr,
                              nullptr);
    }
    // Destroyed before the status is checked, because Check may throw and the list has no owner to
    // clean it up.
    if (list) QzK_ListDestroy(list);
  } else {
    // A JP2 file takes one image, so only the first array is written.
    py::gil_scoped_release release;
    status = Qz_Jp2Save(h, path.c_str(), &layers.records[0].Image, JP2_FORMAT_JP2, 0, quality,
                        &options, nullptr, nullptr);
  }
  // By now the lock is held again, since each release ended with its branch.
  Check(status, ("writing " + path).c_str());
}

void AppendBoxes(const py::bytes& path_, int type, const py::list& payloads) {
  const std::string path = PathOf(path_);
  std::vector<std::string> p;
  // Payloads are copied out of Python before the lock is released.
  for (const py::handle item : payloads) p.push_back(item.cast<std::string>());
  BoxRecords g(type, std::move(p));
  Handle h;
  int status;
  {
    py::gil_scoped_release release;
    status = Qz_Jp2AppendBoxes(h, path.c_str(), eJP2BOXTYPE(type), g.records(), g.count());
  }
  Check(status, ("appending boxes to " + path).c_str());
}

void AppendFrames(const py::bytes& path_, const py::list& arrays, bool planes, int quality,
                  int threads) {
  const std::string path = PathOf(path_);
  Layers layers(arrays, planes);
  Handle h;
  SAVEFILEOPTION options = SaveOptions(threads);
  QZ_JP2_JPXCOMPOSITE c{sizeof c, layers.records.data(), uint32_t(layers.records.size())};
  int status;
  {
    py::gil_scoped_release release;
    status = Qz_Jp2AppendFrames(h, path.c_str(), &c, 0, quality, &options, nullptr, nullptr);
  }
  Check(status, ("appending frames to " + path).c_str());
}

// To a file, or (dst None) the bytes of the file made.
py::object ExtractFrames(const py::object& source, const py::object& dst,
                         std::vector<unsigned> frames) {
  Source src(source);
  Handle h;
  if (!dst.is_none()) {
    // Refused before any work is done: a source held in memory can only give its result as bytes.
    if (src.memory()) throw py::type_error("extracting from bytes gives bytes: dst must be None");
    const std::string out = PathOf(dst.cast<py::bytes>());
    int status;
    {
      py::gil_scoped_release release;
      status = Qz_Jp2ExtractFrames(h, src.path(), out.c_str(), frames.data(), unsigned(frames.size()));
    }
    Check(status, "extracting frames of " + src.name() + " into " + out);
    return py::none();
  }
  // The engine allocates this block and the caller frees it with QzK_CallerFree on every path
  // below.
  unsigned char* block = nullptr;
  unsigned long size = 0;
  int status;
  {
    py::gil_scoped_release release;
    status = src.memory()
                 ? Qz_Jp2ExtractFramesBufferMemory(h, src.data(), src.size(), &block, &size,
                                                   frames.data(), unsigned(frames.size()))
                 : Qz_Jp2ExtractFramesBuffer(h, src.path(), &block, &size, frames.data(),
                                             unsigned(frames.size()));
  }
  if (status != QZ_SUCCESS) {
    // A failed call may still have handed back a block, so it is freed before Fail raises the
    // error.
    if (block) QzK_CallerFree(block, __LINE__, __FILE__);
    Fail(status, "extracting frames of " + src.name());
  }
  py::bytes out;
  // Making the bytes object copies the block and can itself throw, for instance when memory runs
  // out; the block is then freed and the exception passed on.
  try {
    out = py::bytes(reinterpret_cast<const char*>(block), size);
  } catch (...) {
    QzK_CallerFree(block, __LINE__, __FILE__);
    throw;
  }
  QzK_CallerFree(block, __LINE__, __FILE__);
  return std::move(out);
}

// locations: URLs as bytes; fragments: (codestream, location 1..n or 0, offset).
void Fragment(const py::bytes& src_, const py::bytes& dst_, const std::vector<std::string>& urls,
              const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>& moves) {
  const std::string src = PathOf(src_), dst = PathOf(dst_);
  // The records take non-const pointers while the argument is const, so they point into a local
  // copy that outlives the call.
  std::vector<std::string> held(urls);
  std::vector<QZ_JP2_UUID_URL_BOX> locations(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    locations[i].uStructSize = sizeof locations[i];
    locations[i].pLocation = reinterpret_cast<unsigned char*>(&held[i][0]);
    locations[i].uLocationSize = uint32_t(held[i].size());
  }
  std::vector<QZ_JP2_FRAGMENT> fragments(moves.size());
  // Each tuple is passed on as given; whether its indexes fit the file and the locations is left
  // to the engine.
  for (size_t i = 0; i < moves.size(); ++i) {
    fragments[i].uStructSize = sizeof fragments[i];
    fragments[i].uCodeStreamIndex = std::get<0>(moves[i]);
    fragments[i].uUrlIndex = std::get<1>(moves[i]);
    fragments[i].uOffset = std::get<2>(moves[i]);
  }
  Handle h;
  int status;
  {
    py::gil_scoped_release release;
    status = Qz_Jp2FragmentJpxFile(h, src.c_str(), dst.c_str(), locations.data(),
                                   unsigned(locations.size()), fragments.data(),
                                   unsigned(fragments.size()));
  }
  Check(status, "fragmenting " + src + " into " + dst);
}

void AppendGml(const py::bytes& path_, const std::vector<std::pair<std::string, std::string>>& docs) {
  const std::string path = PathOf(path_);
  // Labels and documents are copied for the same reason as the URLs in Fragment, and sizes are
  // passed along, so neither relies on a terminating NUL.
  std::vector<std::pair<std::string, std::string>> held(docs);
  std::vector<QZ_JP2_GMLENTRY> entries(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    entries[i].pLabel = reinterpret_cast<unsigned char*>(&held[i].first[0]);
    entries[i].uLabelSize = uint32_t(held[i].first.size());
    entries[i].pXml = reinterpret_cast<unsigned char*>(&held[i].second[0]);
    entries[i].uXmlSize = uint32_t(held[i].second.size());
  }
  QZ_JP2_GMLDATA gml{sizeof gml, entries.data(), uint32_t(entries.size())};
  Handle h;
  int status;
  {
    py::gil_scoped_release release;
    status = Qz_Jp2AppendGMLData(h, path.c_str(), &gml);
  }
  Check(status, ("appending GML to " + path).c_str());
}

}  // namespace

void DefineWrite(py::module_& m) {
  // No argument has a default, so Python callers must give every one, including mode and threads.
  m.def("save", &Save, py::arg("path"), py::arg("arrays"), py::arg("mode"), py::arg("quality"),
        py::arg("boxes"), py::arg("threads"));
  m.def("append_boxes", &AppendBoxes, py::arg("path"), py::arg("type"), py::arg("payloads"));
  m.def("append_frames", &AppendFrames, py::arg("path"), py::arg("arrays"), py::arg("planes"),
        py::arg("quality"), py::arg("threads"));
  m.def("extract_frames", &ExtractFrames, py::arg("source"), py::arg("dst"), py::arg("frames"));
  m.def("fragment", &Fragment, py::arg("src"), py::arg("dst"), py::arg("locations"),
        py::arg("fragments"));
  m.def("append_gml", &AppendGml, py::arg("path"), py::arg("documents"));
}

}  // namespace qzpy
