// Figures of frames: one frame of a 300-layer JPX file against OpenJPEG decoding that
// codestream alone, and extracting half the frames of a JPX file of about 1 GiB against
// copying as many bytes as the new file holds with copy_file_range.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

namespace qzb {
namespace {

constexpr int kLayers = 300;
constexpr unsigned kLargeFrame = 150;  // the frame read; the others are small

uint32_t Load32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Box(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& payload) {
  Be32(b, uint32_t(8 + payload.size()));
  Type(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
}

void JpxHead(std::vector<uint8_t>& f) {
  Be32(f, 12);
  Type(f, "jP  ");
  Be32(f, 0x0D0A870A);
  Be32(f, 24);
  Type(f, "ftyp");
  Type(f, "jpx ");
  Be32(f, 0);
  Type(f, "jpx ");
  Type(f, "jp2 ");
}

// The ihdr payload and the codestream of a JP2 file.
bool Split(const std::vector<uint8_t>& f, std::vector<uint8_t>& ihdr, std::vector<uint8_t>& codestream) {
  for (size_t p = 0; p + 8 <= f.size();) {
    uint32_t l = Load32(&f[p]);
    if (l == 0) l = uint32_t(f.size() - p);
    if (l < 8 || p + l > f.size()) return false;
    if (std::memcmp(&f[p + 4], "jp2h", 4) == 0 && l >= 8 + 30 && std::memcmp(&f[p + 12], "ihdr", 4) == 0)
      ihdr.assign(f.begin() + long(p + 16), f.begin() + long(p + 30));
    if (std::memcmp(&f[p + 4], "jp2c", 4) == 0) {
      codestream.assign(f.begin() + long(p + 8), f.begin() + long(p + l));
      return !ihdr.empty();
    }
    p += l;
  }
  return false;
}

std::vector<uint8_t> Ihdr(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  Box(b, "ihdr", payload);
  return b;
}

const std::vector<uint8_t> kColr = {0, 0, 0, 15, 'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, 16};

// ---- one frame of many ------------------------------------------------------------------

struct Layered {
  std::string jpx;
  std::string j2k;  // the large codestream alone, for OpenJPEG
};

// 299 small layers (64 x 64) and the run's large codestream as frame kLargeFrame, each with
// its codestream header and a layer header of its own.
bool MakeLayered(Run& r, Layered& out) {
  out.jpx = r.Scratch("layers300.jpx");
  out.j2k = r.Scratch("layer-large.j2k");
  if (FileSize(out.jpx) > 0 && FileSize(out.j2k) > 0) return true;
  std::vector<uint8_t> bigIhdr, big, smallIhdr, small;
  if (!Split(r.jp2Bytes, bigIhdr, big)) return false;
  BITMAPHANDLE bm;
  std::memset(&bm, 0, sizeof bm);
  if (MakeImage(&bm, 64) != 1) return false;
  opj_image_t* img = ToOpjImage(&bm);
  QzK_BitmapFree(&bm);
  const std::string path = r.Scratch("small64.jp2");
  const bool ok = img && OpjEncodeFile(img, path, r.o.ratio, r.o.threads);
  if (img) opj_image_destroy(img);
  std::vector<uint8_t> bytes;
  if (!ok || !ReadFile(path, bytes) || !Split(bytes, smallIhdr, small)) return false;

  std::vector<uint8_t> f;
  JpxHead(f);
  std::vector<uint8_t> jp2h = Ihdr(bigIhdr);
  jp2h.insert(jp2h.end(), kColr.begin(), kColr.end());
  Box(f, "jp2h", jp2h);
  for (int i = 0; i < kLayers; ++i) Box(f, "jpch", Ihdr(unsigned(i) == kLargeFrame ? bigIhdr : smallIhdr));
  std::vector<uint8_t> cgrp;
  Box(cgrp, "cgrp", kColr);
  for (int i = 0; i < kLayers; ++i) Box(f, "jplh", cgrp);
  for (int i = 0; i < kLayers; ++i) Box(f, "jp2c", unsigned(i) == kLargeFrame ? big : small);
  return WriteFile(out.j2k, big) && WriteFile(out.jpx, f);
}

void FreeComposite(Run& r, QZ_JP2_JPXCOMPOSITE& c) {
  for (uint32_t i = 0; i < c.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity, &c.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  if (c.pLayers) Qz_Jp2FreeComposite(r.h, &c);
}

int ReadOneFrame(Run& r, const Layered& l, QZ_JP2_JPXCOMPOSITE& c) {
  std::memset(&c, 0, sizeof c);
  c.uStructSize = sizeof c;
  unsigned frame = kLargeFrame;
  LOADFILEOPTION load = LoadOptions(r.o.threads);
  return Qz_Jp2ReadFrames(r.h, l.jpx.c_str(), &c, &frame, 1, 0, QZK_ORDER_BGR_OR_GRAY, &load, nullptr,
                          nullptr, nullptr);
}

Measured ReadOneFrameVsOpj(Run& r) {
  Layered l;
  if (!MakeLayered(r, l)) return Failed("making the 300-layer file", -1);
  Line("frames_layered_file_bytes", "%.0f", double(FileSize(l.jpx)));
  Samples tq, to;
  int st = Pair(
      r.o.reps,
      [&] {
        return Time([&] {
          QZ_JP2_JPXCOMPOSITE c;
          const int s = ReadOneFrame(r, l, c);
          FreeComposite(r, c);
          return s;
        });
      },
      [&] {
        return Time([&] {
          opj_image_t* img = OpjDecodeFile(l.j2k, r.o.threads, OPJ_CODEC_J2K);
          if (!img) return -1;
          opj_image_destroy(img);
          return 1;
        });
      },
      tq, to);
  if (st != 1) return Failed("Qz_Jp2ReadFrames or OpenJPEG", st);
  return Value(Report("read_one_frame_vs_openjpeg", "read_one_frame", "read_openjpeg_codestream", tq, to));
}

// The one layer handed back holds the large codestream's pixels as OpenJPEG decodes it.
int CheckOneFrame(Run& r) {
  Layered l;
  if (!MakeLayered(r, l)) return -1;
  QZ_JP2_JPXCOMPOSITE c;
  const int st = ReadOneFrame(r, l, c);
  if (st != 1) {
    FreeComposite(r, c);
    return st;
  }
  opj_image_t* img = OpjDecodeFile(l.j2k, r.o.threads, OPJ_CODEC_J2K);
  int same = img && c.uLayerCount == 1 && img->numcomps == 3;
  if (same) {
    const BITMAPHANDLE& bm = c.pLayers[0].Image;
    same = bm.BitsPerPixel == 24 && bm.Order == QZK_ORDER_BGR && bm.Width == int(img->comps[0].w) &&
           bm.Height == int(img->comps[0].h);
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
  }
  if (img) opj_image_destroy(img);
  FreeComposite(r, c);
  return same;
}

// ---- extracting half of a large file -------------------------------------------------

constexpr int kCodestreams = 32;
constexpr uint32_t kCodestreamBytes = 32u << 20;

// Extraction decodes nothing, so the codestream boxes hold pseudo-random bytes; the headers
// describe them as the run's picture.
bool MakeLarge(Run& r, std::string& path) {
  path = r.Scratch("frames-source.jpx");
  if (FileSize(path) > 0) return true;
  std::vector<uint8_t> ihdr, codestream;
  if (!Split(r.jp2Bytes, ihdr, codestream)) return false;
  std::vector<uint8_t> head;
  JpxHead(head);
  std::vector<uint8_t> jp2h = Ihdr(ihdr);
  jp2h.insert(jp2h.end(), kColr.begin(), kColr.end());
  Box(head, "jp2h", jp2h);
  for (int i = 0; i < kCodestreams; ++i) Box(head, "jpch", Ihdr(ihdr));
  std::vector<uint8_t> cgrp;
  Box(cgrp, "cgrp", kColr);
  for (int i = 0; i < kCodestreams; ++i) Box(head, "jplh", cgrp);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, head.data(), head.size()) == ssize_t(head.size());
  std::vector<uint8_t> body(kCodestreamBytes + 8);
  uint64_t x = 88172645463325252ull;
  for (int c = 0; ok && c < kCodestreams; ++c) {
    body.clear();
    Be32(body, kCodestreamBytes + 8);
    Type(body, "jp2c");
    body.resize(kCodestreamBytes + 8);
    for (size_t i = 8; i + 8 <= body.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&body[i], &x, 8);
    }
    ok = write(fd, body.data(), body.size()) == ssize_t(body.size());
  }
  return close(fd) == 0 && ok;
}

std::vector<unsigned> HalfTheFrames() {
  std::vector<unsigned> frames;
  for (unsigned f = 1; f < unsigned(kCodestreams); f += 2) frames.push_back(f);
  return frames;
}

int Extract(Run& r, const std::string& src, const std::string& out) {
  std::vector<unsigned> frames = HalfTheFrames();
  return Qz_Jp2ExtractFrames(r.h, src.c_str(), out.c_str(), frames.data(), unsigned(frames.size()));
}

Measured ExtractVsCopy(Run& r) {
  std::string src;
  if (!MakeLarge(r, src)) return Failed("making the 1 GiB source", -1);
  const std::string out = r.Scratch("extracted.jpx"), copy = r.Scratch("extract-copied.jpx");
  int st = Extract(r, src, out);
  if (st != 1) return Failed("Qz_Jp2ExtractFrames", st);
  const uint64_t written = FileSize(out);
  Line("extract_output_bytes", "%.0f", double(written));
  Samples te, tc;
  const int reps = r.o.reps < 5 ? r.o.reps : 5;  // each side writes half a gigabyte
  if (!SettleSource(src)) return Failed("settling the source", -1);
  st = Pair(reps, [&] { return TimeIntoNewFile(out, [&] { return Extract(r, src, out); }); },
            [&] { return TimeIntoNewFile(copy, [&] { return CopyInKernel(src, copy, written); }); }, te, tc);
  unlink(copy.c_str());
  if (st != 1) return Failed("extracting or copying", st);
  return Value(Report("extract_frames_vs_copy", "extract_frames", "copy", te, tc));
}

// The new file describes the frames asked for: as many frames as asked, one codestream each
// of the source's length, and nothing beyond the header boxes and those codestreams.
int CheckExtract(Run& r) {
  std::string src;
  if (!MakeLarge(r, src)) return -1;
  const std::string out = r.Scratch("extracted.jpx");
  int st = Extract(r, src, out);
  if (st != 1) return st;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  st = Qz_Jp2GetFileInfo(r.h, out.c_str(), &info);
  const uint32_t half = kCodestreams / 2;
  int ok = st == 1 && info.uFormat == JP2_FORMAT_JPX && info.uFrameCount == half &&
           info.Codestreams.uCount == half;
  for (uint32_t i = 0; ok && i < half; ++i)
    ok = info.Codestreams.pBoxLengths[i] == kCodestreamBytes + 8 && info.pFrames[i].uCodestreamCount == 1 &&
         info.pFrames[i].pCodestreams[0] == i && info.pFrames[i].uWidth == uint32_t(r.o.size);
  // Signature, a file type box of one brand, the jp2h box, a codestream header and a layer
  // header for each kept frame, and the kept codestreams.
  const uint64_t headerPair = (8 + 8 + 14) + (8 + 8 + 15);
  const uint64_t expected = 12 + 20 + (8 + 8 + 14 + 15) + half * headerPair + uint64_t(half) * (kCodestreamBytes + 8);
  ok = ok && FileSize(out) == expected;
  Qz_Jp2FreeFileInfo(r.h, &info);
  unlink(out.c_str());
  unlink(src.c_str());
  return st == 1 ? ok : st;
}

}  // namespace

QZ_BENCH_FIGURE({"read_one_frame_vs_openjpeg", "frames", 940, 1.10, ReadOneFrameVsOpj,
                 "read_one_frame_matches_openjpeg", CheckOneFrame});
QZ_BENCH_FIGURE({"extract_frames_vs_copy", "frames", 950, 1.25, ExtractVsCopy, "extracted_file_describes_the_frames",
                 CheckExtract});

}  // namespace qzb
