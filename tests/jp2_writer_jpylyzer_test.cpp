// Every kind of JP2 file the writer produces passes jpylyzer's validation (skipped when
// jpylyzer is not installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "jp2_writer_support.h"

using namespace qzt;

namespace {

// Builds one JP2 file for each row of a table of bitmap forms and settings, then runs jpylyzer
// once over all of them and counts the verdicts in its report. FindOnPath locates the tool and
// Count tallies the verdict elements. The TempFile objects stay in a vector until the tool has
// run, because the command names every one of them. A failed save or box call ends the test before
// jpylyzer starts.
std::string FindOnPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + tool;
    // An empty PATH entry, as in "/bin::/usr/bin", has end equal to start and is passed over, so
    // "/jpylyzer" in the root is never tried.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too; the
  // verdict elements searched for here cannot overlap themselves.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Jp2WriterJpylyzer, EveryKindOfOutputIsValidJp2) {
  const std::string jpylyzer = FindOnPath("jpylyzer");
  ASSERT_FALSE(jpylyzer.empty()) << "jpylyzer is not on PATH (scripts/setup.sh installs python3-jpylyzer)";

  struct Kind {
    const char* name;
    int bpp, order, quality, xres;
    bool userBoxes, append;
    // This and the next field have defaults so that most rows can stop at append.
    bool isSigned = false;
    // A resolution set on the handle: capture and display, horizontal then vertical.
    std::vector<uint32_t> resolution = {};
  } kinds[] = {
      {"palette8", 8, QZK_ORDER_BGR, 0, 300, false, false},
      {"grey8", 8, QZK_ORDER_GRAY, 0, 300, false, false},
      {"grey12", 12, QZK_ORDER_GRAY, 0, 300, false, false},
      {"grey16", 16, QZK_ORDER_GRAY, 0, 72, false, false},
      {"rgb24", 24, QZK_ORDER_BGR, 0, 300, false, false},
      {"rgba32", 32, QZK_ORDER_BGR, 0, 300, false, false},
      {"rgb48", 48, QZK_ORDER_BGR, 0, 300, false, false},
      {"rgba64", 64, QZK_ORDER_BGR, 0, 300, false, false},
      {"rgb24_lossy", 24, QZK_ORDER_BGR, 20, 300, false, false},
      {"rgb48_lossy", 48, QZK_ORDER_BGR, 20, 300, false, false},
      {"no_resolution", 24, QZK_ORDER_BGR, 0, 0, false, false},
      {"user_boxes", 24, QZK_ORDER_BGR, 0, 300, true, false},
      {"appended", 24, QZK_ORDER_BGR, 0, 300, false, true},
      {"signed8", 8, QZK_ORDER_GRAY, 0, 300, false, false, true},
      {"signed16", 16, QZK_ORDER_GRAY, 0, 300, false, false, true},
      {"resolution_set_zero", 24, QZK_ORDER_BGR, 0, 300, false, false, false, {0, 0, 0, 0}},
      {"display_only_set", 24, QZK_ORDER_BGR, 0, 300, false, false, false, {0, 0, 150, 150}},
  };
  std::vector<std::unique_ptr<TempFile>> files;
  std::string command = "'" + jpylyzer + "'";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // A width of 45 leaves the 12-bit rows ending in mid-byte: 45 * 12 = 540 bits, or 67 and a
    // half bytes. The fixed seed gives the same noise on each run.
    Bitmap bm(45, 31, k.bpp, k.order, 17);
    bm.bm.XResolution = bm.bm.YResolution = k.xres;
    if (k.isSigned) bm.bm.Flags |= QZK_BMF_SIGNED;
    Handle h;
    // An empty list means no resolution box is set at all, which differs from the row that sets
    // four zeros.
    if (!k.resolution.empty()) {
      QZ_JP2_RESOLUTION_BOX res = {sizeof(QZ_JP2_RESOLUTION_BOX), k.resolution[0],
                                   k.resolution[1], k.resolution[2], k.resolution[3]};
      ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_RESOLUTION_BOX, &res, 1));
    }
    if (k.userBoxes) {
      QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<a>b</a>", 8};
      QZ_JP2_DATA_BOX ipr = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<r/>", 4};
      QZ_JP2_UUID_BOX uuid = {sizeof(QZ_JP2_UUID_BOX), {0, {1, 2, 3}}, (unsigned char*)"d", 1};
      QZ_JP2_UUID ids[1] = {{0, {1, 2, 3}}};
      QZ_JP2_UUID_INFO_BOX info = {};
      info.uStructSize = sizeof info;
      info.UuidList = {0, 1, ids};
      info.Url.pLocation = (unsigned char*)"http://example.org/\0";
      // Counts the 19 characters and the terminating zero written out in the literal; the XML
      // sizes above leave the terminator out.
      info.Url.uLocationSize = 20;
      ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_XML_BOX, &xml, 1));
      ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_IPR_BOX, &ipr, 1));
      ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_BOX, &uuid, 1));
      ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_INFO_BOX, &info, 1));
    }
    files.push_back(std::make_unique<TempFile>(std::string("-") + k.name + ".jp2"));
    TempFile& f = *files.back();
    ASSERT_EQ(1, Qz_Jp2Save(h, f.c(), &bm.bm, JP2_FORMAT_JP2, 0, k.quality, nullptr, nullptr,
                            nullptr));
    if (k.append) {
      // Reopen the codestream box to the end of the file, then append.
      Bytes b = f.Read();
      std::vector<BoxRef> top = TopBoxes(b);
      // Guards the index 3 below, which takes the codestream to be the fourth and last box.
      ASSERT_EQ(4u, top.size());
      // A length of 0 means the box runs to the end of the file. The XML box added next would be
      // taken for codestream data unless the append first writes the real length here.
      b[top[3].offset] = b[top[3].offset + 1] = b[top[3].offset + 2] = b[top[3].offset + 3] = 0;
      f.Write(b);
      QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<x/>", 4};
      ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, &xml, 1));
    }
    command += " '" + f.path() + "'";
  }
  const std::string report = qzt::RunCommand(command + " 2>/dev/null").out;
  // A crash or a missing verdict also fails here, since the count then falls short of the number
  // of files.
  EXPECT_EQ(files.size(), Count(report, "<isValid format=\"jp2\">True</isValid>")) << report;
  EXPECT_EQ(0u, Count(report, "<isValid format=\"jp2\">False</isValid>"));
}

}  // namespace
