// Coding-thread setting of the file library: bounds, per-thread scope, and a decode that
// still gives the same pixels whatever the thread count.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/qzfile.h"
#include "qzjp2/qzjp2.h"

namespace {

TEST(FileLibThreads, BoundsAndScope) {
  ASSERT_EQ(0, QzF_GetThreads());
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SetThreads(-1));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, QzF_SetThreads(257));
  // The two refused values must leave the setting alone, so it still reads 0 here.
  EXPECT_EQ(0, QzF_GetThreads());
  ASSERT_EQ(1, QzF_SetThreads(3));
  EXPECT_EQ(3, QzF_GetThreads());
  int other = -1;
  // Joining before other is read makes the unsynchronised write through the captured reference
  // visible without a race.
  std::thread([&] { other = QzF_GetThreads(); }).join();
  EXPECT_EQ(0, other);
  ASSERT_EQ(1, QzF_SetThreads(0));
  EXPECT_EQ(0, QzF_GetThreads());
}

// A 600 x 600 grey image is large enough to be coded on several threads.
TEST(FileLibThreads, DecodeIsTheSameOnOneAndManyThreads) {
  BITMAPHANDLE src{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src, sizeof src, QZK_MEM_CONVENTIONAL, 600, 600, 8, QZK_ORDER_GRAY,
                                  nullptr, 1, nullptr, 0));
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 600; ++x) src.pData[size_t(y) * src.BytesPerLine + x] = uint8_t((x * 7 + y * 3) ^ (x >> 2));
  std::vector<uint8_t> cs(1 << 20);
  uint64_t written = 0;
  ASSERT_EQ(1, QzF_SaveMemory(cs.data(), cs.size(), &written, &src, QZF_FORMAT_J2K, 0, 10, 0, nullptr,
                              nullptr, nullptr, nullptr));
  BITMAPHANDLE one{}, many{};
  ASSERT_EQ(1, QzF_SetThreads(1));
  ASSERT_EQ(1, QzF_LoadMemory(cs.data(), &one, sizeof one, 0, QZK_ORDER_BGR_OR_GRAY, QZF_LOAD_ALLOCATE | QZF_LOAD_STORE,
                              nullptr, nullptr, written, nullptr, nullptr));
  ASSERT_EQ(1, QzF_SetThreads(4));
  ASSERT_EQ(1, QzF_LoadMemory(cs.data(), &many, sizeof many, 0, QZK_ORDER_BGR_OR_GRAY,
                              QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr, nullptr, written, nullptr, nullptr));
  QzF_SetThreads(0);
  ASSERT_EQ(one.uDataSize, many.uDataSize);
  EXPECT_EQ(0, memcmp(one.pData, many.pData, size_t(one.uDataSize)));
  QzK_BitmapFree(&one);
  QzK_BitmapFree(&many);
  QzK_BitmapFree(&src);
}

}  // namespace

// Large colour images are placed in bands on several threads; every band edge and both
// colour orders must give OpenJPEG's own samples exactly.
namespace {

// Decodes a raw codestream from memory with OpenJPEG alone, as the reference for the library's
// result. The caller owns the returned image and must pass it to opj_image_destroy; a failure at
// any step gives null.
opj_image_t* OpenJpegDecode(const std::vector<uint8_t>& cs) {
  struct Src {
    const std::vector<uint8_t>* d;
    size_t pos;
  } src{&cs, 0};
  // src lives on this function's stack, which is enough because the stream that points to it is
  // destroyed before the return.
  opj_stream_t* st = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(st, &src, nullptr);
  opj_stream_set_user_data_length(st, cs.size());
  opj_stream_set_read_function(st, [](void* b, OPJ_SIZE_T n, void* u) -> OPJ_SIZE_T {
    auto* s = static_cast<Src*>(u);
    // OpenJPEG takes a read result of -1 as the end of the stream; returning 0 would not say so.
    if (s->pos >= s->d->size()) return OPJ_SIZE_T(-1);
    n = std::min<OPJ_SIZE_T>(n, s->d->size() - s->pos);
    memcpy(b, s->d->data() + s->pos, n);
    s->pos += n;
    return n;
  });
  opj_stream_set_skip_function(st, [](OPJ_OFF_T n, void* u) -> OPJ_OFF_T {
    // The position may run past the end here; the >= test in the read callback then reports the
    // end of the stream.
    static_cast<Src*>(u)->pos += size_t(n);
    return n;
  });
  opj_stream_set_seek_function(st, [](OPJ_OFF_T n, void* u) -> OPJ_BOOL {
    static_cast<Src*>(u)->pos = size_t(n);
    return OPJ_TRUE;
  });
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  opj_image_t* img = nullptr;
  // The calls must run in this order, and && stops at the first one that fails.
  bool ok = opj_setup_decoder(codec, &p) && opj_read_header(st, codec, &img) && opj_decode(codec, st, img) &&
            opj_end_decompress(codec, st);
  opj_destroy_codec(codec);
  opj_stream_destroy(st);
  // The header step can already have created the image when a later step fails, so it is released
  // here rather than handed out half decoded.
  if (!ok && img) {
    opj_image_destroy(img);
    img = nullptr;
  }
  return img;
}

struct BandCase {
  int32_t bpp;
  int32_t order;  // requested
  int32_t threads;
};

class FileLibBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(FileLibBands, LargeColourImagesGiveOpenJpegSamples) {
  const BandCase tc = GetParam();
  // 1403 is not a multiple of 3, 4 or 16: four threads, for example, would have 350 rows each with
  // 3 left over.
  const int32_t w = 1501, h = 1403;  // over two million pixels; bands of unequal height
  BITMAPHANDLE src{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src, sizeof src, QZK_MEM_CONVENTIONAL, w, h, tc.bpp, QZK_ORDER_BGR, nullptr,
                                  1, nullptr, 0));
  const int32_t ch = tc.bpp / 8;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < ch; ++c)
        src.pData[size_t(y) * src.BytesPerLine + size_t(x) * ch + c] = uint8_t(x * (c + 1) + y * (3 - c) + (x ^ y));
  // The raw size, 1501 x 1403 x 3 = 6,317,709 bytes for 24 bits, is the room given to the
  // codestream.
  std::vector<uint8_t> cs(size_t(w) * h * ch);
  uint64_t written = 0;
  ASSERT_EQ(1, QzF_SaveMemory(cs.data(), cs.size(), &written, &src, QZF_FORMAT_J2K, 0, 30, 0, nullptr, nullptr,
                              nullptr, nullptr));
  // OpenJpegDecode takes the vector's size as the stream length, so the unused tail has to go
  // first.
  cs.resize(written);
  QzK_BitmapFree(&src);

  ASSERT_EQ(1, QzF_SetThreads(tc.threads));
  BITMAPHANDLE bm{};
  // The status is kept and asserted only after the thread count is back at 0, so a failed load
  // cannot affect later tests.
  const int st = QzF_LoadMemory(cs.data(), &bm, sizeof bm, 0, tc.order, QZF_LOAD_ALLOCATE | QZF_LOAD_STORE, nullptr,
                                nullptr, written, nullptr, nullptr);
  QzF_SetThreads(0);
  ASSERT_EQ(1, st);
  opj_image_t* img = OpenJpegDecode(cs);
  ASSERT_NE(nullptr, img);
  ASSERT_EQ(uint32_t(ch), img->numcomps);
  ASSERT_EQ(tc.bpp, bm.BitsPerPixel);
  const bool rgb = tc.order == QZK_ORDER_RGB;
  EXPECT_EQ(rgb ? QZK_ORDER_RGB : QZK_ORDER_BGR, bm.Order);
  // Differences are counted and checked once, since an expectation for each of the millions of
  // samples would be slow and flood the log.
  size_t wrong = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t c = 0; c < ch; ++c) {
      // OpenJPEG's components run red, green, blue. In a BGR row component 0 is therefore at byte
      // 2 and component 2 at byte 0, while a fourth component stays at byte 3 in both orders.
      const int32_t at = (rgb || c == 3) ? c : 2 - c;
      const int32_t* plane = img->comps[c].data + size_t(y) * w;
      const uint8_t* row = bm.pData + size_t(y) * bm.BytesPerLine;
      for (int32_t x = 0; x < w; ++x) wrong += row[size_t(x) * ch + at] != plane[x];
    }
  EXPECT_EQ(0u, wrong);
  opj_image_destroy(img);
  QzK_BitmapFree(&bm);
}

// The cases cover both colour orders, three and four channels, and a single thread as well as
// several.
INSTANTIATE_TEST_SUITE_P(Layouts, FileLibBands,
                         ::testing::Values(BandCase{24, QZK_ORDER_BGR_OR_GRAY, 4}, BandCase{24, QZK_ORDER_RGB, 3},
                                           BandCase{32, QZK_ORDER_BGR, 16}, BandCase{24, QZK_ORDER_BGR, 1}));

}  // namespace

// Large images are copied into the encoder's planes in bands; the codestream must be the
// one the row-by-row copy (taken when a save callback wants the rows in order) gives.
namespace {

// Leaves the row as it is and counts the call through user, which must point to a uint32_t. The
// return value 1 lets the save go on.
int PassRow(BITMAPHANDLE*, unsigned char*, unsigned int, unsigned int, void* user) {
  ++*static_cast<uint32_t*>(user);
  return 1;
}

class FileLibEncodeBands : public ::testing::TestWithParam<int32_t> {};

TEST_P(FileLibEncodeBands, BandedCopyCodesLikeRowByRow) {
  const int32_t bpp = GetParam();
  const int32_t w = 1499, h = 1405;
  const int32_t order = bpp == 8 || bpp == 16 ? QZK_ORDER_GRAY : QZK_ORDER_BGR;
  BITMAPHANDLE src{};
  ASSERT_EQ(1, QzK_BitmapAllocate(&src, sizeof src, QZK_MEM_CONVENTIONAL, w, h, bpp, order, nullptr, 1, nullptr, 0));
  // The fill runs over BytesPerLine, so 16-bit samples and any padding at the row ends get defined
  // bytes too.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t i = 0; i < src.BytesPerLine; ++i)
      src.pData[size_t(y) * src.BytesPerLine + i] = uint8_t((i * 5 + y * 11) ^ (i >> 3));
  SAVEFILEOPTION opts;
  // The defaults have to be loaded before Threads is set, or they would overwrite it.
  ASSERT_EQ(1, QzF_GetDefaultSaveOptions(&opts, sizeof opts));
  opts.Threads = 4;
  std::vector<uint8_t> banded(size_t(src.BytesPerLine) * h), rowwise(banded.size());
  uint64_t nb = 0, nr = 0;
  uint32_t rows = 0;
  ASSERT_EQ(1, QzF_SaveMemory(banded.data(), banded.size(), &nb, &src, QZF_FORMAT_J2K, 0, 25, 0, nullptr, nullptr,
                              nullptr, &opts));
  // The callback and its counter are the only differences from the first save in what is coded and
  // how, so a differing codestream points to the copying of rows.
  ASSERT_EQ(1, QzF_SaveMemory(rowwise.data(), rowwise.size(), &nr, &src, QZF_FORMAT_J2K, 0, 25, 0, PassRow,
                              nullptr, &rows, &opts));
  // One call per row shows that the second save really went through the callback.
  EXPECT_EQ(uint32_t(h), rows);
  ASSERT_EQ(nr, nb);
  EXPECT_EQ(0, memcmp(banded.data(), rowwise.data(), size_t(nb)));
  QzK_BitmapFree(&src);
}

INSTANTIATE_TEST_SUITE_P(Forms, FileLibEncodeBands, ::testing::Values(24, 8, 48));

}  // namespace
