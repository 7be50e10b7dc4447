// Figures of JPX reading: every layer of a file of several codestreams, one of them large,
// against OpenJPEG decoding the same codestreams one by one.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

struct Stream {
  std::vector<uint8_t> ihdr;  // the whole ihdr box
  std::vector<uint8_t> codestream;
  std::string j2k;  // the codestream alone, for OpenJPEG
};

// The ihdr box and the codestream of a JP2 file.
bool Split(const std::vector<uint8_t>& f, Stream& s) {
  size_t p = 0;
  while (p + 8 <= f.size()) {
    uint32_t l = (uint32_t(f[p]) << 24) | (uint32_t(f[p + 1]) << 16) | (uint32_t(f[p + 2]) << 8) | f[p + 3];
    if (l == 0) l = uint32_t(f.size() - p);
    if (l < 8 || p + l > f.size()) return false;
    if (std::memcmp(&f[p + 4], "jp2h", 4) == 0 && l >= 8 + 22 && std::memcmp(&f[p + 12], "ihdr", 4) == 0)
      s.ihdr.assign(f.begin() + long(p + 8), f.begin() + long(p + 8 + 22));
    if (std::memcmp(&f[p + 4], "jp2c", 4) == 0) {
      s.codestream.assign(f.begin() + long(p + 8), f.begin() + long(p + l));
      return !s.ihdr.empty();
    }
    p += l;
  }
  return false;
}

void Box(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& payload) {
  Be32(b, uint32_t(8 + payload.size()));
  Type(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
}

// The run's large codestream and three small ones of their own sizes, each with its own
// codestream header and layer header, in one JPX file.
bool MakeFile(Run& r, std::string& jpx, std::vector<Stream>& streams) {
  streams.assign(4, Stream());
  if (!Split(r.jp2Bytes, streams[0])) return false;
  const int sizes[] = {512, 384, 256};
  for (int i = 0; i < 3; ++i) {
    BITMAPHANDLE bm;
    std::memset(&bm, 0, sizeof bm);
    if (MakeImage(&bm, sizes[i]) != 1) return false;
    opj_image_t* img = ToOpjImage(&bm);
    QzK_BitmapFree(&bm);
    const std::string path = r.Scratch("small" + std::to_string(i) + ".jp2");
    const bool ok = img && OpjEncodeFile(img, path, r.o.ratio, r.o.threads);
    if (img) opj_image_destroy(img);
    std::vector<uint8_t> bytes;
    if (!ok || !ReadFile(path, bytes) || !Split(bytes, streams[size_t(i) + 1])) return false;
  }
  std::vector<uint8_t> f;
  Be32(f, 12);
  Type(f, "jP  ");
  Be32(f, 0x0D0A870A);
  Be32(f, 24);
  Type(f, "ftyp");
  Type(f, "jpx ");
  Be32(f, 0);
  Type(f, "jpx ");
  Type(f, "jp2 ");
  const std::vector<uint8_t> colr = {0, 0, 0, 15, 'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, 16};
  std::vector<uint8_t> jp2h = streams[0].ihdr;
  jp2h.insert(jp2h.end(), colr.begin(), colr.end());
  Box(f, "jp2h", jp2h);
  std::vector<uint8_t> cgrp;
  Box(cgrp, "cgrp", colr);
  for (Stream& s : streams) Box(f, "jpch", s.ihdr);
  for (size_t i = 0; i < streams.size(); ++i) Box(f, "jplh", cgrp);
  for (size_t i = 0; i < streams.size(); ++i) {
    Stream& s = streams[i];
    Box(f, "jp2c", s.codestream);
    s.j2k = r.Scratch("layer" + std::to_string(i) + ".j2k");
    if (!WriteFile(s.j2k, s.codestream)) return false;
  }
  jpx = r.Scratch("layers.jpx");
  return WriteFile(jpx, f);
}

int QzReadLayers(Run& r, const std::string& jpx, uint32_t* count) {
  QZ_JP2_JPXCOMPOSITE c;
  std::memset(&c, 0, sizeof c);
  c.uStructSize = sizeof c;
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2ReadComposite(r.h, jpx.c_str(), &c, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr,
                               nullptr, nullptr);
  if (count) *count = c.uLayerCount;
  for (uint32_t i = 0; i < c.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity, &c.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  if (c.pLayers) Qz_Jp2FreeComposite(r.h, &c);
  return st;
}

int OpjReadLayers(Run& r, const std::vector<Stream>& streams) {
  for (const Stream& s : streams) {
    opj_image_t* img = OpjDecodeFile(s.j2k, r.o.threads, OPJ_CODEC_J2K);
    if (!img) return -1;
    opj_image_destroy(img);
  }
  return 1;
}

Measured ReadJpx(Run& r) {
  std::string jpx;
  std::vector<Stream> streams;
  if (!MakeFile(r, jpx, streams)) return Failed("making the JPX file", -1);
  Samples tq, to;
  int st = Pair(r.o.reps, [&] { return Time([&] { return QzReadLayers(r, jpx, nullptr); }); },
                [&] { return Time([&] { return OpjReadLayers(r, streams); }); }, tq, to);
  if (st != 1) return Failed("Qz_Jp2ReadComposite", st);
  return Value(Report("read_jpx_vs_openjpeg", "read_jpx_layers", "read_openjpeg_codestreams", tq, to));
}

// Every layer holds its codestream's pixels as OpenJPEG decodes it on its own.
int CheckJpx(Run& r) {
  std::string jpx;
  std::vector<Stream> streams;
  if (!MakeFile(r, jpx, streams)) return -1;
  QZ_JP2_JPXCOMPOSITE c;
  std::memset(&c, 0, sizeof c);
  c.uStructSize = sizeof c;
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  int st = Qz_Jp2ReadComposite(r.h, jpx.c_str(), &c, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr,
                               nullptr, nullptr);
  if (st != 1) return st;
  int same = c.uLayerCount == streams.size();
  for (uint32_t i = 0; same && i < c.uLayerCount; ++i) {
    const BITMAPHANDLE& bm = c.pLayers[i].Image;
    opj_image_t* img = OpjDecodeFile(streams[i].j2k, r.o.threads, OPJ_CODEC_J2K);
    same = img && img->numcomps == 3 && bm.BitsPerPixel == 24 && bm.Order == QZK_ORDER_BGR &&
           bm.Width == int(img->comps[0].w) && bm.Height == int(img->comps[0].h);
    for (int y = 0; same && y < bm.Height; ++y) {
      const uint8_t* row = bm.pData + size_t(y) * size_t(bm.BytesPerLine);
      for (int k = 0; same && k < 3; ++k) {
        const int32_t* plane = img->comps[k].data + size_t(y) * size_t(bm.Width);
        for (int x = 0; x < bm.Width; ++x)
          if (row[3 * x + 2 - k] != plane[x]) {
            same = 0;
            break;
          }
      }
    }
    if (img) opj_image_destroy(img);
  }
  for (uint32_t i = 0; i < c.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity, &c.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  if (c.pLayers) Qz_Jp2FreeComposite(r.h, &c);
  return same;
}

}  // namespace

QZ_BENCH_FIGURE({"read_jpx_vs_openjpeg", "jpx_read", 720, 1.05, ReadJpx, "read_jpx_layers_match_openjpeg",
                 CheckJpx});

}  // namespace qzb
