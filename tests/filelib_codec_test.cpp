// The codestream file library: encode/decode round trips, component placement, damaged input,
// the kernel's file I/O redirection, settings, comments and dimensions.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

namespace {

using qzt::Bytes;

// A bitmap that frees itself.
struct Bmp {
  // Zero-initialised so that Flags carries no QZK_BMF_ALLOCATED until a library call sets it. A
  // load that fails, or one that only delivers rows, then leaves the destructor nothing to free.
  BITMAPHANDLE b{};
  Bmp() = default;
  // A copy would hold the same pData and the same allocated flag, so both destructors would free
  // one buffer.
  Bmp(const Bmp&) = delete;
  ~Bmp() {
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
  }
  // Both factors are widened before the multiplication, so a large bitmap's offset cannot overflow
  // int. The step is BytesPerLine, which can exceed the bytes the pixels use.
  uint8_t* row(int y) { return b.pData + size_t(y) * size_t(b.BytesPerLine); }
};

// Noise that depends on nothing but position and component, so a test can compute an expected
// sample again instead of storing it. The c + 1 keeps component 0 from dropping out: without it,
// Hash(0, 0, 0) would be 0 through every step. The multiplications wrap, which is well defined for
// unsigned values.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t h = x * 73856093u ^ y * 19349663u ^ (c + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

// 12-bit grey rows: two pixels in three bytes, most significant bits first.
uint32_t Get12(const uint8_t* row, int x) {
  // Each pair of pixels starts at a multiple of three bytes. With bytes AB CD EF, even x gives
  // 0xAB0 | 0xC = 0xABC and odd x gives 0xD00 | 0xEF = 0xDEF.
  const uint8_t* b = row + (x / 2) * 3;
  return (x & 1) ? (uint32_t(b[1] & 15) << 8) | b[2] : (uint32_t(b[0]) << 4) | (b[1] >> 4);
}
// Writes one 12-bit pixel in the layout Get12 reads. The value must be below 4096: for an odd x,
// higher bits would spill into the half byte that belongs to the pixel on the left.
void Put12(uint8_t* row, int x, uint32_t v) {
  uint8_t* b = row + (x / 2) * 3;
  if (x & 1) {
    // The middle byte is shared by both pixels of the pair, so the neighbour's four bits are
    // masked out and kept. This lets the pixels be written in any order.
    b[1] = uint8_t((b[1] & 0xF0) | (v >> 8));
    b[2] = uint8_t(v);
  } else {
    b[0] = uint8_t(v >> 4);
    b[1] = uint8_t((b[1] & 0x0F) | ((v & 15) << 4));
  }
}

// Fills every sample of a bitmap with noise limited to `bits` per sample.
void FillNoise(BITMAPHANDLE& b, int bits) {
  // True for 16, 48 and 64 bits per pixel, whose samples are 16-bit words. Twelve bits is not wide
  // here, as its samples are packed and go through Put12.
  const bool wide = b.BitsPerPixel == 16 || b.BitsPerPixel >= 48;
  // Up to 16 bits a pixel is one sample. Above that the depth is divided by the sample size: 24 /
  // 8 = 3, 32 / 8 = 4, 48 / 16 = 3 and 64 / 16 = 4.
  const int samples = b.BitsPerPixel <= 16 ? 1 : b.BitsPerPixel / (wide ? 16 : 8);
  for (int y = 0; y < b.Height; ++y) {
    uint8_t* r = b.pData + size_t(y) * b.BytesPerLine;
    for (int x = 0; x < b.Width; ++x)
      for (int c = 0; c < samples; ++c) {
        // The mask keeps a sample within its depth, for example 0xFFF for 12 bits, which Put12
        // depends on. The shift needs bits below 32.
        uint32_t v = Hash(x, y, c) & ((1u << bits) - 1);
        if (b.BitsPerPixel == 12)
          Put12(r, x, v);
        else if (wide)
          reinterpret_cast<uint16_t*>(r)[x * samples + c] = uint16_t(v);
        else
          r[x * samples + c] = uint8_t(v);
      }
  }
}

// Encodes to memory and trims the result to the bytes written. The default quality of 0 is the
// lossless one that the exact comparisons rely on. A failure is recorded here but does not stop
// the calling test, which gets an empty vector.
Bytes Encode(BITMAPHANDLE& b, int quality = 0, uint32_t flags = QZF_SAVE_PLAIN, SAVEFILEOPTION* opts = nullptr) {
  // Noise hardly compresses, so the buffer takes twice the pixel bytes, plus 64 KiB so that
  // headers fit even for a tiny bitmap.
  Bytes out(size_t(b.BytesPerLine) * b.Height * 2 + 65536);
  uint64_t written = 0;
  int st = QzF_SaveMemory(out.data(), out.size(), &written, &b, QZF_FORMAT_J2K, 0, quality, flags, nullptr,
                          nullptr, nullptr, opts);
  EXPECT_EQ(st, 1);
  out.resize(st == 1 ? size_t(written) : 0);
  return out;
}

// Decodes into a bitmap the library allocates, so callers pass a Bmp that holds nothing yet. With
// bpp 0 and the default order, the form of the result follows from the codestream. The calling
// thread's QzF_SetSettings values apply too, which the settings tests use.
int Decode(const Bytes& cs, Bmp& out, int32_t bpp = 0, int32_t order = QZK_ORDER_BGR_OR_GRAY) {
  return QzF_LoadMemory(cs.data(), &out.b, sizeof(BITMAPHANDLE), bpp, order, QZF_LOAD_ALLOCATE | QZF_LOAD_STORE,
                        nullptr, nullptr, cs.size(), nullptr, nullptr);
}

// An ASSERT in here returns from this helper alone, so the calling test carries on after a
// mismatch. Row padding is left out of the comparison, since the two bitmaps may differ there.
void ExpectSamePixels(const BITMAPHANDLE& a, const BITMAPHANDLE& b) {
  ASSERT_EQ(a.Width, b.Width);
  ASSERT_EQ(a.Height, b.Height);
  ASSERT_EQ(a.BitsPerPixel, b.BitsPerPixel);
  // Rounded up to whole bytes: 37 pixels of 12 bits are 444 bits, so 56 bytes are compared. The
  // last byte has four unused bits, and they must agree as well.
  size_t used = (size_t(a.Width) * a.BitsPerPixel + 7) / 8;
  for (int y = 0; y < a.Height; ++y)
    ASSERT_EQ(0, std::memcmp(a.pData + size_t(y) * a.BytesPerLine, b.pData + size_t(y) * b.BytesPerLine, used))
        << "row " << y;
}

// ---- codestreams made directly with OpenJPEG --------------------------------------

struct Comp {
  // Depth in bits, signedness as 0 or 1, and the horizontal and vertical sample spacing on the
  // image grid. {8, 0, 2, 1} is an unsigned 8-bit component with half the columns and all the
  // rows.
  uint32_t prec, sgnd, dx, dy;
};

// Appends to the vector, which works because the output is produced strictly front to back.
// Returning n tells OpenJPEG that the whole block was taken.
OPJ_SIZE_T VecWrite(void* buf, OPJ_SIZE_T n, void* user) {
  auto* v = static_cast<Bytes*>(user);
  v->insert(v->end(), static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
  return n;
}
// A skip while writing leaves a gap of zero bytes, which keeps later writes at their right
// offsets. It can only move forward.
OPJ_OFF_T VecSkip(OPJ_OFF_T n, void* user) {
  auto* v = static_cast<Bytes*>(user);
  v->resize(v->size() + size_t(n));
  return n;
}
// Seeking is refused, because VecWrite can only append. MakeCodestream checks that the encode
// succeeds without it.
OPJ_BOOL VecSeek(OPJ_OFF_T, void*) { return OPJ_FALSE; }

// Component c's sample at component position (x, y).
using SampleFn = std::function<int32_t(uint32_t c, uint32_t x, uint32_t y)>;

// Encodes with OpenJPEG directly, which allows depths, signs and subsampling that a bitmap cannot
// express. The coding is lossless, so tests can compare decoded pixels with what the value
// function returns. That function is called with component coordinates, not image coordinates.
Bytes MakeCodestream(uint32_t w, uint32_t h, const std::vector<Comp>& comps, const SampleFn& value) {
  std::vector<opj_image_cmptparm_t> parms(comps.size());
  // Clears the fields that the loop below does not set, among them the component origins, which
  // have to be 0 here.
  std::memset(parms.data(), 0, parms.size() * sizeof parms[0]);
  for (size_t c = 0; c < comps.size(); ++c) {
    parms[c].dx = comps[c].dx;
    parms[c].dy = comps[c].dy;
    // Rounded up, so a partly covered last column still has a sample. Width 13 with a step of 2
    // gives (13 + 1) / 2 = 7 samples, and image column 12 uses sample 6.
    parms[c].w = (w + comps[c].dx - 1) / comps[c].dx;
    parms[c].h = (h + comps[c].dy - 1) / comps[c].dy;
    parms[c].prec = comps[c].prec;
    parms[c].sgnd = comps[c].sgnd;
  }
  opj_image_t* img = opj_image_create(uint32_t(comps.size()), parms.data(), OPJ_CLRSPC_UNSPECIFIED);
  // The image's extent on the grid is set separately: opj_image_create sizes the component planes
  // but leaves the image bounds for the caller to fill in.
  img->x1 = w;
  img->y1 = h;
  for (uint32_t c = 0; c < img->numcomps; ++c)
    for (uint32_t y = 0; y < img->comps[c].h; ++y)
      for (uint32_t x = 0; x < img->comps[c].w; ++x) img->comps[c].data[y * img->comps[c].w + x] = value(c, x, y);
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  // One quality layer with rate 0, which OpenJPEG takes as no rate limit, so nothing is discarded
  // and samples survive exactly.
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = 0;
  p.cp_disto_alloc = 1;
  // Two resolutions mean a single wavelet split, which suits the small images made here, down to 3
  // by 2.
  p.numresolution = 2;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  Bytes out;
  opj_stream_t* s = opj_stream_create(1 << 16, OPJ_FALSE);
  // No free function is given, because the vector belongs to this function and must outlive the
  // stream.
  opj_stream_set_user_data(s, &out, nullptr);
  opj_stream_set_write_function(s, VecWrite);
  opj_stream_set_skip_function(s, VecSkip);
  opj_stream_set_seek_function(s, VecSeek);
  // The chain stops at the first step that fails. The result is only noted here, so the stream,
  // codec and image are released in either case before it is checked.
  bool ok = opj_setup_encoder(codec, &p, img) && opj_start_compress(codec, img, s) && opj_encode(codec, s) &&
            opj_end_compress(codec, s);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(img);
  EXPECT_TRUE(ok);
  return out;
}

// ---- lossless round trips ------------------------------------------------------------

struct Form {
  const char* name;
  int32_t bpp;
  int32_t order;
  int bits;        // significant bits per sample
  uint32_t flags;  // bitmap flags
};

// Takes each bitmap form through encode, decode and file information, with nothing but the Form to
// tell the cases apart.
class RoundTrip : public ::testing::TestWithParam<Form> {};

TEST_P(RoundTrip, LosslessIsExact) {
  const Form f = GetParam();
  Bmp src;
  // The odd width of 37 leaves rows that do not end on a convenient boundary. At 12 bits a row
  // even ends in the middle of a byte.
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 37, 19, f.bpp, f.order,
                                  nullptr, 1, nullptr, 0));
  // The sign flag has to be in place before the encode. It changes how the bits are read and not
  // the bits themselves, so FillNoise needs no signed variant.
  src.b.Flags |= f.flags;
  FillNoise(src.b, f.bits);
  Bytes cs = Encode(src.b);
  ASSERT_FALSE(cs.empty());
  // FF 4F is the marker that starts a JPEG 2000 codestream. Finding it first shows that the output
  // is bare and not wrapped in a JP2 file.
  EXPECT_EQ(0xFF, cs[0]);
  EXPECT_EQ(0x4F, cs[1]);

  Bmp out;
  ASSERT_EQ(1, Decode(cs, out));
  EXPECT_EQ(f.order, out.b.Order);
  // Only the sign bit is compared, since the decoded bitmap has flags of its own, such as the one
  // for its allocation.
  EXPECT_EQ(f.flags & QZK_BMF_SIGNED, out.b.Flags & QZK_BMF_SIGNED);
  ExpectSamePixels(src.b, out.b);

  // The information call must foretell what a decode yields, down to the row size, so that a
  // caller can size a buffer from it.
  FILEINFO info{};
  ASSERT_EQ(1, QzF_FileInfoMemory(cs.data(), cs.size(), &info, sizeof info, 0));
  EXPECT_EQ(QZF_FORMAT_J2K, info.Format);
  EXPECT_EQ(37, info.Width);
  EXPECT_EQ(19, info.Height);
  EXPECT_EQ(f.bpp, info.BitsPerPixel);
  EXPECT_EQ(out.b.BytesPerLine, info.BytesPerLine);
}

// The name field becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, RoundTrip,
                         ::testing::Values(Form{"grey8", 8, QZK_ORDER_GRAY, 8, 0},
                                           Form{"grey8signed", 8, QZK_ORDER_GRAY, 8, QZK_BMF_SIGNED},
                                           Form{"grey12", 12, QZK_ORDER_GRAY, 12, 0},
                                           Form{"grey12signed", 12, QZK_ORDER_GRAY, 12, QZK_BMF_SIGNED},
                                           Form{"grey16", 16, QZK_ORDER_GRAY, 16, 0},
                                           Form{"bgr24", 24, QZK_ORDER_BGR, 8, 0},
                                           Form{"bgra32", 32, QZK_ORDER_BGR, 8, 0},
                                           Form{"bgr48", 48, QZK_ORDER_BGR, 16, 0},
                                           Form{"bgra64", 64, QZK_ORDER_BGR, 16, 0}),
                         [](const ::testing::TestParamInfo<Form>& i) { return std::string(i.param.name); });

TEST(FileLibEncode, PaletteBitmapCodesIndicesOrColours) {
  Bmp src;
  RGBQUAD pal[256];
  // The three colours run differently, so a swapped channel shows. Index 40 has blue 40, green 255
  // - 40 = 215 and red 280 - 256 = 24.
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 9, 5, 8, QZK_ORDER_BGR, pal, 1,
                                  nullptr, 0));
  FillNoise(src.b, 8);

  // Without expansion the indices are the one component.
  Bmp idx;
  ASSERT_EQ(1, Decode(Encode(src.b), idx));
  EXPECT_EQ(8, idx.b.BitsPerPixel);
  // The palette is not carried along, so the indices come back as plain grey samples with the same
  // bytes as the source.
  EXPECT_EQ(QZK_ORDER_GRAY, idx.b.Order);
  ExpectSamePixels(src.b, idx.b);

  // Expanded: three components, the palette colours.
  Bmp rgb;
  ASSERT_EQ(1, Decode(Encode(src.b, 0, QZF_SAVE_PLAIN | QZF_SAVE_EXPAND_PALETTE), rgb));
  ASSERT_EQ(24, rgb.b.BitsPerPixel);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) {
      const RGBQUAD& q = pal[src.row(y)[x]];
      // The default order yields BGR for three components, hence blue first in the comparisons
      // below.
      const uint8_t* p = rgb.row(y) + 3 * x;
      ASSERT_EQ(q.rgbBlue, p[0]);
      ASSERT_EQ(q.rgbGreen, p[1]);
      ASSERT_EQ(q.rgbRed, p[2]);
    }

  // The keep-indices option wins over expansion.
  SAVEFILEOPTION opts;
  // The structure is uninitialised until this call fills it, its size field included. The option
  // is then ORed in so that the other defaults stay.
  ASSERT_EQ(1, QzF_GetDefaultSaveOptions(&opts, sizeof opts));
  opts.Flags |= QZK_SAVEOPT_KEEP_INDICES;
  Bmp kept;
  ASSERT_EQ(1, Decode(Encode(src.b, 0, QZF_SAVE_PLAIN | QZF_SAVE_EXPAND_PALETTE, &opts), kept));
  EXPECT_EQ(8, kept.b.BitsPerPixel);
  ExpectSamePixels(src.b, kept.b);
}

TEST(FileLibEncode, LossyDecodesToSizeWithSmallError) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 128, 96, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 128; ++x) {
      // Smooth ramps that compress well and do not wrap: the largest values are 254, 190 and 127 +
      // 95 = 222. A wrap would add a sharp edge and raise the error.
      uint8_t* p = src.row(y) + 3 * x;
      p[0] = uint8_t(x * 2);
      p[1] = uint8_t(y * 2);
      p[2] = uint8_t((x + y));
    }
  const int q = 20;
  Bytes cs = Encode(src.b, q);
  ASSERT_FALSE(cs.empty());
  const size_t raw = size_t(128) * 96 * 3;
  // The raw size is 36864 bytes and q / 2 is 10, so the codestream must stay under 3686 bytes. An
  // exact 20:1 would be about 1843, which leaves generous slack.
  EXPECT_LT(cs.size(), raw / (q / 2));  // roughly the requested ratio
  Bmp out;
  ASSERT_EQ(1, Decode(cs, out));
  ASSERT_EQ(128, out.b.Width);
  ASSERT_EQ(96, out.b.Height);
  ASSERT_EQ(24, out.b.BitsPerPixel);
  double err = 0;
  for (int y = 0; y < 96; ++y)
    for (int i = 0; i < 128 * 3; ++i) err += std::abs(int(src.row(y)[i]) - int(out.row(y)[i]));
  // The mean difference per sample, in levels out of 255.
  EXPECT_LT(err / double(raw), 3.0);
  EXPECT_GT(err, 0.0);  // it is lossy
}

TEST(FileLibEncode, NoRoomReportsTheSizeNeeded) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 20, 20, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  Bytes full = Encode(src.b);
  ASSERT_GT(full.size(), 100u);

  // The filler makes a partial write visible: a single changed byte would fail the comparison
  // below.
  Bytes small(100, 0xEE);
  uint64_t written = 0;
  EXPECT_EQ(QZF_ERR_NO_ROOM, QzF_SaveMemory(small.data(), small.size(), &written, &src.b, QZF_FORMAT_J2K, 0, 0,
                                            QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr));
  // The failed call still reports the full size, so a caller can allocate that much and try again,
  // as the next step does.
  EXPECT_EQ(full.size(), written);
  EXPECT_EQ(Bytes(100, 0xEE), small);  // nothing written

  Bytes exact(written);
  ASSERT_EQ(1, QzF_SaveMemory(exact.data(), exact.size(), &written, &src.b, QZF_FORMAT_J2K, 0, 0, QZF_SAVE_PLAIN,
                              nullptr, nullptr, nullptr, nullptr));
  // A buffer with no byte to spare is enough, and encoding the same bitmap again gives identical
  // bytes.
  EXPECT_EQ(full, exact);
}

// The stream form hands over, in order, the bytes the memory form writes; an output's
// failure ends the encode with the output's own status.
TEST(FileLibEncode, StreamFormHandsOverTheCodestreamAndAnswersTheOutputsFailure) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 700, 600, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  const Bytes full = Encode(src.b);
  // The noise is 700 * 600 * 3 = 1260000 bytes before coding and barely shrinks. The failure at
  // the second write below needs an encode that makes at least two.
  ASSERT_GT(full.size(), size_t(1) << 20);  // more than one write

  struct Out {
    Bytes bytes;
    uint64_t pos = 0;
    int writes = 0;
    int failAt = 0;  // the write that fails, 0: none
  };
  auto write = [](const uint8_t* b, uint64_t n, void* u) -> int {
    Out& o = *static_cast<Out*>(u);
    // The count is raised before the comparison, so the first write is number 1 and a failAt of 0
    // never matches.
    if (++o.writes == o.failAt) return -77;
    // Grows only when the write ends past the current end, so a write after a seek back replaces
    // bytes in place.
    if (o.bytes.size() < o.pos + n) o.bytes.resize(o.pos + n);
    std::memcpy(o.bytes.data() + o.pos, b, n);
    o.pos += n;
    return 1;
  };
  auto seek = [](uint64_t offset, void* u) -> int {
    static_cast<Out*>(u)->pos = offset;
    return 1;
  };
  // The run without failure comes first and shows that there is more than one write, so failing at
  // write 2 is a case that can occur.
  for (int failAt : {0, 1, 2}) {
    Out o;
    o.failAt = failAt;
    const QZF_OUTPUT output{write, seek, &o};
    uint64_t written = 0;
    const int st = QzF_SaveStream(&output, &written, &src.b, QZF_FORMAT_J2K, 0, 0, QZF_SAVE_PLAIN, nullptr,
                                  nullptr, nullptr, nullptr);
    if (failAt == 0) {
      EXPECT_EQ(1, st);
      EXPECT_GT(o.writes, 1);
      EXPECT_EQ(full.size(), written);
      EXPECT_TRUE(o.bytes == full);
    } else {
      // The callback's own number has to come through unchanged and not be turned into a library
      // status.
      EXPECT_EQ(-77, st) << failAt;
      EXPECT_EQ(failAt, o.writes);  // nothing after the failure
    }
  }
  uint64_t written = 0;
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SaveStream(nullptr, &written, &src.b, QZF_FORMAT_J2K, 0, 0, QZF_SAVE_PLAIN,
                                                 nullptr, nullptr, nullptr, nullptr));
}

TEST(FileLibEncode, RefusesWhatItCannotCode) {
  Bmp one;
  ASSERT_EQ(1, QzK_BitmapAllocate(&one.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 8, 8, 1, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  uint8_t buf[4096];
  uint64_t written = 7;
  EXPECT_EQ(QZF_ERR_UNSUPPORTED, QzF_SaveMemory(buf, sizeof buf, &written, &one.b, QZF_FORMAT_J2K, 0, 0,
                                                QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr));
  // The bitmap is still the 1-bit one, which would be refused by itself. The status here and in
  // the calls below therefore also shows that these arguments are judged before the depth.
  EXPECT_EQ(QZF_ERR_FORMAT, QzF_SaveMemory(buf, sizeof buf, &written, &one.b, 163, 0, 0, QZF_SAVE_PLAIN, nullptr,
                                           nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SaveMemory(buf, sizeof buf, nullptr, &one.b, QZF_FORMAT_J2K, 0, 0,
                                                 QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr));
  SAVEFILEOPTION opts{};
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, QzF_GetDefaultSaveOptions(&opts, sizeof opts - 4));
  ASSERT_EQ(1, QzF_GetDefaultSaveOptions(&opts, sizeof opts));
  EXPECT_EQ(sizeof opts, opts.uStructSize);
  // A size field that does not match is refused even though the rest of the structure holds valid
  // defaults.
  opts.uStructSize = 3;
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, QzF_SaveMemory(buf, sizeof buf, &written, &one.b, QZF_FORMAT_J2K, 0, 0,
                                               QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, &opts));
}

TEST(FileLibEncode, RequestedBitsPerPixelIsCoded) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 7, 3, 32, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  std::vector<uint8_t> buf(65536);
  uint64_t written = 0;
  // The 24 asks for three channels from a 32-bit bitmap, so the fourth byte of each pixel is
  // dropped on the way.
  ASSERT_EQ(1, QzF_SaveMemory(buf.data(), buf.size(), &written, &src.b, QZF_FORMAT_J2K, 24, 0, QZF_SAVE_PLAIN,
                              nullptr, nullptr, nullptr, nullptr));
  Bmp out;
  ASSERT_EQ(1, Decode(Bytes(buf.begin(), buf.begin() + long(written)), out));
  ASSERT_EQ(24, out.b.BitsPerPixel);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) ASSERT_EQ(0, std::memcmp(src.row(y) + 4 * x, out.row(y) + 3 * x, 3));
  EXPECT_EQ(32, src.b.BitsPerPixel);  // the caller's bitmap is left alone
}

TEST(FileLibEncode, SaveCallbackSeesEveryRowAndCanStop) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 6, 11, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  struct Seen {
    std::vector<unsigned> rows;
    // The initial 100 lies past the last of the 11 rows, so the first encode runs to its end.
    unsigned stopAt;
  } seen{{}, 100};
  auto cb = [](BITMAPHANDLE*, unsigned char*, unsigned int row, unsigned int lines, void* u) -> int {
    auto* s = static_cast<Seen*>(u);
    // Packs the row and the line count into one number: row 4 delivered as a single line is 41.
    s->rows.push_back(row * 10 + lines);
    return row == s->stopAt ? -77 : 1;
  };
  std::vector<uint8_t> buf(65536);
  uint64_t written = 0;
  ASSERT_EQ(1, QzF_SaveMemory(buf.data(), buf.size(), &written, &src.b, QZF_FORMAT_J2K, 0, 0, QZF_SAVE_PLAIN, cb,
                              nullptr, &seen, nullptr));
  ASSERT_EQ(11u, seen.rows.size());
  for (unsigned y = 0; y < 11; ++y) EXPECT_EQ(y * 10 + 1, seen.rows[y]);
  seen.rows.clear();
  seen.stopAt = 4;
  EXPECT_EQ(-77, QzF_SaveMemory(buf.data(), buf.size(), &written, &src.b, QZF_FORMAT_J2K, 0, 0, QZF_SAVE_PLAIN, cb,
                                nullptr, &seen, nullptr));
  // Rows 0 to 4 were seen: the row that asks for the stop is counted, and none follows it.
  EXPECT_EQ(5u, seen.rows.size());
}

// ---- component placement -----------------------------------------------------------

TEST(FileLibDecode, SubsampledComponentsAreReplicated) {
  const uint32_t W = 13, H = 7;
  auto value = [](uint32_t c, uint32_t x, uint32_t y) { return int32_t((c * 80 + x * 11 + y * 29) & 0xFF); };
  // Component 0 is full size, component 1 is halved both ways, to 7 by 4 samples, and component 2
  // is halved across only, to 7 by 7. The odd image size makes the last samples cover fewer pixels
  // than the rest.
  Bytes cs = MakeCodestream(W, H, {{8, 0, 1, 1}, {8, 0, 2, 2}, {8, 0, 2, 1}}, value);
  Bmp out;
  ASSERT_EQ(1, Decode(cs, out));
  ASSERT_EQ(24, out.b.BitsPerPixel);
  ASSERT_EQ(int(W), out.b.Width);
  ASSERT_EQ(int(H), out.b.Height);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const uint8_t* p = out.row(int(y)) + 3 * x;
      ASSERT_EQ(value(0, x, y), p[2]) << x << "," << y;
      // Neighbouring pixels share a sample without interpolation: pixel (5, 3) takes sample (2, 1)
      // of component 1.
      ASSERT_EQ(value(1, x / 2, y / 2), p[1]) << x << "," << y;
      ASSERT_EQ(value(2, x / 2, y), p[0]) << x << "," << y;
    }
}

// Channel value of logical channel k at (x, y) of a decoded bitmap.
uint32_t Channel(Bmp& b, int x, int y, int k) {
  // 24 and 48 divide by three and have three channels, while 32 and 64 have four.
  const int ch = b.b.BitsPerPixel <= 16 ? 1 : (b.b.BitsPerPixel % 3 == 0 ? 3 : 4);
  // Logical channels 0, 1 and 2 are stored in reverse, at 2, 1 and 0, and channel 3 stays last.
  // This holds for BGR order, so it must not be used on a bitmap decoded as RGB.
  const int at = ch == 1 ? 0 : (k == 3 ? 3 : 2 - k);
  const bool wide = b.b.BitsPerPixel == 16 || b.b.BitsPerPixel >= 48;
  if (b.b.BitsPerPixel == 12) return Get12(b.row(y), x);
  if (wide) return reinterpret_cast<uint16_t*>(b.row(y))[x * ch + at];
  return b.row(y)[x * ch + at];
}

struct Placement {
  const char* name;
  std::vector<Comp> comps;
  int32_t bpp;
  int32_t order;
  // The lowest and highest significant bit that the decoded bitmap must report. Ten bits at the
  // top of a 12-bit pixel are 2 and 11.
  int32_t lowBit, highBit;
  // Expected channel value from component value v of component c.
  std::function<uint32_t(uint32_t c, int32_t v)> expect;
  // May exceed the number of components. The extra channels are then expected to be zero, as for
  // two components in a 32-bit bitmap.
  int channels;  // logical channels compared
};

class Placements : public ::testing::TestWithParam<Placement> {};

TEST_P(Placements, ComponentsLandInTheirChannels) {
  const Placement& pc = GetParam();
  const uint32_t W = 5, H = 4;
  auto value = [&](uint32_t c, uint32_t x, uint32_t y) {
    const Comp& k = pc.comps[c];
    int64_t range = int64_t(1) << k.prec;
    // The cap keeps the modulus within 32 bits for a deep component. At the depths used here, 20
    // bits at most, it does not take effect.
    int64_t v = int64_t(Hash(x, y, c) % uint32_t(std::min<int64_t>(range, 1 << 30)));
    // Moves the range to be centred on zero: 10 bits go from 0..1023 to -512..511.
    if (k.sgnd) v -= range / 2;
    return int32_t(v);
  };
  Bytes cs = MakeCodestream(W, H, pc.comps, value);
  Bmp out;
  ASSERT_EQ(1, Decode(cs, out));
  // Must hold before pixels are read, because Channel works out the layout from the depth.
  ASSERT_EQ(pc.bpp, out.b.BitsPerPixel);
  EXPECT_EQ(pc.order, out.b.Order);
  EXPECT_EQ(pc.lowBit, out.b.LowBit);
  EXPECT_EQ(pc.highBit, out.b.HighBit);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      for (int k = 0; k < pc.channels; ++k) {
        uint32_t want = k < int(pc.comps.size()) && k < 4 ? pc.expect(k, value(k, x, y)) : 0;
        ASSERT_EQ(want, Channel(out, int(x), int(y), k)) << "channel " << k << " at " << x << "," << y;
      }
}

// Shallow samples are shifted to the top of their channel and the freed low bits stay zero, so
// 4-bit 15 becomes 0xF0. Signed values are masked to their depth first: -1 in 10 bits is 0x3FF and
// becomes 0xFFC. Deeper samples lose low bits, as 20 bits to 16. The 12-bit colour case is shifted
// as well but must report bits 0 to 15.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Placements,
    ::testing::Values(
        Placement{"grey10In12", {{10, 0, 1, 1}}, 12, QZK_ORDER_GRAY, 2, 11,
                  [](uint32_t, int32_t v) { return uint32_t(v) << 2; }, 1},
        Placement{"grey4In8", {{4, 0, 1, 1}}, 8, QZK_ORDER_GRAY, 4, 7,
                  [](uint32_t, int32_t v) { return uint32_t(v) << 4; }, 1},
        Placement{"signed10In12", {{10, 1, 1, 1}}, 12, QZK_ORDER_GRAY, 2, 11,
                  [](uint32_t, int32_t v) { return (uint32_t(v) & 0x3FF) << 2; }, 1},
        Placement{"grey20To16", {{20, 0, 1, 1}}, 16, QZK_ORDER_GRAY, 0, 15,
                  [](uint32_t, int32_t v) { return uint32_t(v) >> 4; }, 1},
        Placement{"twoComponents", {{8, 0, 1, 1}, {8, 0, 1, 1}}, 32, QZK_ORDER_BGR, 0, 7,
                  [](uint32_t, int32_t v) { return uint32_t(v); }, 4},
        Placement{"rgb12In48", {{12, 0, 1, 1}, {12, 0, 1, 1}, {12, 0, 1, 1}}, 48, QZK_ORDER_BGR, 0, 15,
                  [](uint32_t, int32_t v) { return uint32_t(v) << 4; }, 3},
        Placement{"fiveComponentsFirstFour",
                  {{8, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}}, 32, QZK_ORDER_BGR, 0, 7,
                  [](uint32_t, int32_t v) { return uint32_t(v); }, 4}),
    [](const ::testing::TestParamInfo<Placement>& i) { return std::string(i.param.name); });

TEST(FileLibDecode, RgbOrderOnRequest) {
  auto value = [](uint32_t c, uint32_t x, uint32_t) { return int32_t(c * 100 + x); };
  Bytes cs = MakeCodestream(3, 2, {{8, 0, 1, 1}, {8, 0, 1, 1}, {8, 0, 1, 1}}, value);
  Bmp out;
  ASSERT_EQ(1, Decode(cs, out, 0, QZK_ORDER_RGB));
  EXPECT_EQ(QZK_ORDER_RGB, out.b.Order);
  EXPECT_EQ(0, out.row(1)[0]);
  EXPECT_EQ(100, out.row(1)[1]);
  // Byte 8 is the third byte of pixel 2, so it holds component 2 at x = 2, which is 200 + 2. In
  // BGR order, component 0 would be there.
  EXPECT_EQ(202, out.row(1)[8]);
}

// A decoded image may take the pages of the last image of its size freed on this thread as
// they stand: its rows, padding included, are written in full, and a bitmap allocated after
// such an image was freed still reads as zero.
TEST(FileLibDecode, PixelsTakingAFreedImagesPagesAreWrittenInFull) {
  for (int bpp : {24, 32}) {
    SCOPED_TRACE(bpp);
    Bmp src;  // over 1 MiB of pixels, rows of 24 bits padded
    // At 24 bits the pixels take 683 * 3 * 512 = 1049088 bytes, just over 1 MiB. The later
    // allocations use the same dimensions so that they can take over the freed pages.
    ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 683, 512, bpp,
                                    QZK_ORDER_BGR, nullptr, 1, nullptr, 0));
    FillNoise(src.b, 8);
    const Bytes cs = Encode(src.b);
    const size_t used = size_t(src.b.Width) * size_t(bpp / 8);
    // The first round leaves behind pages full of 0xAB when its bitmap is destroyed, and the
    // second decode may be given those pages. The bitmap has to live inside the loop for that.
    for (int round = 0; round < 2; ++round) {
      Bmp got;
      ASSERT_EQ(1, Decode(cs, got));
      ExpectSamePixels(got.b, src.b);
      for (int y = 0; y < got.b.Height; ++y)
        for (size_t i = used; i < size_t(got.b.BytesPerLine); ++i) ASSERT_EQ(0, got.row(y)[i]) << y;
      // Done last in the round, so that the bytes are still there when the destructor frees the
      // image. A sample or padding byte that the next decode skips would then show up as 0xAB.
      std::memset(got.b.pData, 0xAB, size_t(got.b.uDataSize));
    }
    Bmp fresh;
    ASSERT_EQ(1, QzK_BitmapAllocate(&fresh.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 683, 512, bpp,
                                    QZK_ORDER_BGR, nullptr, 1, nullptr, 0));
    const std::vector<uint8_t> zero(size_t(fresh.b.uDataSize), 0);
    EXPECT_EQ(0, std::memcmp(fresh.b.pData, zero.data(), zero.size()));
  }
}

// ---- damaged input -------------------------------------------------------------------

TEST(FileLibDecode, DamagedCodestreamsFailCleanly) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 64, 64, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  const Bytes good = Encode(src.b);
  ASSERT_GT(good.size(), 1000u);

  struct Case {
    const char* name;
    Bytes data;
    // A status of 1 has a special meaning here: success and QZF_ERR_DECODE are both accepted.
    // Other nonzero values must match exactly.
    int expect;  // 0: any negative status
  };
  std::vector<Case> cases;
  cases.push_back({"empty-ish", Bytes(good.begin(), good.begin() + 3), QZF_ERR_FORMAT});
  // These twelve bytes are the signature box of a JP2 file, so a wrapped image is refused where a
  // bare codestream is expected.
  cases.push_back({"not a codestream", qzt::B().u32(0x0000000C).fourcc("jP  ").u32(0x0D0A870A), QZF_ERR_FORMAT});
  // With three components the SIZ segment ends at byte 51, so 30 bytes start like a codestream but
  // stop inside its first header segment.
  cases.push_back({"cut in the header", Bytes(good.begin(), good.begin() + 30), QZF_ERR_DECODE});
  cases.push_back({"cut in the data", Bytes(good.begin(), good.begin() + good.size() / 2), 0});
  Bytes huge = good;  // SIZ width and height made enormous
  // Width is at bytes 8 to 11 and height at 12 to 15, high byte first. Only the upper halves
  // change, so 64 becomes 0x7F7F0040 for both.
  huge[8] = huge[9] = huge[12] = huge[13] = 0x7F;
  cases.push_back({"implausible size", huge, 0});
  Bytes comps = good;  // SIZ component count 0
  comps[40] = comps[41] = 0;
  cases.push_back({"no components", comps, 0});
  Bytes noise = good;
  // Starts a third of the way in, past the main header, so the damage falls in the image data.
  for (size_t i = good.size() / 3; i < good.size() / 3 + 200; ++i) noise[i] = uint8_t(Hash(uint32_t(i), 0, 0));
  cases.push_back({"noise in the data", noise, 1});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QZK_STATS before{}, after{};
    // Taken before the bitmap exists, so the counts afterwards show whatever the call has leaked.
    QzK_GetStats(&before);
    Bmp out;
    int st = Decode(c.data, out);
    // Noise in entropy-coded data may go unnoticed: then it decodes, else it fails cleanly.
    if (c.expect == 1)
      EXPECT_TRUE(st == 1 || st == QZF_ERR_DECODE) << st;
    else if (c.expect)
      EXPECT_EQ(c.expect, st);
    else
      EXPECT_LT(st, 0);
    // A caller may go by the allocated flag alone: it is set exactly when the decode succeeded.
    EXPECT_EQ(st == 1, bool(out.b.Flags & QZK_BMF_ALLOCATED));
    // Freed here and not left to the destructor, which runs only after the second count and would
    // make a good decode look like a leak.
    if (st == 1) QzK_BitmapFree(&out.b);
    QzK_GetStats(&after);
    EXPECT_EQ(before.liveBitmaps, after.liveBitmaps);
    EXPECT_EQ(before.liveBlocks, after.liveBlocks);
  }
}

TEST(FileLibDecode, MissingEndMarkerStillDecodes) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 30, 20, 32, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  const Bytes good = Encode(src.b);
  // The end marker is FF D9, so cutting one byte leaves a lone FF and cutting two removes the
  // marker.
  ASSERT_EQ(0xD9, good.back());
  // Without its end marker, or with only the first byte of it, nothing of the image is lost.
  for (size_t cut : {1u, 2u}) {
    SCOPED_TRACE(cut);
    Bytes shorter(good.begin(), good.end() - long(cut));
    Bmp out;
    ASSERT_EQ(1, Decode(shorter, out));
    ExpectSamePixels(src.b, out.b);
  }
  // A codestream too short for the tiles its header declares is refused before decoding.
  Bytes tiles = good;
  // Bytes 24 to 27 hold the tile width and 28 to 31 its height. Clearing the upper bytes and
  // setting the last ones to 1 makes 30 * 20 = 600 tiles.
  for (int i : {24, 25, 26, 28, 29, 30}) tiles[i] = 0;
  tiles[27] = tiles[31] = 1;  // one-pixel tiles: 600 of them, no room for their headers
  // A tile-part needs at least 14 bytes, 12 for its SOT segment and 2 for the SOD marker. The 600
  // tiles would take 8400 bytes, more than the codestream has.
  ASSERT_LT(good.size(), 600u * 14);
  Bmp out;
  EXPECT_EQ(QZF_ERR_DECODE, Decode(tiles, out));
}

TEST(FileLibDecode, CorpusBareCodestreamsDoNotCrash) {
  const char* files[] = {"malformed/is_codestream.jp2", "malformed/oss-fuzz2785.jp2",
                         "malformed/1802.pdf.SIGSEGV.36e.894.jp2", "malformed/3635.pdf.asan.77.2930.jp2"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    Bytes data;
    ASSERT_TRUE(qzt::ReadFile(qzt::Corpus(f), data)) << "the test data is not at " << qzt::Corpus("");
    Bmp out;
    int st = QzF_LoadFile(qzt::Corpus(f).c_str(), &out.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_BGR_OR_GRAY,
                          QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, nullptr, nullptr);
    FILEINFO info{};
    // Works from the bytes in memory while the load above reads the file, so for the sound
    // codestream the two paths are checked against each other.
    int ist = QzF_FileInfoMemory(data.data(), data.size(), &info, sizeof info, 0);
    if (std::string(f) == "malformed/is_codestream.jp2") {
      // A sound codestream with a misleading name.
      EXPECT_EQ(1, st);
      ASSERT_EQ(1, ist);
      EXPECT_EQ(info.Width, out.b.Width);
      EXPECT_EQ(info.Height, out.b.Height);
      EXPECT_EQ(info.BitsPerPixel, out.b.BitsPerPixel);
    } else {
      // Damaged data may decode or fail, but the result must be one of the two, with the allocated
      // flag in agreement.
      EXPECT_TRUE(st == 1 || st < 0) << st;
      EXPECT_EQ(st == 1, bool(out.b.Flags & QZK_BMF_ALLOCATED));
    }
  }
}

// ---- the kernel's file I/O -------------------------------------------------------------

// A read-only memory file behind the kernel's redirection.
struct MemFile {
  // Borrowed, so the bytes must outlive the redirection. There is one position for the whole
  // object, which suits files opened one after the other but not two open at once.
  const Bytes* data;
  int64_t pos = 0;
  int opens = 0, closes = 0;
  static int Open(const char*, int, int, void* u) {
    static_cast<MemFile*>(u)->opens++;
    // Rewinds, so that a second open of the same object reads from the start again. The name is
    // ignored.
    static_cast<MemFile*>(u)->pos = 0;
    return 42;
  }
  static uint32_t Read(int fd, void* b, uint32_t n, void* u) {
    auto* m = static_cast<MemFile*>(u);
    if (fd != 42) return 0;
    int64_t left = int64_t(m->data->size()) - m->pos;
    // A position past the end makes the remainder negative. It is clamped to 0, which the reader
    // sees as the end of the file.
    uint32_t k = uint32_t(std::max<int64_t>(0, std::min<int64_t>(n, left)));
    std::memcpy(b, m->data->data() + m->pos, k);
    m->pos += k;
    return k;
  }
  static int64_t Seek(int, int64_t off, int origin, void* u) {
    auto* m = static_cast<MemFile*>(u);
    int64_t base = origin == QZK_SEEK_SET ? 0 : origin == QZK_SEEK_CUR ? m->pos : int64_t(m->data->size());
    // A seek to before the start is refused and leaves the position as it was.
    if (base + off < 0) return -1;
    return m->pos = base + off;
  }
  static int Close(int, void* u) {
    static_cast<MemFile*>(u)->closes++;
    return 0;
  }
};

struct Redirected {
  QZK_REDIRECTIO saved{};
  explicit Redirected(MemFile& m) {
    // The old hooks have to be saved before they are replaced. The destructor puts them back even
    // when an ASSERT leaves the test early, so later tests get their own file access again.
    QzK_GetRedirectIO(&saved);
    // The null stands in the place of the write hook, as the memory file can only be read.
    QzK_RedirectIO(MemFile::Open, MemFile::Read, nullptr, MemFile::Seek, MemFile::Close, &m);
  }
  ~Redirected() { QzK_SetRedirectIO(&saved); }
};

TEST(FileLibIo, LoadFileReadsThroughTheRedirection) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 21, 17, 48, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 16);
  const Bytes cs = Encode(src.b);
  Bmp fromMemory;
  ASSERT_EQ(1, Decode(cs, fromMemory));

  MemFile mf{&cs};
  struct Rows {
    int count = 0;
    unsigned firstFlags = 0, lastFlags = 0;
    Bytes bytes;
  } rows;
  auto cb = [](FILEINFO* info, BITMAPHANDLE* bm, unsigned char* row, unsigned int flags, int n, int lines,
               void* u) -> int {
    auto* r = static_cast<Rows*>(u);
    // The row number must equal the calls so far, which proves that rows arrive from the top with
    // no gap and no repeat.
    EXPECT_EQ(r->count, n);
    EXPECT_EQ(1, lines);
    EXPECT_NE(nullptr, info);
    if (n == 0) r->firstFlags = flags;
    // Overwritten on each call, so what remains is the flags of the final row.
    r->lastFlags = flags;
    // Takes the whole row with its padding, so the rows joined together can be compared with the
    // stored pixel buffer as it stands.
    r->bytes.insert(r->bytes.end(), row, row + bm->BytesPerLine);
    r->count++;
    return 1;
  };
  Bmp fromFile;
  FILEINFO info{};
  {
    // Lives only within this block, so the normal file access is back before the results are
    // checked.
    Redirected on(mf);
    ASSERT_EQ(1, QzF_LoadFile("DUMMY", &fromFile.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_BGR_OR_GRAY,
                              QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, cb, &rows, nullptr, nullptr));
    ASSERT_EQ(1, QzF_FileInfo("DUMMY", &info, sizeof info, 0, nullptr));
  }
  EXPECT_EQ(mf.opens, mf.closes);
  // One open for the load and one for the information call.
  EXPECT_EQ(2, mf.opens);
  ExpectSamePixels(fromMemory.b, fromFile.b);
  EXPECT_EQ(Bytes(fromFile.b.pData, fromFile.b.pData + size_t(fromFile.b.BytesPerLine) * fromFile.b.Height),
            rows.bytes);
  EXPECT_EQ(17, rows.count);
  EXPECT_EQ(QZF_ROW_DELIVERY | QZF_ROW_FIRST, rows.firstFlags);
  EXPECT_EQ(QZF_ROW_DELIVERY | QZF_ROW_LAST, rows.lastFlags);
  EXPECT_EQ(21, info.Width);
  EXPECT_EQ(17, info.Height);
  EXPECT_EQ(48, info.BitsPerPixel);
  EXPECT_EQ(QZF_FORMAT_J2K, info.Format);
}

TEST(FileLibIo, CallbackStatusStopsTheLoad) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 4, 9, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  const Bytes cs = Encode(src.b);
  int calls = 0;
  auto cb = [](FILEINFO*, BITMAPHANDLE*, unsigned char*, unsigned int, int n, int, void* u) -> int {
    ++*static_cast<int*>(u);
    // Row numbers start at 0, so the stop comes on the third call, and the count below must be
    // exactly 3.
    return n == 2 ? -55 : 1;
  };
  Bmp out;
  EXPECT_EQ(-55, QzF_LoadMemory(cs.data(), &out.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_BGR_OR_GRAY,
                                QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, cb, &calls, cs.size(), nullptr, nullptr));
  EXPECT_EQ(3, calls);
  // The load had been asked to allocate and store. After the stop, the caller must not be left
  // with a half-filled bitmap.
  EXPECT_FALSE(out.b.Flags & QZK_BMF_ALLOCATED);
  // Rows only: nothing is allocated for the caller.
  calls = 0;
  Bmp none;
  // With neither the allocate nor the store flag the callback is the only output, and it still
  // gets all 9 rows.
  EXPECT_EQ(1, QzF_LoadMemory(cs.data(), &none.b, sizeof(BITMAPHANDLE), 0, QZK_ORDER_BGR_OR_GRAY, 0,
                              [](FILEINFO*, BITMAPHANDLE*, unsigned char*, unsigned int, int, int, void* u) -> int {
                                ++*static_cast<int*>(u);
                                return 1;
                              },
                              &calls, cs.size(), nullptr, nullptr));
  EXPECT_EQ(9, calls);
  EXPECT_FALSE(none.b.Flags & QZK_BMF_ALLOCATED);
}

TEST(FileLibIo, MissingFileAndBadArguments) {
  Bmp out;
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, QzF_LoadFile("/nonexistent/dir/x.j2k", &out.b, sizeof(BITMAPHANDLE), 0, 4, 3,
                                             nullptr, nullptr, nullptr, nullptr));
  // The size is judged before the file is touched: otherwise the answer would be a failure to
  // open.
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, QzF_LoadFile("x", &out.b, 12, 0, 4, 3, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_LoadFile("x", nullptr, sizeof(BITMAPHANDLE), 0, 4, 3, nullptr, nullptr,
                                               nullptr, nullptr));
  FILEINFO info{};
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_FileInfoMemory(nullptr, 10, &info, sizeof info, 0));
}

// ---- settings, comments, dimensions --------------------------------------------------

TEST(FileLibSettings, ReduceAndLayersPerThread) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 40, 30, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  const Bytes cs = Encode(src.b);
  // Reducing by one level halves both sides, so 40 by 30 decodes to 20 by 15.
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 1, 0));
  int32_t r = -1, l = -1;
  ASSERT_EQ(1, QzF_GetSettings(QZF_FORMAT_J2K, &r, &l));
  EXPECT_EQ(1, r);
  EXPECT_EQ(0, l);
  Bmp half;
  int st = Decode(cs, half);
  // The setting is put back before the status is checked. A failed ASSERT would otherwise leave
  // this thread reducing images in later tests.
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 0));
  ASSERT_EQ(1, st);
  EXPECT_EQ(20, half.b.Width);
  EXPECT_EQ(15, half.b.Height);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SetSettings(163, 0, 0));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SetSettings(QZF_FORMAT_J2K, -1, 0));

  // Another thread keeps its own settings.
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 2, 0));
  int32_t otherWidth = 0;
  std::thread t([&] {
    Bmp full;
    // The width stays 0 if the decode fails, so the comparison below catches that too. Were the
    // reduction by 2 shared between threads, the width would be 10.
    if (Decode(cs, full) == 1) otherWidth = full.b.Width;
  });
  // Joining first makes it valid to read the width that the other thread wrote.
  t.join();
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 0));
  EXPECT_EQ(40, otherWidth);
}

TEST(FileLibSettings, LayersLimitTheQualityDecoded) {
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 64, 64, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  FillNoise(src.b, 8);
  SAVEFILEOPTION opts;
  ASSERT_EQ(1, QzF_GetDefaultSaveOptions(&opts, sizeof opts));
  // Makes three quality layers, of which the last completes the lossless image.
  opts.Passes = 3;
  const Bytes cs = Encode(src.b, 0, QZF_SAVE_PLAIN, &opts);
  Bmp all;
  ASSERT_EQ(1, Decode(cs, all));
  ExpectSamePixels(src.b, all.b);  // the last layer is lossless
  // The last argument limits decoding to one layer, with no reduction, so the size must stay at
  // 64.
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 1));
  Bmp first;
  int st = Decode(cs, first);
  ASSERT_EQ(1, QzF_SetSettings(QZF_FORMAT_J2K, 0, 0));
  ASSERT_EQ(1, st);
  ASSERT_EQ(64, first.b.Width);
  long diff = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) diff += std::abs(int(src.row(y)[x]) - int(first.row(y)[x]));
  EXPECT_GT(diff, 0);  // one layer of three is not the whole image
}

TEST(FileLibInfo, CommentsAndDimensions) {
  // A main header with two comments, built by hand around an encoded image's SIZ.
  Bmp src;
  ASSERT_EQ(1, QzK_BitmapAllocate(&src.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 33, 22, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  const Bytes cs = Encode(src.b);
  // The length field at bytes 4 and 5 counts itself but not its marker, so the segment ends at 4
  // plus that length. With three components it is 47, and the end is 51.
  const size_t sizEnd = 4 + ((size_t(cs[4]) << 8) | cs[5]);
  Bytes withComments(cs.begin(), cs.begin() + long(sizEnd));
  const std::string first = "first note", second = "second";
  qzt::B com;
  // FF64 is the comment marker and the 1 after the length marks the content as text. The length
  // covers itself, that 1 and the text: 4 + 10 = 14 for the first note.
  com.u16(0xFF64).u16(uint32_t(4 + first.size())).u16(1).str(first);
  com.u16(0xFF64).u16(uint32_t(4 + second.size())).u16(1).str(second);
  withComments.insert(withComments.end(), com.bytes().begin(), com.bytes().end());
  // The comments go straight after SIZ, which must come first in the header. They therefore
  // precede the encoder's own comment and get the indices 0 and 1.
  withComments.insert(withComments.end(), cs.begin() + long(sizEnd), cs.end());

  MemFile mf{&withComments};
  Redirected on(mf);
  // With no buffer the call returns just the length, so a caller can ask for the size first.
  EXPECT_EQ(int(first.size()), QzF_ReadComment("DUMMY", 0, nullptr, 0, nullptr));
  unsigned char buf[64] = {};
  EXPECT_EQ(int(second.size()), QzF_ReadComment("DUMMY", 1, buf, sizeof buf, nullptr));
  // The string is built from the known length and does not count on a terminating zero.
  EXPECT_EQ(second, std::string(reinterpret_cast<char*>(buf), second.size()));
  EXPECT_EQ(QZF_ERR_NO_ROOM, QzF_ReadComment("DUMMY", 0, buf, 3, nullptr));
  // OpenJPEG adds a comment of its own after ours; past every comment there is none.
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_ReadComment("DUMMY", 9, nullptr, 0, nullptr));

  std::vector<std::pair<int32_t, int32_t>> dims;
  auto cb = [](int32_t d, int32_t v, void* u) -> int {
    static_cast<std::vector<std::pair<int32_t, int32_t>>*>(u)->push_back({d, v});
    return 1;
  };
  ASSERT_EQ(1, QzF_EnumDimensions("DUMMY", cb, &dims, 0));
  // The first three pairs are the width, the height and the three components of the 24-bit source.
  // Comparing whole vectors checks the order and the number of calls as well.
  std::vector<std::pair<int32_t, int32_t>> want = {{0, 33}, {1, 22}, {2, 3}, {3, 5}};
  EXPECT_EQ(want, dims);
  // Each call above must close what it opened, including those that end in an error.
  EXPECT_EQ(mf.opens, mf.closes);
}

}  // namespace
