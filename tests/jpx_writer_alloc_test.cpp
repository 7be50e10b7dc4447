// Every kernel allocation of the JPX saves and of the append of frames failing in turn: a
// status, nothing left live, and an append that fails leaves the file as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jpx_writer_support.h"
#include "robust_ops.h"

using namespace qzt;

namespace {

// Runs `op` with its n-th allocation failing for n = 1, 2, ... until ten runs in a row give
// the undisturbed result.
void FailEachAllocation(const char* what, const std::function<OpResult()>& op) {
  // The undisturbed run gives the status and digest that later runs are measured against, so op
  // must give the same output each time it is called.
  const OpResult clean = op();
  ASSERT_EQ(1, clean.status) << what;
  int quiet = 0;
  for (long n = 1; n < 20000 && quiet < 10; ++n) {
    SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(n) + " fails");
    QZK_STATS before{};
    QzK_GetStats(&before);
    QzK_FailAllocationAfter(n);
    const OpResult r = op();
    // Disarmed at once, so that the checks and the next round's setup run without a forced
    // failure.
    QzK_FailAllocationAfter(0);
    QZK_STATS afterStats{};
    QzK_GetStats(&afterStats);
    EXPECT_TRUE(SameLiveCounts(before, afterStats)) << "kernel allocations left live";
    EXPECT_LE(r.status, 1);
    EXPECT_NE(r.status, 0);
    // An operation may get over a failed allocation and still succeed, but then its output must be
    // the same as the undisturbed one.
    if (r.status == 1) {
      EXPECT_TRUE(r == clean) << "success with a different result";
    }
    // One clean result does not prove that n has passed the last allocation, since a failure may
    // have been absorbed. If runs 41 to 50 are clean the loop ends; if run 45 differs, the count
    // starts again at 46.
    quiet = r == clean ? quiet + 1 : 0;
    if (::testing::Test::HasFailure()) return;
  }
  // Reached with fewer than ten when n came to its limit of 20000 first.
  EXPECT_EQ(10, quiet) << what << ": never ran undisturbed";
}

// The bytes count towards the digest on success only, so what a failed run left behind does not
// affect the comparison.
OpResult Digested(int status, const Bytes& bytes) {
  OpResult r;
  r.status = status;
  if (status == 1) r.digest = Digest().bytes(bytes.data(), bytes.size()).value();
  return r;
}

TEST(JpxWriterAllocation, SavesSurviveEachFailedAllocation) {
  // The inputs are made outside the operation: their allocations are not made to fail, and they
  // are live in both counts.
  Bitmap a(9, 5, 24, QZK_ORDER_BGR, 1), b(6, 4, 8, QZK_ORDER_BGR, 2), op(3, 2, 8, QZK_ORDER_GRAY, 3);
  List list({&a.bm, &b.bm});
  Layers layers;
  layers.add(&a.bm, &op.bm, &op.bm).add(&b.bm);
  TempFile f(".jpx");
  // A depth asked for: the changed copies are made (and released) too.
  for (int bpp : {0, 32}) {
    const std::string depth = " at " + std::to_string(bpp);
    for (int memory = 0; memory < 2; ++memory) {
      for (int kind = 0; kind < 3; ++kind) {
        const std::string name = std::string(kind == 0 ? "SaveList" : kind == 1 ? "SaveComposite" : "Save") +
                                 (memory ? "Memory" : "") + depth;
        FailEachAllocation(name.c_str(), [&]() -> OpResult {
          // The handle is made inside the operation, so its creation is swept as well. A null
          // handle is reported as out of memory, the status a failed allocation stands for here.
          HJP2FILEFORMAT h = Qz_Jp2Create();
          if (!h) return {QZ_ERR_OUT_OF_MEMORY, 0};
          unsigned char* block = nullptr;
          unsigned long size = 0;
          int st;
          if (memory) {
            st = kind == 0   ? Qz_Jp2SaveListMemory(h, &block, &size, list.list, JP2_FORMAT_JPX, bpp, 0,
                                                    nullptr, nullptr, nullptr)
                 : kind == 1 ? Qz_Jp2SaveCompositeMemory(h, &block, &size, layers.get(), JP2_FORMAT_JPX,
                                                         bpp, 0, nullptr, nullptr, nullptr)
                             : Qz_Jp2SaveMemory(h, &block, &size, &b.bm, JP2_FORMAT_JPX, bpp, 0, nullptr,
                                                nullptr, nullptr);
          } else {
            st = kind == 0   ? Qz_Jp2SaveList(h, f.c(), list.list, JP2_FORMAT_JPX, bpp, 0, nullptr,
                                              nullptr, nullptr)
                 : kind == 1 ? Qz_Jp2SaveComposite(h, f.c(), layers.get(), JP2_FORMAT_JPX, bpp, 0,
                                                   nullptr, nullptr, nullptr)
                             : Qz_Jp2Save(h, f.c(), &b.bm, JP2_FORMAT_JPX, bpp, 0, nullptr, nullptr,
                                          nullptr);
          }
          // The handle goes before the block is taken, so the block must not depend on it. Both
          // have to be gone when the operation returns, or the live counts differ.
          Qz_Jp2Destroy(h);
          const Bytes out = memory ? TakeBlock(block, size) : f.Read();
          return Digested(st, out);
        });
      }
    }
  }
}

TEST(JpxWriterAllocation, AppendsSurviveEachFailedAllocationAndLeaveTheFile) {
  Bitmap a(9, 5, 24, QZK_ORDER_BGR, 4), b(6, 4, 8, QZK_ORDER_BGR, 5), op(3, 2, 8, QZK_ORDER_GRAY, 6);
  // This handle only prepares the source files and stays outside the sweeps.
  Handle h0;
  Layers saved;
  saved.add(&a.bm, &op.bm);
  List plain({&a.bm, &b.bm});
  // Files with layer headers and without.
  const Bytes files[] = {SaveCompositeBytes(h0, saved.get()), SaveListBytes(h0, plain.list)};
  Layers added;
  added.add(&b.bm, &op.bm).add(&a.bm);
  for (const Bytes& original : files) {
    TempFile f(".jpx");
    for (int memory = 0; memory < 2; ++memory) {
      FailEachAllocation(memory ? "AppendFramesMemory" : "AppendFrames", [&]() -> OpResult {
        // Each run starts from the original file. Otherwise the frames of earlier successful runs
        // would pile up and the digest would no longer match the undisturbed one.
        f.Write(original);
        HJP2FILEFORMAT h = Qz_Jp2Create();
        if (!h) return {QZ_ERR_OUT_OF_MEMORY, 0};
        int st;
        Bytes out;
        if (memory) {
          unsigned char* block = nullptr;
          unsigned long size = 0;
          st = Qz_Jp2AppendFramesMemory(h, original.data(), original.size(), &block, &size,
                                        added.get(), 32, 0, nullptr, nullptr, nullptr);
          out = TakeBlock(block, size);
        } else {
          st = Qz_Jp2AppendFrames(h, f.c(), added.get(), 32, 0, nullptr, nullptr, nullptr);
          out = f.Read();
        }
        Qz_Jp2Destroy(h);
        // A failed append hands back, or leaves, the file as it was (a memory form that
        // could not copy the input hands back nothing).
        if (st != 1) {
          EXPECT_TRUE(out == original || (memory && out.empty())) << st;
        }
        return Digested(st, out);
      });
    }
  }
}

}  // namespace
