// Damaged, truncated and mislabelled files through every reading operation: a status from
// each, nothing left allocated on failure, no allocation sized by a damaged length.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include "jp2read_support.h"

namespace {

using namespace jp2t;

// Puts a corpus of damaged files through file information, bitmap, list, composite and box
// reading. MalformedFiles lists the paths in sorted order, Cases turns each path into a file case
// and a memory case, and the parameterised test hands each case to RunAll. There a single handle
// serves all the operations in turn, so a failed one must leave it usable for the next. Around
// each operation the memory counters are sampled, and the largest peak is checked against a bound
// at the end.
std::vector<std::string> MalformedFiles() {
  std::vector<std::string> names;
  const std::string dir = qzt::Corpus("malformed");
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Takes off what was live before the operation, so memory held earlier does not count: 1000 bytes
// live before and a peak of 5000 give 4000.
int64_t PeakOver(QZK_STATS& before) {
  QZK_STATS after{};
  QzK_GetStats(&after);
  return after.peakBytes - before.liveBytes;
}

// Every operation on one file, in its file form or its memory form.
void RunAll(const std::string& path, bool memory, int64_t* worstPeak) {
  const Bytes bytes = ReadFile(path);
  const char* file = path.c_str();
  const unsigned char* buf = bytes.data();
  const unsigned long size = bytes.size();
  Handle h;
  auto measure = [&](auto op) {
    // The peak has to be reset before the first sample, or an earlier operation's peak would be
    // charged to this one.
    QzK_ResetPeak();
    QZK_STATS before{};
    QzK_GetStats(&before);
    op();
    *worstPeak = std::max(*worstPeak, PeakOver(before));
  };

  measure([&] {
    Info info(h);
    int s = memory ? Qz_Jp2GetFileInfoMemory(h, buf, size, &info.i)
                   : Qz_Jp2GetFileInfo(h, file, &info.i);
    EXPECT_TRUE(s == 1 || s < 0) << s;
  });
  measure([&] {
    Bmp bmp;
    int s = memory ? Qz_Jp2ReadMemory(h, buf, size, &bmp.b, 0, 0, nullptr, nullptr, nullptr, nullptr)
                   : Qz_Jp2Read(h, file, &bmp.b, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // On success the Bmp destructor frees the pixels; on failure the record must not claim to own
    // any.
    if (s != 1) {
      EXPECT_FALSE(bmp.b.Flags & QZK_BMF_ALLOCATED) << s;
    }
  });
  measure([&] {
    HBITMAPLIST list = nullptr;
    int s = memory ? Qz_Jp2ReadListMemory(h, buf, size, &list, 24, 0, nullptr, nullptr, nullptr,
                                          nullptr)
                   : Qz_Jp2ReadList(h, file, &list, 24, 0, nullptr, nullptr, nullptr, nullptr);
    if (s == 1)
      QzK_ListDestroy(list);
    else
      EXPECT_EQ(list, nullptr);
  });
  measure([&] {
    QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 0};
    int s = memory ? Qz_Jp2ReadCompositeMemory(h, buf, size, &comp, 0, 0, nullptr, nullptr,
                                               nullptr, nullptr)
                   : Qz_Jp2ReadComposite(h, file, &comp, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (s == 1) {
      // Success must come with at least one layer, as the first is read unchecked. Its image is
      // freed while pLayers is still valid, before the record is released.
      QzK_BitmapFree(&comp.pLayers[0].Image);
      Qz_Jp2FreeComposite(h, &comp);
    } else {
      EXPECT_EQ(comp.pLayers, nullptr);
    }
  });
  for (int type = JP2_IPR_BOX; type <= JP2_UUID_INFO_BOX; ++type)
    measure([&] {
      void* out = nullptr;
      int s = memory ? Qz_Jp2ReadBoxMemory(h, buf, size, eJP2BOXTYPE(type), &out, 0)
                     : Qz_Jp2ReadBox(h, file, eJP2BOXTYPE(type), &out, 0);
      // Success with a null record is accepted, and there is then nothing to free.
      if (s == 1 && out) Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(type), out, 1);
      if (s != 1) {
        EXPECT_EQ(out, nullptr);
      }
    });
}

struct sCase {
  std::string path;
  bool memory;
};

class Jp2ReadMalformed : public ::testing::TestWithParam<sCase> {};

TEST_P(Jp2ReadMalformed, EveryOperationGivesAStatus) {
  const std::string& path = GetParam().path;
  int64_t peak = 0;
  RunAll(path, GetParam().memory, &peak);
  // The input buffer, the file itself and its image; nothing sized by a damaged field.
  // (The images of these files are all under 40 megapixels at 32 bits.)
  EXPECT_LT(peak, int64_t(16 << 20) + 3 * int64_t(ReadFile(path).size()) + (160 << 20));
}

std::vector<sCase> Cases() {
  std::vector<sCase> cases;
  for (const std::string& path : MalformedFiles())
    for (bool memory : {false, true}) cases.push_back({path, memory});
  return cases;
}

// A corpus directory that cannot be opened gives an empty list and so no cases; this test makes
// that a failure.
TEST(Jp2ReadMalformedCorpus, IsThere) { EXPECT_GT(MalformedFiles().size(), 50u); }

INSTANTIATE_TEST_SUITE_P(Corpus, Jp2ReadMalformed, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<sCase>& p) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique: a-b.jp2 becomes a_b_jp2_File and a_b_jp2_Memory, so files
                           // differing only in punctuation would clash.
                           std::string name = p.param.path.substr(p.param.path.rfind('/') + 1);
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + (p.param.memory ? "_Memory" : "_File");
                         });

}  // namespace
