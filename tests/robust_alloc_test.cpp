// Every kernel allocation of an operation failing in turn: the operation answers a status
// (the out-of-memory code, or success when it could do without that block), hands back
// nothing it did not report, and leaves nothing live. Then it runs as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openjpeg_files.h"
#include "robust_ops.h"
#include "support.h"

namespace {

using qzt::Bytes;

// A small JP2 file this library saves: a 24-bit image with an XML, a UUID and a UUID
// info box after the codestream.
Bytes SmallFile() {
  BITMAPHANDLE b{};
  if (QzK_BitmapAllocate(&b, sizeof b, QZK_MEM_CONVENTIONAL, 13, 7, 24, QZK_ORDER_BGR, nullptr, 1,
                         nullptr, 0) != 1)
    return {};
  for (uint64_t i = 0; i < b.uDataSize; ++i) b.pData[i] = uint8_t(i * 13);
  b.XResolution = 300;
  b.YResolution = 200;
  HJP2FILEFORMAT h = Qz_Jp2Create();
  unsigned char xmlText[] = "<a>x</a>";
  QZ_JP2_DATA_BOX xml{sizeof(QZ_JP2_DATA_BOX), xmlText, 8};
  unsigned char uuidData[] = "data";
  QZ_JP2_UUID_BOX uuid{};
  uuid.uStructSize = sizeof uuid;
  uuid.Uuid.uStructSize = sizeof uuid.Uuid;
  for (int i = 0; i < 16; ++i) uuid.Uuid.Uuid[i] = uint8_t(i + 1);
  uuid.pData = uuidData;
  uuid.uDataSize = 4;
  QZ_JP2_UUID ids[1] = {uuid.Uuid};
  unsigned char url[] = "http://example.invalid/";
  QZ_JP2_UUID_INFO_BOX info{};
  info.uStructSize = sizeof info;
  info.UuidList.uStructSize = sizeof info.UuidList;
  info.UuidList.uCount = 1;
  info.UuidList.pUuids = ids;
  info.Url.uStructSize = sizeof info.Url;
  info.Url.pLocation = url;
  info.Url.uLocationSize = sizeof url - 1;
  Bytes out;
  if (Qz_Jp2SetBoxes(h, JP2_XML_BOX, &xml, 1) == 1 && Qz_Jp2SetBoxes(h, JP2_UUID_BOX, &uuid, 1) == 1 &&
      Qz_Jp2SetBoxes(h, JP2_UUID_INFO_BOX, &info, 1) == 1) {
    unsigned char* block = nullptr;
    unsigned long size = 0;
    if (Qz_Jp2SaveMemory(h, &block, &size, &b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr) == 1)
      out.assign(block, block + size);
    if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  }
  Qz_Jp2Destroy(h);
  QzK_BitmapFree(&b);
  return out;
}

// Runs `op` with its n-th allocation failing, for n = 1, 2, ... until ten runs in a row
// give the undisturbed result (the operation has fewer allocations than n by then).
template <class Op>
void FailEachAllocation(const char* what, Op op) {
  const qzt::OpResult clean = op();
  ASSERT_EQ(1, clean.status) << what;
  int quiet = 0;
  for (long n = 1; n < 5000 && quiet < 10; ++n) {
    SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(n) + " fails");
    QZK_STATS before{};
    QzK_GetStats(&before);
    QzK_FailAllocationAfter(n);
    const qzt::OpResult r = op();
    QzK_FailAllocationAfter(0);
    QZK_STATS after{};
    QzK_GetStats(&after);
    EXPECT_TRUE(qzt::SameLiveCounts(before, after)) << "kernel allocations left live";
    EXPECT_LE(r.status, 1);
    EXPECT_NE(r.status, 0);
    if (r.status == 1 && !(r == clean)) {
      ADD_FAILURE() << "success with a different result";
    }
    quiet = r == clean ? quiet + 1 : 0;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(10, quiet) << what << ": never ran undisturbed";
  EXPECT_TRUE(op() == clean) << what << ": differs after the failures";
}

TEST(RobustAllocation, EveryReadingOperationSurvivesEachFailedAllocation) {
  const Bytes file = SmallFile();
  ASSERT_FALSE(file.empty());
  qzt::TempFile temp(".jp2");
  temp.Write(file);
  int built = 0;
  // The box fetch on the JP2 kinds only: the other kinds fail before they allocate.
  static const qzt::ReadOp lightBoxes = {"ReadBox", &qzt::OpReadJp2Boxes, false};
  for (const qzt::ReadOp& listed : qzt::ReadOps()) {
    if (!qzt::MustBeBuilt(listed.name, false)) continue;
    const qzt::ReadOp& op = std::string(listed.name) == "ReadBox" ? lightBoxes : listed;
    ++built;
    for (int memory = 0; memory < 2; ++memory) {
      const std::string name = std::string(op.name) + (memory ? "Memory" : "");
      FailEachAllocation(name.c_str(), [&] {
        HJP2FILEFORMAT h = Qz_Jp2Create();
        if (!h) return qzt::OpResult{QZ_ERR_OUT_OF_MEMORY, 0};
        qzt::Input in;
        in.path = temp.path();
        if (memory) in.bytes = &file;
        const qzt::OpResult r = op.run(h, in);
        Qz_Jp2Destroy(h);
        return r;
      });
    }
  }
  EXPECT_GT(built, 0);
}

// The conversions other writers' forms need: sYCC with 4:2:0 chroma, and grey with a
// narrow opacity and no channel definitions, through the single-bitmap read.
TEST(RobustAllocation, ConversionsOfOtherWritersFormsSurviveEachFailedAllocation) {
  const struct {
    const char* name;
    Bytes file;
  } files[] = {
      {"sYCC 4:2:0", qzt::OpenJpegJp2({{8}, {8, 2, 2}, {8, 2, 2}}, OPJ_CLRSPC_SYCC, 9, 7)},
      {"grey, 4-bit opacity", qzt::OpenJpegJp2({{8}, {4}}, OPJ_CLRSPC_GRAY, 8, 4)},
  };
  for (const auto& f : files) {
    ASSERT_FALSE(f.file.empty()) << f.name;
    for (int order : {QZK_ORDER_RGB, QZK_ORDER_BGR_OR_GRAY})
      FailEachAllocation(f.name, [&] {
        HJP2FILEFORMAT h = Qz_Jp2Create();
        if (!h) return qzt::OpResult{QZ_ERR_OUT_OF_MEMORY, 0};
        BITMAPHANDLE b{};
        b.uStructSize = sizeof b;
        qzt::OpResult r;
        r.status = Qz_Jp2ReadMemory(h, f.file.data(), f.file.size(), &b, 0, order, nullptr,
                                    nullptr, nullptr, nullptr);
        if (b.Flags & QZK_BMF_ALLOCATED) {
          qzt::Digest d;
          qzt::DigestBitmap(d, b);
          r.digest = d.value();
          QzK_BitmapFree(&b);
        }
        Qz_Jp2Destroy(h);
        return r;
      });
  }
}

TEST(RobustAllocation, SaveSurvivesEachFailedAllocation) {
  BITMAPHANDLE b{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&b, sizeof b, QZK_MEM_CONVENTIONAL, 9, 5, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  for (uint64_t i = 0; i < b.uDataSize; ++i) b.pData[i] = uint8_t(i * 5);
  qzt::TempFile temp(".jp2");
  for (int memory = 0; memory < 2; ++memory) {
    FailEachAllocation(memory ? "SaveMemory" : "Save", [&] {
      qzt::OpResult r;
      HJP2FILEFORMAT h = Qz_Jp2Create();
      if (!h) return qzt::OpResult{QZ_ERR_OUT_OF_MEMORY, 0};
      qzt::Digest d;
      if (memory) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        r.status = Qz_Jp2SaveMemory(h, &out, &size, &b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr);
        if (out) {
          if (r.status == 1) d.bytes(out, size);
          QzK_CallerFree(out, __LINE__, __FILE__);
        }
      } else {
        r.status = Qz_Jp2Save(h, temp.c(), &b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr);
        if (r.status == 1) {
          const Bytes saved = temp.Read();
          d.bytes(saved.data(), saved.size());
        }
      }
      Qz_Jp2Destroy(h);
      r.digest = d.value();
      return r;
    });
  }
  QzK_BitmapFree(&b);
}

}  // namespace
