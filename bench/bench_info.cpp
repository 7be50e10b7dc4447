// Figures of the file description: the library's file info against walks of the box
// headers.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

Measured FileInfoVsHeaderWalk(Run& r) {
  QZ_JP2_FILEINFO info;
  uint32_t xml = 0;
  // Freeing the record is not part of the figure.
  auto qz = [&] {
    std::memset(&info, 0, sizeof info);
    info.uStructSize = sizeof info;
    Timed t = Time([&] { return Qz_Jp2GetFileInfo(r.h, r.xmlFile.c_str(), &info); });
    xml = info.Xml.uCount;
    Qz_Jp2FreeFileInfo(r.h, &info);
    return t;
  };
  auto walk = [&] {
    return Time([&] { return HeaderWalk(r.xmlFile.c_str()) == r.o.boxes + 4 ? 1 : -1; });
  };
  Samples tq, tw;
  int st = Pair(r.o.reps, qz, walk, tq, tw);
  if (st != 1) return Failed("Qz_Jp2GetFileInfo or the header walk", st);
  double v = Report("file_info_vs_header_walk", "file_info", "header_walk", tq, tw, "%.2f");
  Line("file_info_xml_boxes", "%.0f", double(xml));
  return Value(v);
}

}  // namespace

QZ_BENCH_FIGURE({"file_info_vs_header_walk", "info", 400, 2.0, FileInfoVsHeaderWalk, nullptr, nullptr});

}  // namespace qzb
