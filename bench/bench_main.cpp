// qzjp2-bench - the library's main operations against OpenJPEG alone.
//
// Every figure is a ratio of two timings measured in this run, with the same number of
// threads on both sides (the library's through the thread count of its load and save
// options): the two sides run back to back in each repetition (in
// alternating order), and the figure is the median of the repetitions' ratios, so that a
// change in the load of the machine touches both sides alike. Inputs are made in memory
// (and written to a scratch directory for the file operations). Output: one "name: value"
// line per figure. The figures live in the bench files of their areas (bench.h).
//
//   qzjp2-bench [--reps N] [--threads T] [--size S] [--boxes N] [--check] [--keep DIR]
//                [--only AREA]
//
// --check exits with status 1 when a ratio is above its target, a figure could not be
// measured ("n/a": an operation failed, or the figure is not a finite positive number) or
// a correctness check is not 1. --keep DIR writes the inputs
// (image.jp2, image-rgba.jp2, xml.jp2) into DIR and stops, for profiling the operations one
// by one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

using namespace qzb;

namespace {

// A JP2 file holding `count` small XML boxes between its header and a small codestream.
bool MakeXmlFile(const std::string& path, int count, const std::string& scratch) {
  std::vector<uint8_t> b;
  Be32(b, 12); Type(b, "jP  "); Be32(b, 0x0D0A870A);
  Be32(b, 20); Type(b, "ftyp"); Type(b, "jp2 "); Be32(b, 0); Type(b, "jp2 ");
  Be32(b, 8 + 22 + 15); Type(b, "jp2h");
  Be32(b, 22); Type(b, "ihdr"); Be32(b, 16); Be32(b, 16);
  b.push_back(0); b.push_back(1); b.push_back(7); b.push_back(7); b.push_back(0); b.push_back(0);
  Be32(b, 15); Type(b, "colr"); b.push_back(1); b.push_back(0); b.push_back(0); Be32(b, 17);
  char text[64];
  for (int i = 0; i < count; ++i) {
    int n = std::snprintf(text, sizeof text, "<item n=\"%d\"/>", i);
    Be32(b, uint32_t(8 + n)); Type(b, "xml ");
    b.insert(b.end(), text, text + n);
  }
  // A real 16 x 16 grey codestream, made by OpenJPEG.
  opj_image_cmptparm_t parm;
  std::memset(&parm, 0, sizeof parm);
  parm.dx = parm.dy = 1;
  parm.w = parm.h = 16;
  parm.prec = 8;
  opj_image_t* img = opj_image_create(1, &parm, OPJ_CLRSPC_GRAY);
  if (!img) return false;
  img->x1 = img->y1 = 16;
  for (int i = 0; i < 256; ++i) img->comps[0].data[i] = i;
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  params.numresolution = 3;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  std::string j2k = scratch + "/tiny.j2k";
  opj_stream_t* stream = nullptr;
  bool ok = codec && opj_setup_encoder(codec, &params, img) &&
            (stream = opj_stream_create_default_file_stream(j2k.c_str(), OPJ_FALSE)) != nullptr &&
            opj_start_compress(codec, img, stream) && opj_encode(codec, stream) &&
            opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(img);
  std::vector<uint8_t> cs;
  if (!ok || !ReadFile(j2k, cs)) return false;
  unlink(j2k.c_str());
  Be32(b, uint32_t(8 + cs.size())); Type(b, "jp2c");
  b.insert(b.end(), cs.begin(), cs.end());
  return WriteFile(path, b);
}

// The files the reads work on: OpenJPEG's JP2 of the picture, with the library's save
// parameters, and of the picture with an opacity channel, which OpenJPEG describes in a
// channel definition box.
bool MakeJp2(Run& r) {
  opj_image_t* img = CopyOpjImage(r.opjImage);
  bool ok = img && OpjEncodeFile(img, r.jp2, r.o.ratio, r.o.threads);
  if (img) opj_image_destroy(img);
  if (!ok) return false;
  opj_image_cmptparm_t parms[4];
  std::memset(parms, 0, sizeof parms);
  for (auto& p : parms) {
    p.dx = p.dy = 1;
    p.w = p.h = uint32_t(r.o.size);
    p.prec = 8;
  }
  img = opj_image_create(4, parms, OPJ_CLRSPC_SRGB);
  if (!img) return false;
  img->x1 = img->y1 = uint32_t(r.o.size);
  const size_t n = size_t(r.o.size) * size_t(r.o.size);
  for (int c = 0; c < 3; ++c) std::memcpy(img->comps[c].data, r.opjImage->comps[c].data, n * sizeof(int32_t));
  img->comps[3].alpha = 1;
  for (size_t i = 0; i < n; ++i) {
    const size_t x = i % size_t(r.o.size), y = i / size_t(r.o.size);
    img->comps[3].data[i] = int32_t((x * 255 / size_t(r.o.size) + (y & 64)) & 255);
  }
  ok = OpjEncodeFile(img, r.rgbaJp2, r.o.ratio, r.o.threads);
  opj_image_destroy(img);
  return ok;
}

std::string Areas() {
  std::string all;
  for (const Figure& f : Figures())
    if (all.find(f.area) == std::string::npos) all += std::string(all.empty() ? "" : "|") + f.area;
  return all;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qzjp2-bench [--reps N] [--threads T] [--size S] [--boxes N] [--check] [--keep DIR]\n"
               "                   [--only %s]\n",
               Areas().c_str());
  return 2;
}

int ChildMain(char** argv) {
  const char* mode = argv[2];
  const ChildArgs a{argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])};
  for (const ChildMode& m : ChildModes()) {
    if (std::strcmp(m.name, mode) != 0) continue;
    HJP2FILEFORMAT h = Qz_Jp2Create();
    if (!h) return 2;
    int rc = m.run(h, a);
    Qz_Jp2Destroy(h);
    if (rc == 0) std::printf("%ld\n", PeakRssKb());
    return rc;
  }
  return 4;
}

// A figure that failed the run under --check: over its target, not measured, or its
// check not 1.
struct Over {
  std::string name;
  std::string why;
  bool overTarget;
};

// Runs the figures of the chosen area in their order; answers the failures.
std::vector<Over> RunFigures(Run& r) {
  std::vector<Figure> figures = Figures();
  std::stable_sort(figures.begin(), figures.end(),
                   [](const Figure& a, const Figure& b) { return a.order < b.order; });
  std::vector<Over> over;
  for (const Figure& f : figures) {
    if (!r.o.only.empty() && r.o.only != f.area) continue;
    Measured m = f.measure(r);
    if (!m.ok) {
      std::printf("%s: n/a (%s answered %d)\n", f.name, m.failed.c_str(), m.status);
      std::fflush(stdout);
      over.push_back({f.name, "n/a", false});
      continue;
    }
    // Every figure is a ratio of two costs: NaN, infinity, zero or a negative value means
    // that one side was not measured, and would pass any comparison with a target.
    if (!std::isfinite(m.value) || m.value <= 0) {
      std::printf("%s: n/a (could not be measured: %g)\n", f.name, m.value);
      std::fflush(stdout);
      over.push_back({f.name, "n/a", false});
      continue;
    }
    if (f.check) {
      const int c = f.check(r);
      Line(f.checkName, "%.0f", double(c));
      if (c != 1) over.push_back({f.name, std::string(f.checkName) + " " + std::to_string(c) + " != 1", false});
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f > %.2f", m.value, f.target);
    if (f.target > 0 && m.value > f.target) over.push_back({f.name, text, true});
  }
  return over;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argv);
  Run r;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](int& v, int lo) {
      if (i + 1 >= argc) return false;
      v = std::atoi(argv[++i]);
      return v >= lo;
    };
    if (a == "--reps") {
      if (!num(r.o.reps, 1)) return Usage();
    } else if (a == "--threads") {
      if (!num(r.o.threads, 1)) return Usage();
    } else if (a == "--size") {
      if (!num(r.o.size, 64)) return Usage();
    } else if (a == "--boxes") {
      if (!num(r.o.boxes, 1)) return Usage();
    } else if (a == "--check") {
      r.o.check = true;
    } else if (a == "--only") {
      if (i + 1 >= argc) return Usage();
      r.o.only = argv[++i];
      if (std::none_of(Figures().begin(), Figures().end(),
                       [&](const Figure& f) { return r.o.only == f.area; }))
        return Usage();
    } else if (a == "--keep") {
      if (i + 1 >= argc) return Usage();
      r.o.keep = argv[++i];
    } else {
      return Usage();
    }
  }

  char tmpl[] = "/tmp/qzjp2-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "qzjp2-bench: no scratch directory\n");
    return 1;
  }
  r.dir = tmpl;
  const std::string inputs = r.o.keep.empty() ? r.dir : r.o.keep;
  r.jp2 = inputs + "/image.jp2";
  r.rgbaJp2 = inputs + "/image-rgba.jp2";
  r.xmlFile = inputs + "/xml.jp2";

  Line("threads", "%.0f", r.o.threads);
  Line("repetitions", "%.0f", r.o.reps);
  Line("image_side", "%.0f", r.o.size);
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  Line("load_average_1min", "%.2f", load);

  int rc = 1;
  r.h = Qz_Jp2Create();
  if (r.h && MakeImage(&r.image, r.o.size) == 1 && (r.opjImage = ToOpjImage(&r.image)) != nullptr &&
      MakeGrey16(&r.grey16, r.image) == 1 && (r.opjGrey16 = ToOpjImage(&r.grey16)) != nullptr &&
      MakeJp2(r) && ReadFile(r.jp2, r.jp2Bytes) &&
      MakeXmlFile(r.xmlFile, r.o.boxes, r.dir)) {
    Line("jp2_bytes", "%.0f", double(r.jp2Bytes.size()));
    Line("compression_ratio", "%.1f", double(r.o.size) * r.o.size * 3 / double(r.jp2Bytes.size()));
    rc = 0;
    if (!r.o.keep.empty()) {
      r.jp2.clear();  // kept
      r.rgbaJp2.clear();
      r.xmlFile.clear();
    } else {
      for (const Over& t : RunFigures(r)) {
        std::printf("%s: %s %s\n", t.overTarget ? "over_target" : "failed", t.name.c_str(), t.why.c_str());
        if (r.o.check) rc = 1;
      }
    }
  } else {
    std::fprintf(stderr, "qzjp2-bench: the inputs could not be made\n");
  }
  if (r.opjImage) opj_image_destroy(r.opjImage);
  if (r.opjGrey16) opj_image_destroy(r.opjGrey16);
  if (r.image.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&r.image);
  if (r.grey16.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&r.grey16);
  if (r.h) Qz_Jp2Destroy(r.h);
  for (const std::string& f : {r.jp2, r.rgbaJp2, r.xmlFile})
    if (!f.empty()) unlink(f.c_str());
  for (const std::string& f : r.scratch) unlink(f.c_str());
  rmdir(r.dir.c_str());
  return rc;
}
