// Every file of the test data through every reading operation, in its file form and
// its memory form: each answers a status (success for the well-formed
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
  ASSERT_TRUE(qzt::ReadFile(file.path(), bytes)) << file.path();
  const bool wellFormed = file.folder != "malformed";
  const bool jpx = ListsJpx(bytes);
  for (const qzt::ReadOp& op : qzt::ReadOps()) {
    const bool mustBeBuilt = qzt::MustBeBuilt(op.name, jpx);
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
      if (st == QZ_ERR_NOT_SUPPORTED) {
        EXPECT_FALSE(mustBeBuilt) << op.name << " is listed as built (robust_ops.h)";
      } else if (wellFormed) {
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
}

// The sweep above has one test per file: a corpus that is not there must not make it
// pass by having none.
TEST(RobustCorpusFiles, AreThere) {
  size_t counts[3] = {0, 0, 0};
  const char* folders[3] = {"valid", "conformance", "malformed"};
  for (const CorpusFile& f : ListCorpus())
    for (int i = 0; i < 3; ++i) counts[i] += f.folder == folders[i];
  EXPECT_GE(counts[0], 4u) << qzt::Corpus("valid");
  EXPECT_GE(counts[1], 9u) << qzt::Corpus("conformance");
  EXPECT_GE(counts[2], 70u) << qzt::Corpus("malformed");
}

// The list of operations that must be built keeps up with what is built: an operation
// that does its work on a small JP2 or JPX file, or saves one, must be listed.
TEST(RobustOps, TheListOfBuiltOperationsIsComplete) {
  BITMAPHANDLE b{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&b, sizeof b, QZK_MEM_CONVENTIONAL, 8, 6, 24, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  for (uint64_t i = 0; i < b.uDataSize; ++i) b.pData[i] = uint8_t(i * 11);
  Bytes saved[2];  // JP2, JPX
  for (int jpx = 0; jpx < 2; ++jpx) {
    HJP2FILEFORMAT h = Qz_Jp2Create();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int st = Qz_Jp2SaveMemory(h, &out, &size, &b, jpx ? JP2_FORMAT_JPX : JP2_FORMAT_JP2, 0,
                                    0, nullptr, nullptr, nullptr);
    if (st == 1) saved[jpx].assign(out, out + size);
    if (out) QzK_CallerFree(out, __LINE__, __FILE__);
    Qz_Jp2Destroy(h);
    if (st == QZ_ERR_NOT_SUPPORTED)
      EXPECT_FALSE(qzt::MustBeBuilt("Save", jpx)) << "Save (JPX " << jpx << ") is listed but not built";
    else
      EXPECT_TRUE(qzt::MustBeBuilt("Save", jpx)) << "Save (JPX " << jpx << ") is built: list it";
  }
  QzK_BitmapFree(&b);
  ASSERT_GT(saved[0].size(), 40u);
  // A JPX file made of the JP2 one: "jpx " as brand and first compatible brand.
  const Bytes jpx = qzt::B().raw(Bytes(saved[0].begin(), saved[0].begin() + 12))
                        .raw(qzt::Box("ftyp", qzt::B().fourcc("jpx ").u32(0).fourcc("jpx ").fourcc("jp2 ")))
                        .raw(Bytes(saved[0].begin() + 32, saved[0].end()));
  ASSERT_TRUE(ListsJpx(jpx));
  const Bytes* samples[2] = {&saved[0], &jpx};
  for (const qzt::ReadOp& op : qzt::ReadOps()) {
    for (int kind = 0; kind < 2; ++kind) {
      HJP2FILEFORMAT h = Qz_Jp2Create();
      qzt::Input in;
      in.bytes = samples[kind];
      const int st = op.run(h, in).status;
      Qz_Jp2Destroy(h);
      if (st == QZ_ERR_NOT_SUPPORTED)
        EXPECT_FALSE(qzt::MustBeBuilt(op.name, kind)) << op.name << (kind ? " on JPX" : " on JP2")
                                                       << " is listed but not built";
      else
        EXPECT_TRUE(qzt::MustBeBuilt(op.name, kind))
            << op.name << (kind ? " on JPX" : " on JP2") << " is built (status " << st
            << "): add it to kMustBeBuilt in robust_ops.h";
    }
  }
}

std::string TestName(const ::testing::TestParamInfo<CorpusFile>& info) {
  std::string s = info.param.folder + "_" + info.param.name;
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(SharedFiles, RobustCorpus, ::testing::ValuesIn(ListCorpus()), TestName);

}  // namespace
