// Figures of the file description: the library's file info against walks of the box
// headers.
#include <cstring>

#include "bench.h"

namespace qzb {
namespace {

// One description of the file; freeing the record is not part of the time. *xml: the XML
// boxes it found.
Timed TimedFileInfo(Run& r, const std::string& file, int times, uint32_t* xml) {
  QZ_JP2_FILEINFO info;
  double wall = 0, cpu = 0;
  for (int i = 0; i < times; ++i) {
    std::memset(&info, 0, sizeof info);
    info.uStructSize = sizeof info;
    Timed t = Time([&] { return Qz_Jp2GetFileInfo(r.h, file.c_str(), &info); });
    if (xml) *xml = info.Xml.uCount;
    Qz_Jp2FreeFileInfo(r.h, &info);
    if (t.status != 1) return t;
    wall += t.wall;
    cpu += t.cpu;
  }
  return {1, wall, cpu};
}

// The XML boxes the last description found; checked against the file's.
uint32_t g_xmlFound = 0;

Measured FileInfoAgainst(Run& r, const char* name, const char* walkName, long (*walk)(const char*)) {
  auto qz = [&] { return TimedFileInfo(r, r.xmlFile, 1, &g_xmlFound); };
  auto base = [&] { return Time([&] { return walk(r.xmlFile.c_str()) == r.o.boxes + 4 ? 1 : -1; }); };
  Samples tq, tw;
  int st = Pair(r.o.reps, qz, base, tq, tw);
  if (st != 1) return Failed("Qz_Jp2GetFileInfo or the header walk", st);
  return Value(Report(name, "file_info", walkName, tq, tw, "%.2f"));
}

long PlainWalk(const char* path) { return HeaderWalk(path); }
// The file info gives where its boxes lie: so does this walk, in a list of its own.
long BufferedWalk(const char* path) {
  std::vector<BoxLocation> found;
  return BufferedHeaderWalk(path, {}, &found);
}

// For context: the walk of one call per header, which is bound by its calls as the
// library's would be if it made one per header.
Measured FileInfoVsHeaderWalk(Run& r) {
  Measured m = FileInfoAgainst(r, "file_info_vs_header_walk", "header_walk", PlainWalk);
  if (m.ok) Line("file_info_xml_boxes", "%.0f", double(g_xmlFound));
  return m;
}

Measured FileInfoVsBufferedWalk(Run& r) {
  return FileInfoAgainst(r, "file_info_vs_buffered_walk", "buffered_walk", BufferedWalk);
}

int CheckXmlBoxes(Run& r) { return g_xmlFound == uint32_t(r.o.boxes) ? 1 : 0; }

// The description places every XML box and the codestream where the buffered walk finds
// them: box and payload, offset and length.
int CheckPlaces(Run& r) {
  std::vector<BoxLocation> found;
  if (BufferedHeaderWalk(r.xmlFile.c_str(), {}, &found) != r.o.boxes + 4) return -1;
  QZ_JP2_FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.uStructSize = sizeof info;
  const int st = Qz_Jp2GetFileInfo(r.h, r.xmlFile.c_str(), &info);
  if (st != 1) return st;
  auto same = [](const QZ_JP2_BOX_LOCATIONS& t, uint32_t i, const BoxLocation& b) {
    return t.pBoxOffsets[i] == b.boxOffset && t.pBoxLengths[i] == b.boxLength && t.pDataOffsets[i] == b.dataOffset &&
           t.pDataLengths[i] == b.dataLength;
  };
  constexpr uint32_t kXml = 0x786d6c20u, kCodestream = 0x6a703263u;  // "xml ", "jp2c"
  uint32_t xml = 0, codestreams = 0;
  int ok = 1;
  for (const BoxLocation& b : found) {
    if (b.type == kXml) ok = ok && xml < info.Xml.uCount && same(info.Xml, xml++, b);
    if (b.type == kCodestream)
      ok = ok && codestreams < info.Codestreams.uCount && same(info.Codestreams, codestreams++, b);
  }
  ok = ok && xml == uint32_t(r.o.boxes) && xml == info.Xml.uCount && codestreams == 1 && info.Codestreams.uCount == 1;
  Qz_Jp2FreeFileInfo(r.h, &info);
  return ok;
}

// A JP2 of a few kilobytes: OpenJPEG's file of a 128 x 128 picture.
std::string SmallFile(Run& r) {
  const std::string path = r.Scratch("small.jp2");
  if (FileSize(path) > 0) return path;
  BITMAPHANDLE bm{};
  if (MakeImage(&bm, 128) != 1) return std::string();
  opj_image_t* img = ToOpjImage(&bm);
  QzK_BitmapFree(&bm);
  bool ok = img && OpjEncodeFile(img, path, r.o.ratio, 1);
  if (img) opj_image_destroy(img);
  return ok ? path : std::string();
}

// Describing a small file costs the open and the first reads, not the walk: each timing
// is of many descriptions against as many opens, reads and walks of the same file.
Measured SmallFileInfo(Run& r) {
  const std::string file = SmallFile(r);
  if (file.empty()) return Failed("OpenJPEG's save of the small file", -1);
  const long boxes = BufferedHeaderWalk(file.c_str());
  constexpr int kTimes = 400;
  auto qz = [&] { return TimedFileInfo(r, file, kTimes, nullptr); };
  auto base = [&] {
    return Time([&] {
      for (int i = 0; i < kTimes; ++i)
        if (BufferedWalk(file.c_str()) != boxes) return -1;
      return 1;
    });
  };
  Samples tq, tw;
  int st = Pair(r.o.reps, qz, base, tq, tw);
  if (st != 1 || boxes < 4) return Failed("Qz_Jp2GetFileInfo or the header walk", st);
  double v = Report("small_file_info_vs_buffered_walk", "small_file_info_x400", "small_buffered_walk_x400", tq,
                    tw, "%.2f");
  Line("small_file_bytes", "%.0f", double(FileSize(file)));
  return Value(v);
}

// The description of the small file names its codestream and its size.
int CheckSmallFile(Run& r) {
  QZ_JP2_FILEINFO info;
  std::memset(&info, 0, sizeof info);
  info.uStructSize = sizeof info;
  int st = Qz_Jp2GetFileInfo(r.h, r.Scratch("small.jp2").c_str(), &info);
  int ok = st == 1 && info.Codestreams.uCount == 1 && info.uFrameCount == 1 &&
           info.pFrames[0].uWidth == 128 && info.pFrames[0].uHeight == 128
           ? 1
           : 0;
  Qz_Jp2FreeFileInfo(r.h, &info);
  return ok;
}

}  // namespace

QZ_BENCH_FIGURE({"file_info_vs_header_walk", "info", 400, 2.0, FileInfoVsHeaderWalk, "file_info_boxes_match",
                 CheckXmlBoxes});
QZ_BENCH_FIGURE({"file_info_vs_buffered_walk", "info", 410, 1.5, FileInfoVsBufferedWalk, "file_info_places_match_walk",
                 CheckPlaces});
QZ_BENCH_FIGURE({"small_file_info_vs_buffered_walk", "info", 420, 2.0, SmallFileInfo, "small_file_info_match",
                 CheckSmallFile});

}  // namespace qzb
