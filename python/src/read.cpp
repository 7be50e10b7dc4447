// read.cpp - reading: the description of a file, and layers as NumPy arrays.
//
// A layer's image becomes an array over the bitmap the library decoded into: where the
// bitmap's rows already hold the array's samples nothing moves; otherwise (row padding,
// samples left-aligned in their channel, signed grey, grey and alpha in four channels) the
// samples are packed in place, each pixel moving only towards the start. Only forms that
// need more room than the bitmap (palette colours, packed 12-bit and 1-, 2- and 4-bit grey,
// an opacity plane added as a channel) are written into a new array.
#include <cstring>
#include <memory>

#include "common.h"

namespace qzpy {

namespace {

// With 8 bits or fewer, a bitmap counts as palette colour only if its order is not grey and it has
// colours; otherwise its small samples are read as grey levels.
bool IsPalette(const BITMAPHANDLE& b) {
  return b.BitsPerPixel <= 8 && b.Order != QZK_ORDER_GRAY && b.pPalette && b.nColors > 0;
}

// Bits a sample takes in its row.
int Container(const BITMAPHANDLE& b) {
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8: return b.BitsPerPixel;
    case 24: case 32: return 8;
    case 12: return 12;
    // This covers 16, 48 and 64 bits a pixel, where each channel is one 16-bit word.
    default: return 16;
  }
}

// Bits of a sample that carry its value: HighBit..LowBit where they fit the container.
int Significant(const BITMAPHANDLE& b) {
  if (IsPalette(b)) return 8;
  const int container = Container(b);
  const int bits = b.HighBit - b.LowBit + 1;
  // HighBit 15 and LowBit 4 in a 16-bit word give 12 significant bits. A range that does not fit
  // the container is ignored and the whole container counts.
  return b.HighBit < container && b.LowBit >= 0 && bits >= 1 ? bits : container;
}

int Shift(const BITMAPHANDLE& b) {
  // The shift brings a left-aligned sample down to bit 0: with bits 15 to 4 in use, the word
  // 0xABC0 becomes 0xABC. When the whole container counts, LowBit is not used, which also covers a
  // range that Significant rejected.
  return IsPalette(b) || Significant(b) == Container(b) ? 0 : b.LowBit;
}

// Signed grey is shown offset by half its range, as the tool writes it.
uint32_t SignBit(const BITMAPHANDLE& b) {
  if (!(b.Flags & QZK_BMF_SIGNED) || b.BitsPerPixel > 16 || IsPalette(b)) return 0;
  // The mask sits where the sign lies in the stored word, so it must be applied before Shift. With
  // HighBit 15 and LowBit 4 it is 0x8000: the lowest value, 0x8000, becomes 0, and a stored 0
  // becomes 0x8000 >> 4 = 2048, the middle of the 12-bit range.
  const int top = b.HighBit >= 0 && b.HighBit < Container(b) ? b.HighBit : Container(b) - 1;
  return 1u << top;
}

// Channels a pixel of the bitmap has: red, green, blue(, fourth) or grey.
int Channels(const BITMAPHANDLE& b) {
  if (IsPalette(b)) return 3;
  switch (b.BitsPerPixel) {
    case 24: case 48: return 3;
    case 32: case 64: return 4;
    default: return 1;
  }
}

// The code that reads pixels relies on this check. It limits the depths to those that Container,
// Channels and RowValues handle, and it rules out null pixels and empty sizes.
bool Valid(const BITMAPHANDLE& b) {
  if (!(b.Flags & QZK_BMF_ALLOCATED) || !b.pData || b.Width <= 0 || b.Height <= 0) return false;
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: case 8: case 12: case 16: case 24: case 32: case 48: case 64:
      // A line shorter than its pixels would be read past its end, and packing in place would move
      // rows forward over rows not yet read.
      return b.BytesPerLine >= QzK_BytesPerLine(b.Width, b.BitsPerPixel);
    default: return false;
  }
}

// Row y's values of the logical channels sel[0..n) (0 red or grey, 1 green, 2 blue,
// 3 fourth) at their significant bits, into out[x * stride + k].
void RowValues(const BITMAPHANDLE& b, int y, const int* sel, int n, size_t stride, uint32_t* out) {
  const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
  const size_t w = size_t(b.Width);
  if (IsPalette(b)) {
    const int bpp = b.BitsPerPixel;
    for (size_t x = 0; x < w; ++x) {
      const size_t bit = x * size_t(bpp);
      // Pixels fill each byte from the top bit down. At 2 bits a pixel, pixel 3 starts at bit 6,
      // so the shift is 8 - 2 - 6 = 0 and the mask keeps the lowest two bits.
      const unsigned i = (row[bit / 8] >> (8 - bpp - int(bit % 8))) & ((1u << bpp) - 1);
      // An index can exceed the palette, for example 15 in a 4-bit image with 10 colours; such a
      // pixel reads as black instead of reading past the table.
      const RGBQUAD q = int(i) < b.nColors ? b.pPalette[i] : RGBQUAD{};
      const uint32_t v[4] = {q.rgbRed, q.rgbGreen, q.rgbBlue, 0};
      for (int k = 0; k < n; ++k) out[x * stride + size_t(k)] = v[sel[k] & 3];
    }
    return;
  }
  const int shift = Shift(b);
  const uint32_t sign = SignBit(b);
  switch (b.BitsPerPixel) {
    case 1: case 2: case 4: {
      const int bpp = b.BitsPerPixel;
      for (size_t x = 0; x < w; ++x) {
        const size_t bit = x * size_t(bpp);
        const uint32_t v = (row[bit / 8] >> (8 - bpp - int(bit % 8))) & ((1u << bpp) - 1);
        // Grey has a single value, so every channel asked for receives it, whatever sel says.
        for (int k = 0; k < n; ++k) out[x * stride + size_t(k)] = v;
      }
      return;
    }
    case 8: case 12: case 16: {
      const auto* s16 = reinterpret_cast<const uint16_t*>(row);
      for (size_t x = 0; x < w; ++x) {
        uint32_t v;
        if (b.BitsPerPixel == 8) {
          v = row[x];
        } else if (b.BitsPerPixel == 16) {
          v = s16[x];
        } else {
          // Two 12-bit pixels share three bytes, high bits first: the bytes AB CD EF hold 0xABC
          // and 0xDEF.
          const uint8_t* p = row + (x / 2) * 3;
          v = x % 2 == 0 ? uint32_t(p[0]) << 4 | p[1] >> 4 : uint32_t(p[1] & 15) << 8 | p[2];
        }
        // The sign is flipped while the sample is still in its stored position, and only then is
        // it shifted down.
        v = (v ^ sign) >> shift;
        for (int k = 0; k < n; ++k) out[x * stride + size_t(k)] = v;
      }
      return;
    }
    default: {
      const size_t c = size_t(Channels(b));
      const size_t r = b.Order == QZK_ORDER_RGB ? 0 : 2;  // where red is
      // This maps a logical channel to its place in the pixel. In RGB order it is 0, 1, 2, 3; in
      // any other order red and blue change places, giving 2, 1, 0, 3.
      const size_t at[4] = {r, 1, 2 - r, 3};
      const bool wide = Container(b) == 16;
      const auto* s16 = reinterpret_cast<const uint16_t*>(row);
      for (size_t x = 0; x < w; ++x)
        for (int k = 0; k < n; ++k) {
          const size_t i = x * c + at[sel[k] & 3];
          out[x * stride + size_t(k)] = (wide ? uint32_t(s16[i]) : uint32_t(row[i])) >> shift;
        }
      return;
    }
  }
}

// Scales a value so that full range maps to full range, rounding to nearest by adding half the
// divisor. From 8 to 12 bits, 255 becomes 4095 and 128 becomes (128 * 4095 + 127) / 255 = 2056.
// The product is taken in 64 bits, since two 16-bit factors and the rounding term could pass 32.
uint32_t Rescale(uint32_t v, int from, int to) {
  if (from == to) return v;
  const uint64_t inMax = (uint64_t(1) << from) - 1, outMax = (uint64_t(1) << to) - 1;
  return uint32_t((v * outMax + inMax / 2) / inMax);
}

// Whether the plane can be the image's last channel: every colour of the image has the
// same opacity (a grey image's is the plane's first channel), and the image has no fourth
// channel of its own.
bool SharedOpacity(const BITMAPHANDLE& image, const BITMAPHANDLE& plane) {
  if (plane.Width != image.Width || plane.Height != image.Height || Channels(image) == 4) return false;
  // One value per pixel is enough here: either the image has a single channel to cover, or the
  // plane has a single channel to give.
  if (Channels(image) == 1 || Channels(plane) == 1) return true;
  std::vector<uint32_t> v(size_t(plane.Width) * 3);
  const int sel[3] = {0, 1, 2};
  for (int y = 0; y < plane.Height; ++y) {
    RowValues(plane, y, sel, 3, 3, v.data());
    for (size_t x = 0; x < v.size(); x += 3)
      if (v[x] != v[x + 1] || v[x] != v[x + 2]) return false;
  }
  return true;
}

// The shape is height, width and, for more than one channel, channels; a single channel gives a
// two-dimensional array.
std::vector<py::ssize_t> Shape(const BITMAPHANDLE& b, int channels) {
  std::vector<py::ssize_t> shape{b.Height, b.Width};
  if (channels > 1) shape.push_back(channels);
  return shape;
}

// A new array of the image's channels sel[0..n), and the plane's as one more when given.
py::array Written(const BITMAPHANDLE& image, const BITMAPHANDLE* plane, const int* sel, int n) {
  const int colourBits = Significant(image);
  const int alphaBits = plane ? Significant(*plane) : colourBits;
  // Colour and opacity share one array and so one range; the narrower is scaled up to the wider. A
  // 12-bit image with 8-bit opacity becomes uint16 with both running from 0 to 4095, not to 65535.
  const int bits = alphaBits > colourBits ? alphaBits : colourBits;
  const int channels = n + (plane ? 1 : 0);
  const bool wide = bits > 8;
  py::array out = wide ? py::array(py::dtype::of<uint16_t>(), Shape(image, channels))
                       : py::array(py::dtype::of<uint8_t>(), Shape(image, channels));
  auto* base = static_cast<uint8_t*>(out.mutable_data());
  {
    // The pixel loop touches only raw memory, so it runs without the GIL; the array was created
    // and its pointer taken before the release.
    py::gil_scoped_release release;
    const size_t w = size_t(image.Width), depth = size_t(channels);
    std::vector<uint32_t> values(w * depth);
    const int zero = 0;
    for (int y = 0; y < image.Height; ++y) {
      RowValues(image, y, sel, n, depth, values.data());
      // With a stride of depth and a start at n, the plane's first channel falls into the last
      // place of each pixel, which the image's values left free.
      if (plane) RowValues(*plane, y, &zero, 1, depth, values.data() + n);
      for (size_t i = 0; i < values.size(); i += depth) {
        for (size_t k = 0; k < size_t(n); ++k) values[i + k] = Rescale(values[i + k], colourBits, bits);
        if (plane) values[i + depth - 1] = Rescale(values[i + depth - 1], alphaBits, bits);
      }
      // This offset counts samples, not bytes, so it is added after the pointer has its final
      // type.
      const size_t at = size_t(y) * w * depth;
      if (wide) {
        auto* o = reinterpret_cast<uint16_t*>(base) + at;
        for (size_t i = 0; i < values.size(); ++i) o[i] = uint16_t(values[i]);
      } else {
        uint8_t* o = base + at;
        for (size_t i = 0; i < values.size(); ++i) o[i] = uint8_t(values[i]);
      }
    }
  }
  return out;
}

// Packs the image's channels sel[0..n) in place, rows contiguous, samples at their
// significant bits. Every pixel's samples land at or before where the pixel stood, so the
// pixel is read whole before it is written.
template <typename T>
void PackInPlace(BITMAPHANDLE& b, const int* sel, int n) {
  const size_t w = size_t(b.Width), c = size_t(Channels(b));
  const int shift = Shift(b);
  const uint32_t sign = SignBit(b);
  // True when the samples already have their final form, so that at most the row padding has to
  // go.
  const bool same = size_t(n) == c && shift == 0 && sign == 0 && [&] {
    for (int k = 0; k < n; ++k)
      if (sel[k] != k) return false;
    return true;
  }();
  const size_t rowBytes = w * size_t(n) * sizeof(T);
  if (same) {
    if (size_t(b.BytesPerLine) == rowBytes) return;
    // Row 0 is already in place. Rows go top to bottom, since each moves towards the start: with
    // 15 bytes of pixels in a 16-byte line, row 1 moves from 16 to 15 and row 2 from 32 to 30.
    // Source and target overlap, hence memmove.
    for (int y = 1; y < b.Height; ++y)
      std::memmove(b.pData + size_t(y) * rowBytes, b.pData + size_t(y) * size_t(b.BytesPerLine), rowBytes);
    return;
  }
  for (int y = 0; y < b.Height; ++y) {
    const T* in = reinterpret_cast<const T*>(b.pData + size_t(y) * size_t(b.BytesPerLine));
    T* out = reinterpret_cast<T*>(b.pData + size_t(y) * rowBytes);
    for (size_t x = 0; x < w; ++x) {
      T pixel[4];
      // The copy is needed because the output may overlap the same pixel; writing straight from
      // the row could overwrite a channel that is still to be read.
      for (size_t k = 0; k < c; ++k) pixel[k] = in[x * c + k];
      for (int k = 0; k < n; ++k) out[x * size_t(n) + size_t(k)] = T((uint32_t(pixel[sel[k]]) ^ sign) >> shift);
    }
  }
}

// An array over the bitmap's own pixels, which it then owns.
py::array Over(BITMAPHANDLE& slot, const int* sel, int n) {
  auto owned = std::make_unique<BITMAPHANDLE>(slot);
  // Clearing the slot hands the pixels over: the composite's destructor sees no allocated flag and
  // leaves them alone. Otherwise they would be freed both there and by the capsule below.
  std::memset(&slot, 0, sizeof slot);
  BITMAPHANDLE& b = *owned;
  const bool wide = Container(b) == 16;
  {
    py::gil_scoped_release release;
    if (wide)
      PackInPlace<uint16_t>(b, sel, n);
    else
      PackInPlace<uint8_t>(b, sel, n);
  }
  // The capsule becomes the array's base object, so the pixels live until the last array or view
  // that refers to them is gone, well after the handle and the composite.
  py::capsule keeper(owned.get(), [](void* p) {
    auto* bitmap = static_cast<BITMAPHANDLE*>(p);
    QzK_BitmapFree(bitmap);
    delete bitmap;
  });
  // From here the capsule's destructor deletes the record, so the unique_ptr must give it up.
  BITMAPHANDLE* raw = owned.release();
  return wide ? py::array(py::dtype::of<uint16_t>(), Shape(*raw, n), {}, raw->pData, keeper)
              : py::array(py::dtype::of<uint8_t>(), Shape(*raw, n), {}, raw->pData, keeper);
}

}  // namespace

py::array LayerArray(QZ_JP2_JPXLAYER& layer, Plane plane, ePair pair, const char* what) {
  BITMAPHANDLE* b = plane == Plane::kOpacity         ? &layer.Opacity
                    : plane == Plane::kPremultiplied ? &layer.PremultipliedOpacity
                                                     : &layer.Image;
  if (!(b->Flags & QZK_BMF_ALLOCATED))
    Fail(QZ_ERR_NO_IMAGE, std::string(what) + (plane == Plane::kOpacity ? " has no opacity plane"
                                               : plane == Plane::kPremultiplied
                                                   ? " has no premultiplied opacity plane"
                                                   : " could not be built"));
  // This has to come before any pixel is touched, as the helpers below do not check the bitmap
  // themselves.
  if (!Valid(*b)) Fail(QZ_ERR_BAD_BITS_PER_PIXEL, std::string(what) + ": a bitmap of a form NumPy is not given");
  const BITMAPHANDLE* alpha = nullptr;
  // Only the image itself gains an opacity channel; a plane asked for by name comes back alone.
  // The opacity bitmap is only read here and stays with the composite, which frees it.
  if (plane == Plane::kImage && Valid(layer.Opacity)) {
    bool shared;
    {
      py::gil_scoped_release release;
      shared = SharedOpacity(*b, layer.Opacity);
    }
    if (shared) alpha = &layer.Opacity;
  }
  static const int kAll[4] = {0, 1, 2, 3};
  static const int kGreyAlpha[2] = {0, 3};
  const int channels = Channels(*b);
  // The pair matters only for a four-channel bitmap. A grey image has its one channel and ignores
  // it.
  const bool two = pair != ePair::kNone && channels == 4;
  const int* sel = two && pair == ePair::kGreyAlpha ? kGreyAlpha : kAll;
  const int n = two ? 2 : channels;
  // In place works only where the result needs no more room than the bitmap. A 12-bit grey pair
  // takes 3 bytes packed but 4 as uint16, so it goes to Written, as do images that gain an opacity
  // channel.
  const bool inPlace = !alpha && !IsPalette(*b) && b->BitsPerPixel >= 8 && b->BitsPerPixel != 12;
  return inPlace ? Over(*b, sel, n) : Written(*b, alpha, sel, n);
}

namespace {

Plane PlaneNamed(const std::string& name) {
  if (name == "image") return Plane::kImage;
  if (name == "opacity") return Plane::kOpacity;
  if (name == "premultiplied") return Plane::kPremultiplied;
  throw py::value_error("plane is 'image', 'opacity' or 'premultiplied', not '" + name + "'");
}

// The decode request of a read.
struct Request {
  LOADFILEOPTION load{};
  std::vector<uint32_t> components;

  Request(uint32_t reduce, const py::object& region, const py::object& components_, int threads) {
    if (threads < 0) throw py::value_error("threads is 0 (every core) or more");
    load.uStructSize = sizeof load;
    load.Threads = threads;
    load.Reduce = reduce;
    if (!region.is_none()) {
      // The cast to unsigned numbers makes pybind11 refuse negative entries, so only the count is
      // left to check.
      auto r = region.cast<std::vector<uint32_t>>();  // x, y, width, height
      if (r.size() != 4) throw py::value_error("region needs four numbers");
      load.Flags |= QZK_LOADOPT_REGION;
      load.RegionX = r[0];
      load.RegionY = r[1];
      load.RegionWidth = r[2];
      load.RegionHeight = r[3];
    }
    if (!components_.is_none()) {
      components = components_.cast<std::vector<uint32_t>>();
      load.ComponentCount = uint32_t(components.size());
      load.pComponents = components.data();
    }
  }
};

// Frames of the file, each a layer record in `composite`.
void ReadFrames(const Source& src, HJP2FILEFORMAT h, Composite& composite,
                std::vector<unsigned>& frames, Request& rq) {
  int status;
  {
    py::gil_scoped_release release;
    status = src.memory()
                 ? Qz_Jp2ReadFramesMemory(h, src.data(), src.size(), composite.get(), frames.data(),
                                          unsigned(frames.size()), 0, QZK_ORDER_RGB, &rq.load,
                                          nullptr, nullptr, nullptr)
                 : Qz_Jp2ReadFrames(h, src.path(), composite.get(), frames.data(),
                                    unsigned(frames.size()), 0, QZK_ORDER_RGB, &rq.load, nullptr,
                                    nullptr, nullptr);
  }
  // The status is checked once the GIL is held again. When it throws, the caller's Composite frees
  // whatever the read had already filled in.
  Check(status, ("reading " + src.name()).c_str());
}

ePair PairOf(int mode) {
  // Mode 1 picks channels 0 and 3, mode 2 picks channels 0 and 1, and any other number leaves all
  // channels.
  return mode == 1 ? ePair::kGreyAlpha : mode == 2 ? ePair::kFirstTwo : ePair::kNone;
}

std::string LayerName(unsigned i) { return "layer " + std::to_string(i); }

py::array Read(const py::object& source, unsigned layer, uint32_t reduce, const py::object& region,
               const py::object& components, const std::string& plane, int threads, int two) {
  // The name is checked first, so a misspelt plane fails before anything is read or decoded.
  const Plane which = PlaneNamed(plane);
  Source src(source);
  Request rq(reduce, region, components, threads);
  Handle h;
  // The composite frees its records through the handle, so it is declared after it and destroyed
  // before it.
  Composite composite(h);
  std::vector<unsigned> frames{layer};
  ReadFrames(src, h, composite, frames, rq);
  if ((*composite).uLayerCount < 1) Fail(QZ_ERR_NO_IMAGE, "reading " + src.name() + ": no layer");
  // The one frame asked for is record 0 of the composite, whatever its number in the file; the
  // layer number serves only the message.
  return LayerArray((*composite).pLayers[0], which, PairOf(two), LayerName(layer).c_str());
}

// Every layer asked for, or all of them; a layer that could not be built is None.
py::list ReadLayers(const py::object& source, const py::object& which, const py::object& twos,
                    int threads) {
  Source src(source);
  Request rq(0, py::none(), py::none(), threads);
  Handle h;
  Composite composite(h);
  std::vector<unsigned> frames;
  if (which.is_none()) {
    int status;
    {
      py::gil_scoped_release release;
      status = src.memory()
                   ? Qz_Jp2ReadCompositeMemory(h, src.data(), src.size(), composite.get(), 0,
                                               QZK_ORDER_RGB, &rq.load, nullptr, nullptr, nullptr)
                   : Qz_Jp2ReadComposite(h, src.path(), composite.get(), 0, QZK_ORDER_RGB, &rq.load,
                                         nullptr, nullptr, nullptr);
    }
    Check(status, ("reading " + src.name()).c_str());
    // Filling in 0, 1, 2 and so on makes frames[i] the file's layer number in both branches, which
    // the loop below depends on.
    for (unsigned i = 0; i < (*composite).uLayerCount; ++i) frames.push_back(i);
  } else {
    frames = which.cast<std::vector<unsigned>>();
    ReadFrames(src, h, composite, frames, rq);
  }
  const auto two = twos.cast<std::vector<int>>();
  py::list out;
  // Bounding by both counts keeps the two indexes valid if the library returns a different number
  // of records than was asked for.
  for (unsigned i = 0; i < (*composite).uLayerCount && i < frames.size(); ++i) {
    QZ_JP2_JPXLAYER& layer = (*composite).pLayers[i];
    if (!(layer.Image.Flags & QZK_BMF_ALLOCATED))
      out.append(py::none());
    else
      out.append(LayerArray(layer, Plane::kImage, PairOf(frames[i] < two.size() ? two[frames[i]] : 0),
                            LayerName(frames[i]).c_str()));
  }
  return out;
}

// The file information and what each codestream offers, as plain values.
py::dict Describe(const py::object& source) {
  Source src(source);
  Handle h;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  int status;
  {
    py::gil_scoped_release release;
    status = src.memory() ? Qz_Jp2GetFileInfoMemory(h, src.data(), src.size(), &info)
                          : Qz_Jp2GetFileInfo(h, src.path(), &info);
  }
  if (status != QZ_SUCCESS) {
    Qz_Jp2FreeFileInfo(h, &info);
    Fail(status, "reading the file information of " + src.name());
  }
  py::dict d;
  d["format"] = info.uFormat;
  py::list frames;
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    py::list cs;
    for (uint32_t k = 0; k < f.uCodestreamCount; ++k) cs.append(f.pCodestreams[k]);
    py::dict fd;
    fd["width"] = f.uWidth;
    fd["height"] = f.uHeight;
    fd["bits_per_pixel"] = f.uBitsPerPixel;
    fd["codestreams"] = cs;
    frames.append(fd);
  }
  d["frames"] = frames;
  py::list codestreams;
  // The count is copied out because the record is freed on the next line, before the codestreams
  // are queried one by one.
  const uint32_t count = info.uFormat ? info.Codestreams.uCount : 0;
  Qz_Jp2FreeFileInfo(h, &info);
  for (uint32_t i = 0; i < count; ++i) {
    QZ_JP2_CODESTREAMINFO c{};
    c.uStructSize = sizeof c;
    {
      py::gil_scoped_release release;
      status = src.memory() ? Qz_Jp2GetCodestreamInfoMemory(h, src.data(), src.size(), i, &c)
                            : Qz_Jp2GetCodestreamInfo(h, src.path(), i, &c);
    }
    if (status != QZ_SUCCESS) {
      Qz_Jp2FreeCodestreamInfo(h, &c);
      // A codestream that cannot be described still takes its place as None, so that positions in
      // the list stay equal to codestream numbers.
      codestreams.append(py::none());
      continue;
    }
    py::dict cd;
    cd["width"] = c.uWidth;
    cd["height"] = c.uHeight;
    cd["components"] = c.uComponentCount;
    cd["levels"] = c.uLevels;
    cd["layers"] = c.uLayers;
    cd["tile_width"] = c.uTileWidth;
    cd["tile_height"] = c.uTileHeight;
    codestreams.append(cd);
    Qz_Jp2FreeCodestreamInfo(h, &c);
  }
  d["codestreams"] = codestreams;
  return d;
}

}  // namespace

void DefineRead(py::module_& m) {
  // No argument here has a default, so the Python caller passes every one. In read, two_channels
  // is a single mode; in read_layers it is a list of modes by layer number.
  m.def("describe", &Describe, py::arg("source"));
  m.def("read", &Read, py::arg("source"), py::arg("layer"), py::arg("reduce"), py::arg("region"),
        py::arg("components"), py::arg("plane"), py::arg("threads"), py::arg("two_channels"));
  m.def("read_layers", &ReadLayers, py::arg("source"), py::arg("frames"), py::arg("two_channels"),
        py::arg("threads"));
}

}  // namespace qzpy
