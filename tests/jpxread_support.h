// Fixtures and oracles for the JPX reading tests: codestreams of chosen components coded
// and decoded by OpenJPEG on their own (J2K), OpenJPEG's JP2 decoding of a whole file,
// JPX box builders, and sample access to our bitmaps.
#ifndef QZJP2_TESTS_JPXREAD_SUPPORT_H
#define QZJP2_TESTS_JPXREAD_SUPPORT_H

#include <gtest/gtest.h>
#include <openjpeg.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "jp2read_support.h"
#include "qzjp2/qzjp2.h"
#include "support.h"

extern char** environ;

namespace jpxr {

using jp2t::Bmp;
using jp2t::Handle;
using qzt::B;
using qzt::Bytes;

// Components of one image: all w x h, unsigned, of the given depths.
struct Planes {
  int w = 0, h = 0;
  std::vector<int> prec;
  std::vector<std::vector<int32_t>> data;
  int32_t at(int c, int x, int y) const { return data[size_t(c)][size_t(y) * size_t(w) + size_t(x)]; }
  size_t count() const { return prec.size(); }
};

// A pattern of its own for each seed, every value inside its depth.
inline Planes Pattern(int w, int h, std::vector<int> depths, int seed = 0) {
  Planes p;
  p.w = w;
  p.h = h;
  p.prec = depths;
  for (size_t c = 0; c < depths.size(); ++c) {
    std::vector<int32_t> v(size_t(w) * size_t(h));
    const uint32_t mask = depths[c] >= 31 ? 0x7FFFFFFFu : (1u << depths[c]) - 1u;
    for (int i = 0; i < w * h; ++i)
      v[size_t(i)] = int32_t((uint32_t(i) * 37u + uint32_t(c + 1) * 101u + uint32_t(seed) * 7919u +
                              uint32_t(i / w) * 13u) & mask);
    p.data.push_back(v);
  }
  return p;
}

struct OpjImage {
  opj_image_t* image = nullptr;
  OpjImage() = default;
  OpjImage(const OpjImage&) = delete;
  ~OpjImage() {
    if (image) opj_image_destroy(image);
  }
};

inline Planes FromOpj(const opj_image_t& img) {
  Planes p;
  p.w = int(img.comps[0].w);
  p.h = int(img.comps[0].h);
  for (uint32_t c = 0; c < img.numcomps; ++c) {
    const opj_image_comp_t& comp = img.comps[c];
    p.prec.push_back(int(comp.prec));
    p.data.emplace_back(comp.data, comp.data + size_t(comp.w) * comp.h);
  }
  return p;
}

inline Planes DecodeJ2K(const Bytes& codestream);

// The planes coded losslessly by OpenJPEG as a bare codestream, held against OpenJPEG's
// decoding of that codestream on its own: what a test expects of the planes is what the
// reference decoder gives.
inline Bytes EncodeJ2KOnly(const Planes& p);
inline Bytes EncodeJ2K(const Planes& p) {
  Bytes cs = EncodeJ2KOnly(p);
  const Planes back = DecodeJ2K(cs);
  EXPECT_EQ(back.prec, p.prec);
  EXPECT_TRUE(back.data == p.data) << "OpenJPEG decodes the codestream to other samples";
  return cs;
}
inline Bytes EncodeJ2KOnly(const Planes& p) {
  std::vector<opj_image_cmptparm_t> parms(p.count());
  for (size_t c = 0; c < p.count(); ++c) {
    parms[c] = opj_image_cmptparm_t{};
    parms[c].dx = parms[c].dy = 1;
    parms[c].w = uint32_t(p.w);
    parms[c].h = uint32_t(p.h);
    parms[c].prec = uint32_t(p.prec[c]);
  }
  opj_image_t* im = opj_image_create(uint32_t(p.count()), parms.data(),
                                     p.count() >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!im) return {};
  im->x1 = uint32_t(p.w);
  im->y1 = uint32_t(p.h);
  for (size_t c = 0; c < p.count(); ++c)
    std::copy(p.data[c].begin(), p.data[c].end(), im->comps[c].data);
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = 1;
  cp.tcp_mct = 0;
  qzt::TempFile f(".j2k");
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  opj_stream_t* s = opj_stream_create_default_file_stream(f.c(), OPJ_FALSE);
  const bool ok = opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, s) &&
                  opj_encode(codec, s) && opj_end_compress(codec, s);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  EXPECT_TRUE(ok);
  return ok ? f.Read() : Bytes();
}

inline bool OpjDecodeFile(const std::string& path, OPJ_CODEC_FORMAT format, OpjImage& out) {
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  if (!stream) return false;
  opj_codec_t* codec = opj_create_decompress(format);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  bool ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &out.image) &&
            opj_decode(codec, stream, out.image) && opj_end_decompress(codec, stream);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return ok;
}

// OpenJPEG's decoding of a bare codestream on its own.
inline Planes DecodeJ2K(const Bytes& codestream) {
  qzt::TempFile f(".j2k");
  f.Write(codestream);
  OpjImage img;
  EXPECT_TRUE(OpjDecodeFile(f.path(), OPJ_CODEC_J2K, img));
  return img.image ? FromOpj(*img.image) : Planes();
}

// ---- boxes ----

inline Bytes JpxHead() { return jp2t::Head("jpx ", {"jpx ", "jp2 "}); }
inline Bytes Super(const char* type, std::vector<Bytes> children) {
  B b;
  for (auto& c : children) b.raw(c);
  return qzt::Box(type, b);
}
inline Bytes Empty(const char* type) { return B().u32(8).fourcc(type); }
inline Bytes Ihdr(const Planes& p) {
  return jp2t::Ihdr(uint32_t(p.w), uint32_t(p.h), uint16_t(p.count()), uint8_t(p.prec[0] - 1));
}
// A bpcc of the planes' depths (unsigned).
inline Bytes BpccOf(const Planes& p) {
  std::vector<uint8_t> d;
  for (int v : p.prec) d.push_back(uint8_t(v - 1));
  return jp2t::Bpcc(d);
}
inline Bytes Cgrp(uint32_t cs) { return Super("cgrp", {jp2t::ColrEnum(cs)}); }
inline Bytes Opct(uint8_t otyp, uint8_t nch = 0, const Bytes& values = {}) {
  B b;
  b.u8(otyp);
  if (otyp == 2) b.u8(nch).raw(values);
  return qzt::Box("opct", b);
}
struct Reg {
  uint16_t cdn;
  uint8_t xr, yr, xo, yo;
};
inline Bytes Creg(uint16_t xs, uint16_t ys, std::vector<Reg> entries) {
  B b;
  b.u16(xs).u16(ys);
  for (const Reg& r : entries) b.u16(r.cdn).u8(r.xr).u8(r.yr).u8(r.xo).u8(r.yo);
  return qzt::Box("creg", b);
}
// A palette of `entries` rows of 8-bit columns.
inline Bytes Pclr(const std::vector<std::vector<uint8_t>>& rows) {
  B b;
  b.u16(uint32_t(rows.size())).u8(uint32_t(rows[0].size()));
  for (size_t j = 0; j < rows[0].size(); ++j) b.u8(7);
  for (auto& r : rows)
    for (uint8_t v : r) b.u8(v);
  return qzt::Box("pclr", b);
}
// cmap entries (CMP, MTYP, PCOL).
inline Bytes Cmap(std::vector<std::vector<int>> entries) {
  B b;
  for (auto& e : entries) b.u16(uint32_t(e[0])).u8(uint32_t(e[1])).u8(uint32_t(e[2]));
  return qzt::Box("cmap", b);
}
inline Bytes Jpx(std::vector<Bytes> boxes) {
  B b;
  b.raw(JpxHead());
  for (auto& x : boxes) b.raw(x);
  return b;
}

// ---- our bitmaps ----

// Sample of logical channel c (red 0, green 1, blue 2, fourth 3; grey 0) and the bits of
// its container; palette images read through their palette.
inline uint32_t Sample(const BITMAPHANDLE& b, int x, int y, int c, int* bits = nullptr) {
  int dummy;
  if (!bits) bits = &dummy;
  const uint8_t* row = b.pData + size_t(y) * size_t(b.BytesPerLine);
  switch (b.BitsPerPixel) {
    case 8:
      *bits = 8;
      if (b.Order == QZK_ORDER_GRAY) return row[x];
      {
        const RGBQUAD& q = b.pPalette[row[x]];
        return c == 0 ? q.rgbRed : c == 1 ? q.rgbGreen : q.rgbBlue;
      }
    case 12: {
      *bits = 12;
      const uint8_t* p = row + (x / 2) * 3;
      return x % 2 == 0 ? uint32_t(p[0]) << 4 | p[1] >> 4 : uint32_t(p[1] & 15) << 8 | p[2];
    }
    case 16:
      *bits = 16;
      return reinterpret_cast<const uint16_t*>(row)[x];
    case 24:
    case 32: {
      *bits = 8;
      const int n = b.BitsPerPixel / 8;
      return row[x * n + (c < 3 && b.Order != QZK_ORDER_RGB ? 2 - c : c)];
    }
    default: {
      *bits = 16;
      const int n = b.BitsPerPixel / 16;
      return reinterpret_cast<const uint16_t*>(row)[x * n + (c < 3 && b.Order != QZK_ORDER_RGB ? 2 - c : c)];
    }
  }
}

// v of `depth` bits left-aligned in `bits`.
inline uint32_t Aligned(uint32_t v, int depth, int bits) {
  return depth < bits ? v << (bits - depth) : v >> (depth - bits);
}

// v of `depth` bits scaled to `bits` by repeating its bits from the top.
inline uint32_t Repeated(uint32_t v, int depth, int bits) {
  uint64_t out = 0;
  int have = 0;
  while (have < bits) {
    out = (out << depth) | v;
    have += depth;
  }
  return uint32_t(out >> (have - bits));
}

// Every pixel of channels `ours` of the bitmap against expect(channel index, x, y), the
// bitmap's container width given to expect.
template <class Expect>
void ExpectPixels(const BITMAPHANDLE& got, int w, int h, std::vector<int> ours, Expect expect) {
  ASSERT_TRUE(got.Flags & QZK_BMF_ALLOCATED);
  ASSERT_EQ(got.Width, w);
  ASSERT_EQ(got.Height, h);
  long bad = 0;
  for (size_t k = 0; k < ours.size(); ++k)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int bits = 0;
        const uint32_t v = Sample(got, x, y, ours[k], &bits);
        const uint32_t want = expect(int(k), x, y, bits);
        if (v != want && bad++ < 5)
          ADD_FAILURE() << "channel " << ours[k] << " at " << x << "," << y << ": " << v
                        << " vs " << want;
      }
  EXPECT_EQ(bad, 0);
}

// The image against OpenJPEG planes (component k in our channel ours[k]), left-aligned.
inline void ExpectPlanes(const BITMAPHANDLE& got, const Planes& p, std::vector<int> ours = {}) {
  if (ours.empty())
    for (size_t c = 0; c < p.count(); ++c) ours.push_back(int(c));
  ExpectPixels(got, p.w, p.h, ours, [&](int k, int x, int y, int bits) {
    return Aligned(uint32_t(p.at(k, x, y)), p.prec[size_t(k)], bits);
  });
}

// Runs a program found on PATH; its exit status, or -1.
inline int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int result = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) result = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// A composite freed (slots and records) when it goes.
struct Composite {
  QZ_JP2_JPXCOMPOSITE c{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
  HJP2FILEFORMAT h;
  explicit Composite(HJP2FILEFORMAT handle) : h(handle) {}
  ~Composite() {
    for (uint32_t i = 0; i < c.uLayerCount; ++i)
      for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity,
                              &c.pLayers[i].PremultipliedOpacity})
        if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
    if (c.pLayers) Qz_Jp2FreeComposite(h, &c);
  }
  QZ_JP2_JPXLAYER& operator[](uint32_t i) { return c.pLayers[i]; }
};

// The composite read of the bytes (file form).
inline int ReadComposite(HJP2FILEFORMAT h, const Bytes& file, QZ_JP2_JPXCOMPOSITE* out,
                         LOADFILEOPTION* options = nullptr) {
  return Qz_Jp2ReadCompositeMemory(h, file.data(), file.size(), out, 0, 0, options, nullptr,
                                   nullptr, nullptr);
}

// Three codestream boxes, the middle one longer than a run of the copying operations (9 MiB
// and 3 bytes of noise: copies never decode it) and starting at an odd offset.
inline Bytes FileWithALargeCodestream() {
  const Bytes small = jp2t::Codestream(9, 7, 24);
  Bytes noise((9u << 20) + 3);
  uint32_t x = 0x2545F491u;
  for (uint8_t& b : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  B f;
  f.raw(JpxHead()).raw(jp2t::Jp2hFor(9, 7, 3, 8)).box("jp2c", small).box("xml ", B().str("<a/>"));
  f.box("jp2c", noise).box("jp2c", small).box("xml ", B().str("<b/>"));
  return f;
}

}  // namespace jpxr

#endif
