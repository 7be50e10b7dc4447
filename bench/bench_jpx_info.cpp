// Figures of the JPX file description: the library's file info of a file of many layers
// against the buffered walk of its box headers.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

constexpr int kKinds = 4;  // jpch, jplh, xml, jp2c: one layer per four boxes

void Ihdr(std::vector<uint8_t>& b, uint32_t w, uint32_t h) {
  Be32(b, 22); Type(b, "ihdr"); Be32(b, h); Be32(b, w);
  b.push_back(0); b.push_back(1); b.push_back(7); b.push_back(7); b.push_back(0); b.push_back(0);
}
void Colr(std::vector<uint8_t>& b) {
  Be32(b, 15); Type(b, "colr"); b.push_back(1); b.push_back(0); b.push_back(0); Be32(b, 17);
}

// A JPX file of `count` boxes after its default header: each layer a jpch with its image
// header, a jplh with its colour group, an XML box and a codestream box (whose bytes the
// description never reads).
bool MakeLayersFile(const std::string& path, int count) {
  std::vector<uint8_t> b;
  JpxHead(b);
  Be32(b, 8 + 22 + 15); Type(b, "jp2h"); Ihdr(b, 16, 16); Colr(b);
  char text[64];
  for (int i = 0; i < count; ++i) {
    switch (i % kKinds) {
      case 0: Be32(b, 8 + 22); Type(b, "jpch"); Ihdr(b, 16 + i % 7, 16); break;
      case 1: Be32(b, 8 + 8 + 15); Type(b, "jplh"); Be32(b, 8 + 15); Type(b, "cgrp"); Colr(b); break;
      case 2: {
        int n = std::snprintf(text, sizeof text, "<layer n=\"%d\"/>", i / kKinds);
        Be32(b, uint32_t(8 + n)); Type(b, "xml ");
        b.insert(b.end(), text, text + n);
        break;
      }
      default: Be32(b, 8 + 16); Type(b, "jp2c"); b.insert(b.end(), 16, 0x55); break;
    }
  }
  return WriteFile(path, b);
}

std::string LayersFile(Run& r) {
  const std::string path = r.Scratch("jpx-layers.jpx");
  if (FileSize(path) == 0 && !MakeLayersFile(path, r.o.boxes)) return std::string();
  return path;
}

// The boxes the baseline visits: the top level and the children of the header boxes the
// description reads.
const std::vector<std::string> kEnter = {"jp2h", "jpch", "jplh", "cgrp"};

Measured JpxFileInfoVsBufferedWalk(Run& r) {
  const std::string file = LayersFile(r);
  if (file.empty()) return Failed("writing the JPX file", -1);
  const long boxes = BufferedHeaderWalk(file.c_str(), kEnter);
  if (boxes < r.o.boxes) return Failed("the buffered walk of the JPX file", -1);
  auto qz = [&] {
    QZ_JP2_FILEINFO info;
    std::memset(&info, 0, sizeof info);
    info.uStructSize = sizeof info;
    Timed t = Time([&] { return Qz_Jp2GetFileInfo(r.h, file.c_str(), &info); });
    Qz_Jp2FreeFileInfo(r.h, &info);
    return t;
  };
  auto base = [&] {
    return Time([&] { return BufferedHeaderWalk(file.c_str(), kEnter) == boxes ? 1 : -1; });
  };
  Samples tq, tw;
  int st = Pair(r.o.reps, qz, base, tq, tw);
  if (st != 1) return Failed("Qz_Jp2GetFileInfo or the buffered walk", st);
  double v = Report("file_info_jpx_vs_buffered_walk", "file_info_jpx", "buffered_walk_jpx", tq, tw, "%.2f");
  Line("file_info_jpx_bytes", "%.0f", double(FileSize(file)));
  return Value(v);
}

// The description names every layer with its codestream and size, and every box.
int CheckJpxFileInfo(Run& r) {
  const std::string file = LayersFile(r);
  QZ_JP2_FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.uStructSize = sizeof info;
  const uint32_t layers = uint32_t(r.o.boxes / kKinds);
  int ok = Qz_Jp2GetFileInfo(r.h, file.c_str(), &info) == 1 && info.uFormat == JP2_FORMAT_JPX &&
           info.Codestreams.uCount == layers && info.Xml.uCount == layers &&
           info.Headers.uCount == 2 + 2 * layers && info.uFrameCount == layers;
  for (uint32_t i = 0; ok && i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    ok = f.uWidth == 16 + (i * kKinds) % 7 && f.uHeight == 16 && f.uBitsPerPixel == 8 &&
         f.uCodestreamCount == 1 && f.pCodestreams[0] == i;
  }
  Qz_Jp2FreeFileInfo(r.h, &info);
  return ok ? 1 : 0;
}

}  // namespace

QZ_BENCH_FIGURE({"file_info_jpx_vs_buffered_walk", "info", 430, 1.5, JpxFileInfoVsBufferedWalk,
                 "file_info_jpx_layers_match", CheckJpxFileInfo});

}  // namespace qzb
