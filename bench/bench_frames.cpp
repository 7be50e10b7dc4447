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
  Jp2Parts big, small;
  if (!SplitJp2(r.jp2Bytes, big) || !SmallJp2(r, 64, r.Scratch("small64.jp2"), small)) return false;

  std::vector<uint8_t> f;
  JpxHead(f);
  std::vector<uint8_t> jp2h = big.ihdr;
  jp2h.insert(jp2h.end(), kSrgbColr.begin(), kSrgbColr.end());
  Box(f, "jp2h", jp2h);
  for (int i = 0; i < kLayers; ++i) Box(f, "jpch", unsigned(i) == kLargeFrame ? big.ihdr : small.ihdr);
  std::vector<uint8_t> cgrp;
  Box(cgrp, "cgrp", kSrgbColr);
  for (int i = 0; i < kLayers; ++i) Box(f, "jplh", cgrp);
  for (int i = 0; i < kLayers; ++i) Box(f, "jp2c", unsigned(i) == kLargeFrame ? big.codestream : small.codestream);
  return WriteFile(out.j2k, big.codestream) && WriteFile(out.jpx, f);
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
  const int same = c.uLayerCount == 1 && SameAsOpj(c.pLayers[0].Image, img, 3);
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
  Jp2Parts parts;
  if (!SplitJp2(r.jp2Bytes, parts)) return false;
  std::vector<uint8_t> head;
  JpxHead(head);
  std::vector<uint8_t> jp2h = parts.ihdr;
  jp2h.insert(jp2h.end(), kSrgbColr.begin(), kSrgbColr.end());
  Box(head, "jp2h", jp2h);
  for (int i = 0; i < kCodestreams; ++i) Box(head, "jpch", parts.ihdr);
  std::vector<uint8_t> cgrp;
  Box(cgrp, "cgrp", kSrgbColr);
  for (int i = 0; i < kCodestreams; ++i) Box(head, "jplh", cgrp);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, head.data(), head.size()) == ssize_t(head.size());
  ok = ok && WriteRandomCodestreams(fd, kCodestreams, kCodestreamBytes);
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
  const std::string out = r.Scratch("extracted.jpx");
  return RewriteVsCopy(r, src, out, r.Scratch("extract-copied.jpx"), [&] { return Extract(r, src, out); },
                       "Qz_Jp2ExtractFrames", "extract_output_bytes", "extract_frames_vs_copy", "extract_frames");
}

// The new file describes the frames asked for: as many frames as asked, one codestream each
// of the source's length, and nothing beyond the header boxes and those codestreams, which
// are the source's of those frames.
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
  // And they are the frames asked for, in order: each codestream box byte for byte the
  // source's of that frame (every codestream of the source differs from the others).
  const std::vector<BoxLocation> from = BoxesOfType(src, "jp2c"), got = BoxesOfType(out, "jp2c");
  const std::vector<unsigned> frames = HalfTheFrames();
  ok = ok && from.size() == size_t(kCodestreams) && got.size() == frames.size();
  for (size_t i = 0; ok && i < got.size(); ++i) {
    const BoxLocation &a = got[i], &b = from[frames[i]];
    ok = a.boxLength == b.boxLength && SameBytes(out, a.boxOffset, src, b.boxOffset, a.boxLength);
  }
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
