// JPX reads with every kernel allocation failing in turn: each answers a status, leaves
// nothing live, and a success gives the same layers as an undisturbed read.
#include <gtest/gtest.h>

#include <string>

#include "jpxread_support.h"
#include "robust_ops.h"

namespace {

using namespace jpxr;
using jp2t::ColrEnum;

// Layers of every build: a registered one with a palette, one with an opacity box, one
// with channel definitions, one from an empty codestream header.
Bytes LayeredFile() {
  const Planes index = Pattern(4, 3, {8}, 1), rgba = Pattern(3, 3, {8, 8, 8, 8}, 2),
               ga = Pattern(5, 2, {8, 8}, 3);
  std::vector<std::vector<uint8_t>> rows;
  // A full 256 rows, so every 8-bit index finds one. The third column wraps at a byte: row 100 is
  // {100, 155, 44}, since 300 - 256 = 44.
  for (int i = 0; i < 256; ++i) rows.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
  // Each creg names the codestream at its layer's own index, with a grid the size of that
  // codestream, step 1 and offset 0.
  const Bytes creg = Jpx({Super("jp2h", {Ihdr(index), ColrEnum(16)}),
                          Super("jpch", {Ihdr(index), Pclr(rows), Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}})}),
                          Super("jpch", {Ihdr(ga)}),
                          Super("jplh", {Creg(4, 3, {{0, 1, 1, 0, 0}})}),
                          Super("jplh", {ColrEnum(17), jp2t::Cdef({{0, 0, 1}, {1, 1, 1}}),
                                         Creg(5, 2, {{1, 1, 1, 0, 0}})}),
                          qzt::Box("jp2c", EncodeJ2K(index)), qzt::Box("jp2c", EncodeJ2K(ga))});
  (void)rgba;
  return creg;
}

// No creg here, so layers pair with codestreams by position. The second jpch needs its own ihdr
// because ga differs from jp2h's in size and channel count.
Bytes PlainLayers() {
  const Planes rgba = Pattern(3, 3, {8, 8, 8, 8}, 2), ga = Pattern(5, 2, {8, 8}, 3);
  return Jpx({Super("jp2h", {Ihdr(rgba), ColrEnum(16)}), Empty("jpch"), Super("jpch", {Ihdr(ga)}),
              Super("jplh", {Opct(0)}), Super("jplh", {Cgrp(17), jp2t::Cdef({{0, 0, 1}, {1, 1, 1}})}),
              qzt::Box("jp2c", EncodeJ2K(rgba)), qzt::Box("jp2c", EncodeJ2K(ga))});
}

// What a read gave: its status and the bytes of every slot.
struct Result {
  int status = 0;
  // Depth and pixel bytes of each slot in order, "-" for an empty one: a 24-bit image without
  // opacity planes gives "24:", its bytes, then "--".
  std::string digest;
  bool operator==(const Result& o) const { return status == o.status && digest == o.digest; }
};

// Form 0 reads the composite, 1 the list, 2 the first layer. The handle is created and destroyed
// inside, so its own allocations are also made to fail and live counts can be compared around the
// call.
Result ReadAll(const Bytes& file, int form) {
  Result r;
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return {QZ_ERR_OUT_OF_MEMORY, ""};
  auto add = [&](const BITMAPHANDLE& b) {
    if (!(b.Flags & QZK_BMF_ALLOCATED)) {
      r.digest += "-";
      return;
    }
    r.digest += std::to_string(b.BitsPerPixel) + ":";
    r.digest.append(reinterpret_cast<const char*>(b.pData), size_t(b.uDataSize));
  };
  if (form == 0) {
    QZ_JP2_JPXCOMPOSITE c{sizeof c, nullptr, 0};
    r.status = ReadComposite(h, file, &c);
    for (uint32_t i = 0; i < c.uLayerCount; ++i)
      for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity, &c.pLayers[i].PremultipliedOpacity}) {
        add(*b);
        // Bitmaps go before the records, because b points into the pLayers array that
        // Qz_Jp2FreeComposite releases.
        if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
      }
    if (c.pLayers) Qz_Jp2FreeComposite(h, &c);
  } else if (form == 1) {
    HBITMAPLIST list = nullptr;
    r.status = Qz_Jp2ReadListMemory(h, file.data(), file.size(), &list, 0, 0, nullptr, nullptr,
                                    nullptr, nullptr);
    uint32_t n = 0;
    if (list) QzK_ListCount(list, &n);
    for (uint32_t i = 0; i < n; ++i) {
      BITMAPHANDLE b{};
      QzK_ListGet(list, i, &b, sizeof b);
      add(b);
    }
    if (list) QzK_ListDestroy(list);
  } else {
    BITMAPHANDLE b{};
    r.status = Qz_Jp2ReadMemory(h, file.data(), file.size(), &b, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
    add(b);
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
  }
  Qz_Jp2Destroy(h);
  return r;
}

TEST(JpxReadRobust, EveryAllocationFailingInTurn) {
  for (const Bytes& file : {LayeredFile(), PlainLayers()}) {
    for (int form = 0; form < 3; ++form) {
      const Result clean = ReadAll(file, form);
      ASSERT_EQ(clean.status, 1);
      int quiet = 0;
      // Ten undisturbed results in a row mean n has passed the last allocation: with 40
      // allocations, n = 41 to 50 end the loop. One would not do, as a read may survive a failed
      // allocation with the same result.
      for (long n = 1; n < 5000 && quiet < 10; ++n) {
        SCOPED_TRACE("form " + std::to_string(form) + ", allocation " + std::to_string(n) + " fails");
        QZK_STATS before{}, after{};
        QzK_GetStats(&before);
        QzK_FailAllocationAfter(n);
        const Result r = ReadAll(file, form);
        // Disarmed at once, so that a countdown not used up cannot reach into the next clean read.
        QzK_FailAllocationAfter(0);
        QzK_GetStats(&after);
        EXPECT_TRUE(qzt::SameLiveCounts(before, after)) << "kernel allocations left live";
        EXPECT_LE(r.status, 1);
        // With the check above, this leaves 1 for success and negative values for failures.
        EXPECT_NE(r.status, 0);
        if (r.status == 1 && !(r == clean)) ADD_FAILURE() << "success with a different result";
        quiet = r == clean ? quiet + 1 : 0;
        if (::testing::Test::HasFailure()) return;
      }
      // Fails when the loop ran to its limit of 5000 first.
      EXPECT_EQ(quiet, 10) << "never ran undisturbed";
    }
  }
}

}  // namespace
