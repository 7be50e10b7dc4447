// Figures of the JPX saves: a list of eight 2048 x 2048 colour pictures saved as one JPX
// file, lossy, against OpenJPEG coding the same pictures one by one into JP2 files with the
// same parameters and threads, each side starting from the pictures in memory.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "platform/qzfile.h"

namespace qzb {
namespace {

constexpr int kImages = 8;
constexpr int kSize = 2048;

struct ListInputs {
  HBITMAPLIST list = nullptr;          // the pictures, owned by the list
  std::vector<opj_image_t*> opj;       // the same pictures as OpenJPEG's images
  ~ListInputs() {
    if (list) QzK_ListDestroy(list);
    for (opj_image_t* i : opj) opj_image_destroy(i);
  }
};

// Eight different pictures: the test picture with its rows turned by a different amount.
int MakeInputs(ListInputs& in) {
  BITMAPHANDLE base{};
  int st = MakeImage(&base, kSize);
  if (st != 1) return st;
  st = QzK_ListCreate(&in.list);
  for (int k = 0; k < kImages && st == 1; ++k) {
    BITMAPHANDLE b{};
    st = QzK_BitmapAllocate(&b, sizeof b, QZK_MEM_CONVENTIONAL, kSize, kSize, 24, QZK_ORDER_BGR,
                            nullptr, 1, nullptr, 0);
    if (st != 1) break;
    b.XResolution = b.YResolution = 300;
    const int shift = k * 193;
    for (int y = 0; y < kSize; ++y)
      std::memcpy(b.pData + size_t(b.BytesPerLine) * size_t(y),
                  base.pData + size_t(base.BytesPerLine) * size_t((y + shift) % kSize), size_t(kSize) * 3);
    opj_image_t* img = ToOpjImage(&b);
    if (!img) st = -1;
    else in.opj.push_back(img);
    if (st == 1) st = QzK_ListInsert(in.list, -1, &b);
    if (st != 1) QzK_BitmapFree(&b);
  }
  QzK_BitmapFree(&base);
  return st;
}

std::string OpjName(Run& r, int k) { return r.Scratch("jpx_list_openjpeg_" + std::to_string(k) + ".jp2"); }

Measured SaveJpxList(Run& r) {
  ListInputs inputs;
  const int made = MakeInputs(inputs);
  if (made != 1) return Failed("making the pictures", made);
  const std::string saved = r.Scratch("jpx_list.jpx");
  const int ratio = r.o.ratio;
  SAVEFILEOPTION opts;
  QzF_GetDefaultSaveOptions(&opts, sizeof opts);
  opts.Threads = r.o.threads;
  auto qz = [&] {
    return Time([&] {
      return Qz_Jp2SaveList(r.h, saved.c_str(), inputs.list, JP2_FORMAT_JPX, 0, ratio, &opts,
                            nullptr, nullptr);
    });
  };
  // OpenJPEG codes a single-tile image in place: each picture gets a fresh copy, made
  // outside the clock.
  auto opj = [&] {
    Timed total{1, 0, 0};
    for (int k = 0; k < kImages && total.status == 1; ++k) {
      opj_image_t* img = CopyOpjImage(inputs.opj[size_t(k)]);
      if (!img) return Timed{-1, 0, 0};
      const std::string out = OpjName(r, k);
      Timed t = Time([&] { return OpjEncodeFile(img, out, ratio, r.o.threads) ? 1 : -1; });
      opj_image_destroy(img);
      total = {t.status, total.wall + t.wall, total.cpu + t.cpu};
    }
    return total;
  };
  Samples tq, to;
  // Each repetition codes eight large pictures per side: a third of the repetitions (at
  // least three) keep the run short.
  const int reps = r.o.reps / 3 > 3 ? r.o.reps / 3 : 3;
  int st = Pair(reps, qz, opj, tq, to);
  if (st != 1) return Failed("Qz_Jp2SaveList", st);
  double v = Report("save_jpx_list_vs_openjpeg", "save_jpx_list", "save_jpx_list_openjpeg", tq, to);
  uint64_t opjBytes = 0;
  for (int k = 0; k < kImages; ++k) opjBytes += FileSize(OpjName(r, k));
  Line("save_jpx_list_bytes", "%.0f", double(FileSize(saved)));
  Line("save_jpx_list_openjpeg_bytes", "%.0f", double(opjBytes));
  return Value(v);
}

// Each codestream of the JPX file decodes (by OpenJPEG) to what OpenJPEG's own coding of
// the same picture decodes to. 1: all agree.
int CheckJpxList(Run& r) {
  std::vector<uint8_t> file;
  if (!ReadFile(r.Scratch("jpx_list.jpx"), file)) return 0;
  int k = 0, same = 1;
  double worst = 0;
  for (size_t at = 0; at + 8 <= file.size() && same == 1;) {
    const uint32_t lbox = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                          uint32_t(file[at + 2]) << 8 | file[at + 3];
    const bool codestream = std::memcmp(&file[at + 4], "jp2c", 4) == 0;
    if (lbox < 8 || at + lbox > file.size()) return 0;
    if (codestream) {
      // OpenJPEG's decoding of the bare codestream.
      const std::string part = r.Scratch("jpx_list_part.j2k");
      if (!WriteFile(part, std::vector<uint8_t>(file.begin() + long(at + 8), file.begin() + long(at + lbox))))
        return 0;
      opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
      Quiet(codec);
      opj_dparameters_t params;
      opj_set_default_decoder_parameters(&params);
      opj_image_t* ours = nullptr;
      opj_stream_t* stream = opj_stream_create_default_file_stream(part.c_str(), OPJ_TRUE);
      bool ok = opj_setup_decoder(codec, &params) && opj_codec_set_threads(codec, r.o.threads) &&
                stream && opj_read_header(stream, codec, &ours) && opj_decode(codec, stream, ours) &&
                opj_end_decompress(codec, stream);
      if (stream) opj_stream_destroy(stream);
      opj_destroy_codec(codec);
      opj_image_t* theirs = ok ? OpjDecodeFile(OpjName(r, k), r.o.threads) : nullptr;
      if (!ok || !theirs || ours->numcomps != theirs->numcomps) same = 0;
      double total = 0, count = 0;
      for (uint32_t c = 0; same == 1 && c < ours->numcomps; ++c) {
        const opj_image_comp_t &x = ours->comps[c], &y = theirs->comps[c];
        if (x.w != y.w || x.h != y.h) same = 0;
        for (size_t i = 0; same == 1 && i < size_t(x.w) * x.h; ++i)
          total += std::abs(x.data[i] - y.data[i]);
        count += double(x.w) * x.h;
      }
      // The rate control of a JP2 file counts its header boxes, so the two codings may
      // stop a few bytes apart: the pictures must agree to a fraction of a grey level.
      if (same == 1) {
        const double mean = total / count;
        if (mean > worst) worst = mean;
        if (!(mean <= 0.05)) same = 0;
      }
      if (ours) opj_image_destroy(ours);
      if (theirs) opj_image_destroy(theirs);
      ++k;
    }
    at += lbox;
  }
  Line("save_jpx_list_worst_mean_difference", "%.4f", worst);
  return same == 1 && k == kImages ? 1 : 0;
}

}  // namespace

QZ_BENCH_FIGURE({"save_jpx_list_vs_openjpeg", "save", 330, 1.05, SaveJpxList,
                 "save_jpx_list_codestreams_match_openjpeg", CheckJpxList});

}  // namespace qzb
