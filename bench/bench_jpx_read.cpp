// Figures of JPX reading: every layer of a file of several codestreams, one of them large,
// against OpenJPEG decoding the same codestreams one by one.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

struct Stream : Jp2Parts {
  std::string j2k;  // the codestream alone, for OpenJPEG
};

// The run's large codestream and three small ones of their own sizes, each with its own
// codestream header and layer header, in one JPX file.
bool MakeFile(Run& r, std::string& jpx, std::vector<Stream>& streams) {
  streams.assign(4, Stream());
  if (!SplitJp2(r.jp2Bytes, streams[0])) return false;
  const int sizes[] = {512, 384, 256};
  for (int i = 0; i < 3; ++i)
    if (!SmallJp2(r, sizes[i], r.Scratch("small" + std::to_string(i) + ".jp2"), streams[size_t(i) + 1]))
      return false;
  std::vector<uint8_t> f;
  JpxHead(f);
  const std::vector<uint8_t>& colr = kSrgbColr;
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
  FreeComposite(r, c);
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
    opj_image_t* img = OpjDecodeFile(streams[i].j2k, r.o.threads, OPJ_CODEC_J2K);
    same = SameAsOpj(c.pLayers[i].Image, img, 3);
    if (img) opj_image_destroy(img);
  }
  FreeComposite(r, c);
  return same;
}

}  // namespace

QZ_BENCH_FIGURE({"read_jpx_vs_openjpeg", "jpx_read", 720, 1.05, ReadJpx, "read_jpx_layers_match_openjpeg",
                 CheckJpx});

}  // namespace qzb
