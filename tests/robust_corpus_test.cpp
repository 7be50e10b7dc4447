// Every file of the shared corpus through every reading operation that is built, in its
// file form and its memory form: each answers a status (success for the well-formed
// files), both forms agree, nothing stays live after a file, and the operations that do
// not decode use no more memory than the file, the reader's 16 MiB buffer and a little.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "robust_ops.h"
#include "support.h"

namespace {

using qzt::Bytes;

struct CorpusFile {
  std::string folder;  // valid, conformance or malformed
  std::string name;
  std::string path() const { return qzt::Corpus(folder + "/" + name); }
};

void PrintTo(const CorpusFile& f, std::ostream* os) { *os << f.folder << "/" << f.name; }

std::vector<CorpusFile> ListCorpus() {
  std::vector<CorpusFile> files;
  for (const char* folder : {"valid", "conformance", "malformed"}) {
    DIR* dir = opendir(qzt::Corpus(folder).c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (auto& n : names) files.push_back({folder, n});
  }
  return files;
}

// "jpx " in the compatibility list of a file type box right after the signature.
bool ListsJpx(const Bytes& b) {
  if (b.size() < 28) return false;
  auto u32 = [&](size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  const uint32_t lbox = u32(12);
  if (u32(16) != 0x66747970u || lbox < 16 || 12 + size_t(lbox) > b.size()) return false;
  for (size_t at = 28; at + 4 <= 12 + size_t(lbox); at += 4)
    if (u32(at) == 0x6A707820u) return true;
  return false;
}

class RobustCorpus : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(RobustCorpus, EveryReadingOperationAnswersAndReleasesEverything) {
  const CorpusFile& file = GetParam();
  Bytes bytes;
  {
    FILE* f = std::fopen(file.path().c_str(), "rb");
    ASSERT_NE(f, nullptr) << file.path();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  const bool wellFormed = file.folder != "malformed";
  const bool jpx = ListsJpx(bytes);
  int built = 0;

  for (const qzt::ReadOp& op : qzt::ReadOps()) {
    if (!qzt::IsBuilt(op)) continue;
    ++built;
    qzt::OpResult results[2];
    for (int memory = 0; memory < 2; ++memory) {
      SCOPED_TRACE(std::string(op.name) + (memory ? "Memory " : " ") + file.folder + "/" + file.name);
      QZK_STATS before{};
      QzK_GetStats(&before);
      QzK_ResetPeak();
      HJP2FILEFORMAT h = Qz_Jp2Create();
      ASSERT_NE(h, nullptr);
      qzt::Input in;
      in.path = file.path();
      if (memory) in.bytes = &bytes;
      results[memory] = op.run(h, in);
      Qz_Jp2Destroy(h);
      QZK_STATS after{};
      QzK_GetStats(&after);
      EXPECT_TRUE(qzt::SameLiveCounts(before, after)) << "kernel allocations left live";
      const int st = results[memory].status;
      EXPECT_LE(st, 1);
      EXPECT_NE(st, 0);
      // The JPX side answers QZ_ERR_NOT_SUPPORTED until it is built.
      if (wellFormed && !(jpx && st == QZ_ERR_NOT_SUPPORTED)) {
        EXPECT_EQ(st, 1);
      }
      if (!op.decodes) {
        const int64_t peak = after.peakBytes - before.liveBytes;
        EXPECT_LE(peak, 2 * int64_t(bytes.size()) + (int64_t(17) << 20))
            << "peak " << peak << " for " << bytes.size() << " bytes";
      }
    }
    EXPECT_EQ(results[0].status, results[1].status) << op.name << ": file and memory forms differ";
    EXPECT_EQ(results[0].digest, results[1].digest) << op.name << ": file and memory forms return different results";
  }
  EXPECT_GT(built, 0);
}

std::string TestName(const ::testing::TestParamInfo<CorpusFile>& info) {
  std::string s = info.param.folder + "_" + info.param.name;
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(SharedFiles, RobustCorpus, ::testing::ValuesIn(ListCorpus()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RobustCorpus);

}  // namespace
