// Reading chosen frames: only the codestreams those frames use are decoded, the frames
// come back in the order asked for, and each is what the whole-file composite read gives
// as that layer, on files of our writer and on the corpus's JPX files.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jpx_writer_support.h"
#include "jpxread_support.h"
#include "platform/qzfile.h"

using namespace qzt;

namespace {

// Owns the description of one file: the constructor fills i and the destructor frees it through
// the same handle, so pointers taken from it, such as pFrames, must not be used after the Info
// goes out of scope.
struct Info {
  QZ_JP2_FILEINFO i{};
  HJP2FILEFORMAT h;
  Info(HJP2FILEFORMAT handle, const Bytes& file) : h(handle) {
    // The struct tells the library its own size, so this has to be set before the call.
    i.uStructSize = sizeof i;
    // An EXPECT, because gtest's ASSERT macros return from the function and do not compile in a
    // constructor. A failed call is recorded and the test runs on, so callers check the counts
    // they rely on.
    EXPECT_EQ(1, Qz_Jp2GetFileInfoMemory(h, file.data(), file.size(), &i));
  }
  ~Info() { Qz_Jp2FreeFileInfo(h, &i); }
};

// Memory form with the arguments these tests don't vary filled in. The list is taken by value,
// which lets callers write it in braces and gives the call a pointer it may write through. An
// empty list goes through as a count of 0, and the status is returned unchecked so that refusals
// can be tested too.
int ReadFrames(HJP2FILEFORMAT h, const Bytes& file, std::vector<unsigned> frames,
               QZ_JP2_JPXCOMPOSITE* out, int bpp = 0) {
  return Qz_Jp2ReadFramesMemory(h, file.data(), file.size(), out, frames.data(),
                                unsigned(frames.size()), bpp, QZK_ORDER_BGR_OR_GRAY, nullptr,
                                nullptr, nullptr, nullptr);
}

// Compares one bitmap of a layer, which may be absent. Both sides must agree on whether it is
// there before any pixels are compared, so a plane that was lost or made up fails here rather than
// inside the image comparison.
void ExpectSameSlot(const BITMAPHANDLE& want, const BITMAPHANDLE& got) {
  const bool filled = want.Flags & QZK_BMF_ALLOCATED;
  ASSERT_EQ(filled, bool(got.Flags & QZK_BMF_ALLOCATED));
  if (filled) ExpectSameImage(want, got);
}

// The traces name the slot in a failure message, since the three comparisons go through the same
// helper and would otherwise look alike.
void ExpectSameLayer(const QZ_JP2_JPXLAYER& want, const QZ_JP2_JPXLAYER& got) {
  {
    SCOPED_TRACE("image");
    ExpectSameSlot(want.Image, got.Image);
  }
  {
    SCOPED_TRACE("opacity");
    ExpectSameSlot(want.Opacity, got.Opacity);
  }
  {
    SCOPED_TRACE("premultiplied");
    ExpectSameSlot(want.PremultipliedOpacity, got.PremultipliedOpacity);
  }
}

// Each frame alone decodes its own codestreams only and is the composite's layer; all the
// frames asked for backwards come back backwards.
void ExpectFramesAreLayers(const Bytes& file) {
  Handle h;
  Info info(h, file);
  const uint32_t n = info.i.uFrameCount;
  // With no frames the loops below would pass without checking anything.
  ASSERT_GT(n, 0u);
  // The reference for all the comparisons below. It is read before the first load count is taken,
  // so its own decodes don't enter the differences.
  jpxr::Composite whole(h);
  ASSERT_EQ(1, jpxr::ReadComposite(h, file, &whole.c));
  ASSERT_EQ(n, whole.c.uLayerCount);
  for (uint32_t f = 0; f < n; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    // A frame may list a codestream more than once, while the expected number of decodes is that
    // of distinct ones: a list of 2, 0, 2 sorts to 0, 2, 2 and shrinks to 0, 2, so two decodes are
    // expected. The sort is needed because std::unique drops only neighbouring duplicates.
    std::vector<uint32_t> used(info.i.pFrames[f].pCodestreams,
                               info.i.pFrames[f].pCodestreams + info.i.pFrames[f].uCodestreamCount);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    jpxr::Composite one(h);
    // The counter is a running total, so decodes are measured as the difference around a single
    // call. Nothing else that decodes may come between the two readings.
    const uint64_t before = QzF_LoadCount();
    ASSERT_EQ(1, ReadFrames(h, file, {f}, &one.c));
    // The number of decodes is checked just for files described as JPX. For the others the layer
    // comparison below still applies.
    if (info.i.uFormat == JP2_FORMAT_JPX) {
      EXPECT_EQ(used.size(), QzF_LoadCount() - before);
    }
    ASSERT_EQ(1u, one.c.uLayerCount);
    ExpectSameLayer(whole[f], one[0]);
  }
  std::vector<unsigned> backwards;
  // The test compares before it decrements, which lets an unsigned counter reach 0 and stop: for n
  // = 3 it pushes 2, 1, 0.
  for (uint32_t f = n; f-- > 0;) backwards.push_back(f);
  jpxr::Composite all(h);
  ASSERT_EQ(1, ReadFrames(h, file, backwards, &all.c));
  ASSERT_EQ(n, all.c.uLayerCount);
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE("backwards " + std::to_string(i));
    // Slot i of the backwards read holds frame n - 1 - i: with three frames, slot 0 is matched
    // with layer 2 of the whole read.
    ExpectSameLayer(whole[n - 1 - i], all[i]);
  }
}

}  // namespace

TEST(JpxFrames, OurListsAndCompositesReadFrameByFrame) {
  // The bitmaps differ in size, depth or colour order, so a frame given in the place of another
  // doesn't pass unnoticed. grey and palette share size and depth and differ in the order they are
  // declared with.
  Bitmap grey(10, 6, 8, QZK_ORDER_GRAY, 2), g12(7, 9, 12, QZK_ORDER_GRAY, 3),
      c24(5, 4, 24, QZK_ORDER_BGR, 5), c32(5, 4, 32, QZK_ORDER_BGR, 6),
      palette(10, 6, 8, QZK_ORDER_BGR, 1);
  Handle h;
  {
    SCOPED_TRACE("list of differing forms (layer headers without registration)");
    List list({&grey.bm, &c24.bm, &g12.bm, &c32.bm, &palette.bm});
    ExpectFramesAreLayers(SaveListBytes(h, list.list));
  }
  {
    SCOPED_TRACE("list of one form (no layer headers)");
    List list({&c24.bm, &c24.bm, &c24.bm});
    ExpectFramesAreLayers(SaveListBytes(h, list.list));
  }
  {
    SCOPED_TRACE("composite with planes (registered layers)");
    Bitmap image(12, 8, 24, QZK_ORDER_BGR, 10), opacity(12, 8, 24, QZK_ORDER_BGR, 11),
        second(20, 10, 48, QZK_ORDER_BGR, 12), small(10, 5, 8, QZK_ORDER_GRAY, 13),
        premultiplied(7, 4, 8, QZK_ORDER_GRAY, 14), third(9, 9, 8, QZK_ORDER_BGR, 15);
    Layers layers;
    // One layer with opacity, one with both planes and one with neither, so the slot comparison
    // meets filled and empty planes alike.
    layers.add(&image.bm, &opacity.bm).add(&second.bm, &small.bm, &premultiplied.bm).add(&third.bm);
    ExpectFramesAreLayers(SaveCompositeBytes(h, layers.get()));
  }
}

TEST(JpxFrames, CorpusFilesReadFrameByFrame) {
  for (const char* name : {"conformance/file5.jp2", "conformance/file7.jp2", "valid/is_jpx.jp2"}) {
    SCOPED_TRACE(name);
    const Bytes file = qzt::ReadFile(Corpus(name));
    // Ends the whole test at the first name that yields no bytes, instead of letting the helper
    // fail on an empty buffer.
    ASSERT_FALSE(file.empty());
    ExpectFramesAreLayers(file);
  }
}

// Shows that the cost of reading a frame does not grow with the file: the first, a middle and the
// last of 300 frames each take one decode.
TEST(JpxFrames, OneFrameOfManyDecodesOneCodestream) {
  Handle h;
  std::vector<std::unique_ptr<Bitmap>> bitmaps;
  for (int i = 0; i < 300; ++i)
    bitmaps.push_back(std::make_unique<Bitmap>(4 + i % 3, 3, 8, QZK_ORDER_GRAY, uint32_t(100 + i)));
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(1, QzK_ListCreate(&list));
  for (auto& b : bitmaps) {
    BITMAPHANDLE copy{};
    // The list gets copies, because it is destroyed once the file is saved while the originals are
    // still needed as the expected images.
    ASSERT_EQ(1, QzK_BitmapCopy(&copy, &b->bm, sizeof copy));
    ASSERT_EQ(1, QzK_ListInsert(list, -1, &copy));
  }
  const Bytes file = SaveListBytes(h, list);
  QzK_ListDestroy(list);
  for (unsigned f : {0u, 157u, 299u}) {
    jpxr::Composite one(h);
    const uint64_t before = QzF_LoadCount();
    ASSERT_EQ(1, ReadFrames(h, file, {f}, &one.c));
    EXPECT_EQ(1u, QzF_LoadCount() - before);
    ASSERT_EQ(1u, one.c.uLayerCount);
    ExpectSameImage(bitmaps[f]->bm, one[0].Image);
  }
}

// Reader requirements of a codestream profile (3 to 6) and features 12, 18, 19 and 20, over
// layer headers that register nothing: every frames read is the first codestream alone,
// with the file's default header boxes, and decodes nothing else.
TEST(JpxFrames, RequirementsOfASingleLayerReadTheFirstCodestream) {
  Bitmap grey(10, 6, 8, QZK_ORDER_GRAY, 2), c24(5, 4, 24, QZK_ORDER_BGR, 5),
      g12(7, 9, 12, QZK_ORDER_GRAY, 3);
  Handle h;
  List list({&grey.bm, &c24.bm, &g12.bm});
  const Bytes saved = SaveListBytes(h, list.list);
  // The premise of the test: one layer header for each image. If the writer left them out, the
  // cases would exercise something else.
  ASSERT_EQ(3u, OfType(TopBoxes(saved), "jplh").size());
  struct Case {
    const char* what;
    std::vector<uint16_t> features;
    bool last;  // the requirements after the codestreams: the frames walk is redone
    // What the requirements in force at the end should lead to: true for the first codestream as
    // the one layer, whatever was asked for, false for the frames as asked.
    bool single;
    std::vector<uint16_t> replaced;  // a second box at the end, which replaces the first
  } cases[] = {
      {"3, 12, 18, 19, 20", {3, 12, 18, 19, 20}, false, true, {}},
      {"6 among others", {20, 1, 19, 18, 6, 12}, false, true, {}},
      {"after the codestreams", {5, 12, 18, 19, 20}, true, true, {}},
      {"without 20", {3, 12, 18, 19}, false, false, {}},
      {"without a codestream profile", {2, 12, 18, 19, 20}, false, false, {}},
      {"without 20, after the codestreams", {4, 12, 18, 19}, true, false, {}},
      {"replaced after the codestreams", {3, 12, 18, 19, 20}, false, false, {3, 12, 18, 19}},
  };
  const BITMAPHANDLE* images[] = {&grey.bm, &c24.bm, &g12.bm};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = WithRequirements(saved, c.features, c.last);
    // The second box goes after everything else, so a reader going front to back has already met
    // the first box and the codestreams when it learns that feature 20 is gone.
    if (!c.replaced.empty()) file = B().raw(file).raw(RequirementsBox(c.replaced));
    // Lists without frame 0, with frame 0 alone and with frame 0 in the middle. Both decode counts
    // below depend on whether the first codestream was among those asked for.
    for (std::vector<unsigned> frames : {std::vector<unsigned>{2}, {1, 2}, {0}, {2, 0, 1}}) {
      SCOPED_TRACE(::testing::PrintToString(frames));
      jpxr::Composite got(h);
      const uint64_t before = QzF_LoadCount();
      ASSERT_EQ(1, ReadFrames(h, file, frames, &got.c));
      const uint64_t decodes = QzF_LoadCount() - before;
      if (c.single) {
        // One layer comes back even when three frames were asked for, and it is the grey image
        // although a list such as {2} doesn't name frame 0.
        ASSERT_EQ(1u, got.c.uLayerCount);
        ExpectSameImage(grey.bm, got[0].Image);
        // Only the first codestream; requirements that come too late to know cost the
        // frames' own codestreams first, then the first one on a second walk.
        const bool hasFirst = std::count(frames.begin(), frames.end(), 0u) > 0;
        // With late requirements {2} costs 1 + 1 = 2 decodes and {1, 2} costs 3, while {0} stays
        // at 1 and {2, 0, 1} at 3, since the first codestream is already among those decoded. With
        // early requirements every list costs 1.
        EXPECT_EQ(c.last ? frames.size() + (hasFirst ? 0 : 1) : 1u, decodes);
      } else {
        ASSERT_EQ(frames.size(), got.c.uLayerCount);
        for (size_t i = 0; i < frames.size(); ++i) ExpectSameImage(*images[frames[i]], got[uint32_t(i)].Image);
        // A guess the last requirements undo costs the first codestream, then the frames'
        // on a second walk, unless the first codestream was all they asked for.
        const bool walkedAgain = !c.replaced.empty() && (frames.size() > 1 || frames[0] != 0);
        // In the replaced case {2} costs 1 + 1 = 2, {1, 2} costs 3 and {2, 0, 1} costs 4, as the
        // first codestream is then decoded on both walks. {0} costs 1, because the guess already
        // gave what was wanted. The other cases cost one decode for each frame.
        EXPECT_EQ(frames.size() + (walkedAgain ? 1 : 0), decodes);
      }
    }
    // The whole-file reads know no such rule.
    jpxr::Composite whole(h);
    ASSERT_EQ(1, jpxr::ReadComposite(h, file, &whole.c));
    ASSERT_EQ(3u, whole.c.uLayerCount);
    ExpectSameImage(g12.bm, whole[2].Image);
  }
}

TEST(JpxFrames, RefusalsDecodeNothing) {
  Bitmap a(6, 5, 24, QZK_ORDER_BGR, 1), b(6, 5, 8, QZK_ORDER_GRAY, 2);
  Handle h;
  List list({&a.bm, &b.bm});
  // Two frames, so 0 and 1 are valid and 2 is the first number out of range. The JP2 file below
  // has one frame, which makes 1 out of range there.
  const Bytes jpx = SaveListBytes(h, list.list);
  List one({&a.bm});
  const Bytes jp2 = SaveListBytes(h, one.list, 0, 0, JP2_FORMAT_JP2);
  struct Case {
    const char* what;
    const Bytes* file;
    std::vector<unsigned> frames;
  } cases[] = {
      {"a frame asked for twice", &jpx, {1, 0, 1}},
      {"the frame count", &jpx, {2}},
      {"more frames than the file has", &jpx, {0, 1, 0}},
      {"a JP2 file's second frame", &jp2, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jpxr::Composite out(h);
    const uint64_t before = QzF_LoadCount();
    EXPECT_EQ(QZ_ERR_BAD_PARAMETER, ReadFrames(h, *c.file, c.frames, &out.c));
    // The refusal has to come before any decoding, not after part of the list has been read.
    EXPECT_EQ(before, QzF_LoadCount());
    EXPECT_EQ(0u, out.c.uLayerCount);
  }
  jpxr::Composite out(h);
  // A count of 1 without a list is a bad parameter. A null output in the next call has a status of
  // its own, although its list is null and its count 0.
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2ReadFramesMemory(h, jpx.data(), jpx.size(), &out.c,
                                                         nullptr, 1, 0, 0, nullptr, nullptr,
                                                         nullptr, nullptr));
  EXPECT_EQ(QZ_ERR_NULL_POINTER,
            Qz_Jp2ReadFramesMemory(h, jpx.data(), jpx.size(), nullptr, nullptr, 0, 0, 0,
                                   nullptr, nullptr, nullptr, nullptr));
  // Nothing asked for: nothing to give.
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, ReadFrames(h, jpx, {}, &out.c));
  // A JP2 file's one frame is its image, at the depth asked for.
  ASSERT_EQ(1, ReadFrames(h, jp2, {0}, &out.c, 32));
  ASSERT_EQ(1u, out.c.uLayerCount);
  EXPECT_EQ(32, out[0].Image.BitsPerPixel);
}

TEST(JpxFrames, FileFormEqualsMemoryForm) {
  Bitmap a(6, 5, 24, QZK_ORDER_BGR, 7), b(9, 4, 16, QZK_ORDER_GRAY, 8);
  Handle h;
  List list({&a.bm, &b.bm});
  const Bytes file = SaveListBytes(h, list.list);
  TempFile temp(".jpx");
  temp.Write(file);
  // Asked for out of file order, so that slot 0 must hold b and slot 1 must hold a. A file form
  // that ignored the order would fail even before it is compared with the memory form.
  unsigned frames[] = {1, 0};
  jpxr::Composite fromFile(h), fromMemory(h);
  ASSERT_EQ(1, Qz_Jp2ReadFrames(h, temp.c(), &fromFile.c, frames, 2, 0, QZK_ORDER_BGR_OR_GRAY,
                                nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, ReadFrames(h, file, {1, 0}, &fromMemory.c));
  ASSERT_EQ(2u, fromFile.c.uLayerCount);
  ExpectSameImage(b.bm, fromFile[0].Image);
  ExpectSameImage(a.bm, fromFile[1].Image);
  for (uint32_t i = 0; i < 2; ++i) ExpectSameLayer(fromFile[i], fromMemory[i]);
}

// ---- extraction ----------------------------------------------------------------------------

namespace {

// Extracts from a path into a block the library allocates and hands that block to TakeBlock, which
// turns it into Bytes. want is the expected status; callers that expect a refusal check that the
// result is empty. The status is tested with EXPECT because an ASSERT can't be used in a function
// that returns a value.
Bytes ExtractBuffer(HJP2FILEFORMAT h, const std::string& path, std::vector<unsigned> frames,
                    int want = 1) {
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(want, Qz_Jp2ExtractFramesBuffer(h, path.c_str(), &block, &size, frames.data(),
                                            unsigned(frames.size())));
  return TakeBlock(block, size);
}

// The extracted file reads, layer for layer, as the frames read from the source: in the
// order asked for when the layers name their codestreams, else in ascending order (such
// layers pair with codestreams by place). The file form writes the same bytes.
void ExpectExtractedReadsAsFrames(const Bytes& source, std::vector<unsigned> frames,
                                  bool registered) {
  Handle h;
  TempFile src(".jpx"), out(".jpx");
  src.Write(source);
  // The three forms, path to buffer, path to path and memory to buffer, must agree byte for byte.
  // The content is then checked once, on the bytes of the first.
  const Bytes extracted = ExtractBuffer(h, src.path(), frames);
  ASSERT_FALSE(extracted.empty());
  ASSERT_EQ(1, Qz_Jp2ExtractFrames(h, src.c(), out.c(), frames.data(), unsigned(frames.size())));
  EXPECT_EQ(extracted, out.Read());
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2ExtractFramesBufferMemory(h, source.data(), source.size(), &block, &size,
                                               frames.data(), unsigned(frames.size())));
  EXPECT_EQ(extracted, TakeBlock(block, size));
  std::vector<unsigned> order = frames;
  // Without registration a request for {2, 0} is written as 0, 2, so the frames wanted from the
  // source have to be read in that order too. The extraction calls above still get the list as it
  // was given.
  if (!registered) std::sort(order.begin(), order.end());
  jpxr::Composite want(h), got(h);
  ASSERT_EQ(1, ReadFrames(h, source, order, &want.c));
  ASSERT_EQ(1, jpxr::ReadComposite(h, extracted, &got.c));
  ASSERT_EQ(want.c.uLayerCount, got.c.uLayerCount);
  for (uint32_t i = 0; i < got.c.uLayerCount; ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    ExpectSameLayer(want[i], got[i]);
  }
  Info info(h, extracted);
  // The description must agree with the reads: a frame left over from the source would show up
  // here as a higher count.
  EXPECT_EQ(frames.size(), info.i.uFrameCount);
}

// One entry of a fragment list: where the piece starts, counted from the beginning of the file,
// and its length in bytes.
struct FragPiece {
  uint64_t off;
  uint32_t len;
};

// Codestream 1 of three lies in this file in pieces, stored last first inside a free box.
Bytes FragmentedFile() {
  const Bytes a = jp2t::Codestream(9, 7, 24), b = a,
              c = a;
  B f;
  f.raw(jp2t::Head("jpx ", {"jpx ", "jp2 "})).raw(jp2t::Jp2hFor(9, 7, 3, 8)).box("jp2c", a);
  // Where the content of the free box will start: the present end of the file plus 8 bytes for the
  // box's length and type. Nothing may be added to f between this line and that box, or the
  // offsets in the fragment list point to the wrong bytes.
  const uint64_t at = f.bytes().size() + 8;
  std::vector<FragPiece> pieces;
  Bytes stored;
  // Rounded up so that three steps cover the whole codestream: 100 bytes give a step of 34 and
  // pieces of 34, 34 and 32. The std::min calls below cut the last piece to what is left.
  const size_t step = (b.size() + 2) / 3;
  for (int i = 2; i >= 0; --i) {
    const size_t from = std::min(b.size(), size_t(i) * step), to = std::min(b.size(), from + step);
    // Pieces are stored from last to first but inserted at the front, so the list ends up in
    // codestream order while its offsets fall. For 100 bytes the pieces lie at at + 66, at + 32
    // and at + 0. The offset must be taken before the bytes are appended to stored.
    pieces.insert(pieces.begin(), FragPiece{at + stored.size(), uint32_t(to - from)});
    stored.insert(stored.end(), b.begin() + long(from), b.begin() + long(to));
  }
  f.box("free", stored);
  B flst;
  flst.u16(3);
  for (const FragPiece& p : pieces) flst.u64(p.off).u32(p.len).u16(0);
  // The fragment table stands between the two plain codestream boxes, and this place in the file
  // makes it codestream 1.
  f.box("ftbl", B().box("flst", flst));
  f.box("jp2c", c);
  return f;
}

// Codestream 1's palette and layer 1's colour group come through cross-references to
// bytes of this file, kept in a free box before the headers; the palette in two pieces,
// stored last first. Registered layers name their codestreams.
Bytes CrossReferencedFile(bool registered) {
  B pclr;
  // A palette of 256 entries in three columns, where 7 stands for 8 bits per column. Entry 0 is 0,
  // 255, 0, and a test below looks for that 255 to see that the palette arrived.
  pclr.u16(256).u8(3).u8(7).u8(7).u8(7);
  for (int e = 0; e < 256; ++e) pclr.u8(uint32_t(e)).u8(uint32_t(255 - e)).u8(uint32_t(e * 7));
  const Bytes palette = pclr, colour = jp2t::ColrEnum(16);
  // Maps the single component 0 through palette columns 0, 1 and 2, which gives three channels.
  const Bytes cmap = qzt::Box("cmap", B().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1).u16(0).u8(1).u8(2));
  const size_t half = palette.size() / 2;
  B f;
  f.raw(jp2t::Head("jpx ", {"jpx "})).raw(jp2t::Jp2hFor(9, 7, 1, 8));
  const uint64_t at = f.bytes().size() + 8;
  // The palette content is 6 + 768 = 774 bytes, so both halves are 387. The second half lies at
  // at, the first at at + 387 and the colour box at at + 774. The references below depend on this
  // layout, so a change here has to be made there as well.
  f.box("free", B().raw(Bytes(palette.begin() + long(half), palette.end()))
                    .raw(Bytes(palette.begin(), palette.begin() + long(half))).raw(colour));
  // Builds a fragment list box: the number of pieces, then offset, length and a data reference of
  // 0, which means this file itself. The pieces are listed in the order in which they are to be
  // joined.
  auto flst = [](std::vector<FragPiece> pieces) {
    B b;
    b.u16(uint32_t(pieces.size()));
    for (const FragPiece& p : pieces) b.u64(p.off).u32(p.len).u16(0);
    return qzt::Box("flst", b);
  };
  const uint32_t tail = uint32_t(palette.size() - half);
  const Bytes paletteRef = qzt::Box(
      "cref", B().fourcc("pclr").raw(flst({{at + tail, uint32_t(half)}, {at, tail}})));
  const Bytes colourRef =
      qzt::Box("cref", B().fourcc("cgrp").raw(flst({{at + palette.size(), uint32_t(colour.size())}})));
  // All three sizes differ, so a layer paired with the wrong codestream shows in its width.
  const int sizes[3][2] = {{9, 7}, {8, 6}, {7, 5}};
  for (int i = 0; i < 3; ++i) {
    B jpch;
    jpch.raw(jp2t::Ihdr(uint32_t(sizes[i][0]), uint32_t(sizes[i][1]), 1, 7));
    if (i == 1) jpch.raw(paletteRef).raw(cmap);
    f.box("jpch", jpch);
  }
  for (int i = 0; i < 3; ++i) {
    B jplh;
    jplh.raw(i == 1 ? colourRef : jpxr::Cgrp(17));
    if (registered)
      jplh.raw(jpxr::Creg(uint16_t(sizes[i][0]), uint16_t(sizes[i][1]), {{uint16_t(i), 1, 1, 0, 0}}));
    f.box("jplh", jplh);
  }
  for (int i = 0; i < 3; ++i) f.box("jp2c", jp2t::Codestream(sizes[i][0], sizes[i][1], 8));
  return f;
}

}  // namespace

TEST(JpxExtractFrames, ExtractedFramesReadAsInTheSource) {
  Bitmap grey(10, 6, 8, QZK_ORDER_GRAY, 2), g12(7, 9, 12, QZK_ORDER_GRAY, 3),
      c24(5, 4, 24, QZK_ORDER_BGR, 5), c32(5, 4, 32, QZK_ORDER_BGR, 6);
  Handle h;
  {
    SCOPED_TRACE("list of differing forms");
    List list({&grey.bm, &c24.bm, &g12.bm, &c32.bm});
    const Bytes file = SaveListBytes(h, list.list);
    ExpectExtractedReadsAsFrames(file, {1, 3}, false);
    // Asked for backwards without registration, so the extracted file is expected to hold frame 0
    // before frame 2.
    ExpectExtractedReadsAsFrames(file, {2, 0}, false);
  }
  {
    SCOPED_TRACE("list of one form");
    List list({&c24.bm, &c24.bm, &c24.bm});
    ExpectExtractedReadsAsFrames(SaveListBytes(h, list.list), {2, 0}, false);
  }
  {
    SCOPED_TRACE("composite with planes");
    Bitmap image(12, 8, 24, QZK_ORDER_BGR, 10), opacity(12, 8, 24, QZK_ORDER_BGR, 11),
        second(20, 10, 48, QZK_ORDER_BGR, 12), small(10, 5, 8, QZK_ORDER_GRAY, 13),
        premultiplied(7, 4, 8, QZK_ORDER_GRAY, 14), third(9, 9, 8, QZK_ORDER_BGR, 15);
    Layers layers;
    layers.add(&image.bm, &opacity.bm).add(&second.bm, &small.bm, &premultiplied.bm).add(&third.bm);
    const Bytes file = SaveCompositeBytes(h, layers.get());
    // These layers are registered, so here the order asked for, 2 before 1, has to survive in the
    // extracted file.
    ExpectExtractedReadsAsFrames(file, {2, 1}, true);
    ExpectExtractedReadsAsFrames(file, {1}, true);
  }
  {
    SCOPED_TRACE("a codestream in fragments of this file");
    const Bytes file = FragmentedFile();
    ExpectExtractedReadsAsFrames(file, {1}, false);
    ExpectExtractedReadsAsFrames(file, {0, 1, 2}, false);
  }
  {
    SCOPED_TRACE("header boxes through cross-references to this file");
    for (bool registered : {false, true}) {
      SCOPED_TRACE(registered);
      const Bytes file = CrossReferencedFile(registered);
      jpxr::Composite layers(h);
      ASSERT_EQ(1, jpxr::ReadComposite(h, file, &layers.c));
      ASSERT_EQ(3u, layers.c.uLayerCount);
      // Checks on the source itself. The extraction is compared with a read of the source, so if
      // both lost the palette the comparison would still pass.
      ASSERT_EQ(8, layers[1].Image.Width);
      ASSERT_NE(nullptr, layers[1].Image.pPalette);  // the palette did come through
      EXPECT_EQ(255, layers[1].Image.pPalette[0].rgbGreen);
      ExpectExtractedReadsAsFrames(file, {1}, registered);
      ExpectExtractedReadsAsFrames(file, {2, 1}, registered);
    }
  }
  for (const char* name : {"conformance/file5.jp2", "conformance/file7.jp2", "valid/is_jpx.jp2"}) {
    SCOPED_TRACE(name);
    const Bytes file = qzt::ReadFile(Corpus(name));
    Info info(h, file);
    std::vector<unsigned> all;
    for (unsigned f = 0; f < info.i.uFrameCount; ++f) all.push_back(f);
    // The list is ascending and the next one has a single entry, so sorting changes neither and
    // the last argument makes no difference for these files.
    ExpectExtractedReadsAsFrames(file, all, false);
    ExpectExtractedReadsAsFrames(file, {info.i.uFrameCount - 1}, false);
  }
}

// Kept codestream boxes are copied byte for byte by every form, one longer than a copy run
// and at an odd offset among them.
TEST(JpxExtractFrames, LongCodestreamsAtOddOffsetsAreCopiedByteForByte) {
  Handle h;
  const Bytes source = jpxr::FileWithALargeCodestream();
  TempFile src(".jpx"), out(".jpx");
  src.Write(source);
  Info in(h, source);
  // The premises of the test: three codestreams, and the box of codestream 1 at an odd offset. If
  // the helper that builds the file changes, this fails instead of the test quietly losing its
  // point.
  ASSERT_EQ(3u, in.i.Codestreams.uCount);
  ASSERT_NE(0u, in.i.Codestreams.pBoxOffsets[1] % 2);
  for (std::vector<unsigned> frames : {std::vector<unsigned>{1}, {2, 1, 0}}) {
    SCOPED_TRACE(frames.size());
    ASSERT_EQ(1, Qz_Jp2ExtractFrames(h, src.c(), out.c(), frames.data(), unsigned(frames.size())));
    const Bytes file = out.Read();
    unsigned char* block = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(1, Qz_Jp2ExtractFramesBufferMemory(h, source.data(), source.size(), &block, &size,
                                                 frames.data(), unsigned(frames.size())));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole files, which EXPECT_EQ
    // would do.
    EXPECT_TRUE(file == TakeBlock(block, size));
    EXPECT_TRUE(file == ExtractBuffer(h, src.path(), frames));
    std::vector<unsigned> kept = frames;
    // Codestream boxes are expected in file order whatever order the frames were asked in, so {2,
    // 1, 0} is checked as 0, 1, 2. The frame numbers serve as codestream numbers below, which
    // holds because frame i of this file uses codestream i.
    std::sort(kept.begin(), kept.end());
    Info got(h, file);
    ASSERT_EQ(kept.size(), got.i.Codestreams.uCount);
    for (size_t k = 0; k < kept.size(); ++k) {
      const QZ_JP2_BOX_LOCATIONS &a = in.i.Codestreams, &b = got.i.Codestreams;
      const uint32_t c = kept[k];
      // The lengths have to match first, since std::equal takes the source's length for both
      // ranges and would otherwise run past the output's box.
      ASSERT_EQ(a.pBoxLengths[c], b.pBoxLengths[k]);
      EXPECT_TRUE(std::equal(source.begin() + a.pBoxOffsets[c], source.begin() + a.pBoxOffsets[c] + a.pBoxLengths[c],
                             file.begin() + b.pBoxOffsets[k]));
    }
    // The last kept box ends the file.
    EXPECT_EQ(file.size(), uint64_t(got.i.Codestreams.pBoxOffsets[kept.size() - 1]) +
                               got.i.Codestreams.pBoxLengths[kept.size() - 1]);
  }
}

TEST(JpxExtractFrames, RefusalsWriteNothing) {
  Bitmap a(6, 5, 24, QZK_ORDER_BGR, 1), b(6, 5, 8, QZK_ORDER_GRAY, 2);
  Handle h;
  List list({&a.bm, &b.bm});
  TempFile src(".jpx"), out(".jpx");
  const Bytes source = SaveListBytes(h, list.list);
  src.Write(source);
  // An output that already holds a file: a refusal leaves it as it was.
  const Bytes kept = B().str("an earlier output");
  out.Write(kept);
  // An empty list, a repeated frame, a number past the end and more frames than the file has. Both
  // the file form and the buffer form must refuse them.
  for (std::vector<unsigned> frames : {std::vector<unsigned>{}, {1, 1}, {2}, {0, 1, 0}}) {
    EXPECT_EQ(QZ_ERR_BAD_PARAMETER,
              Qz_Jp2ExtractFrames(h, src.c(), out.c(), frames.data(), unsigned(frames.size())));
    EXPECT_EQ(kept, out.Read());
    EXPECT_TRUE(ExtractBuffer(h, src.path(), frames, QZ_ERR_BAD_PARAMETER).empty());
  }
  unsigned zero = 0;
  // The source may not be its own output: opening it for writing would destroy what is still to be
  // read. The next line checks that its bytes are untouched.
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2ExtractFrames(h, src.c(), src.c(), &zero, 1));
  EXPECT_EQ(source, src.Read());
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2ExtractFrames(h, src.c(), out.c(), nullptr, 1));
  EXPECT_EQ(kept, out.Read());
  // A JP2 file's one frame: signature, ftyp, jp2h and the codestream, read as the source.
  List one({&a.bm});
  TempFile jp2(".jp2");
  jp2.Write(SaveListBytes(h, one.list, 0, 0, JP2_FORMAT_JP2));
  const Bytes extracted = ExtractBuffer(h, jp2.path(), {0});
  ExpectReadsBackAs(extracted, a.bm);
  EXPECT_TRUE(ExtractBuffer(h, jp2.path(), {1}, QZ_ERR_BAD_PARAMETER).empty());
}

// A file that cannot be described answers what its description answers, through every
// frames read and extraction form, decodes nothing and leaves an existing output as it was.
TEST(JpxExtractFrames, FilesThatCannotBeDescribedAnswerTheDescriptionsStatus) {
  Bitmap a(6, 5, 24, QZK_ORDER_BGR, 1), b(6, 5, 8, QZK_ORDER_GRAY, 2);
  Handle h;
  List list({&a.bm, &b.bm});
  const Bytes jpx = SaveListBytes(h, list.list);
  // Finds where the header box's content begins, so that one case below can cut the file inside
  // it.
  const std::vector<BoxRef> jp2h = OfType(TopBoxes(jpx), "jp2h");
  ASSERT_EQ(1u, jp2h.size());
  // Signature and file type of a JPM file: a JPEG 2000 family file neither engine reads.
  const Bytes jpm = B().u32(12).fourcc("jP  ").u32(0x0d0a870a)
                        .u32(20).fourcc("ftyp").fourcc("jpm ").u32(0).fourcc("jpm ")
                        .raw(jp2t::Xml("<a/>"));
  struct Case {
    const char* what;
    bool onDisk;  // false: no file at the path, the memory forms left out
    Bytes file;
    int status;
  } cases[] = {
      {"a missing file", false, {}, QZ_ERR_OPEN_FAILED},
      {"junk", true, Bytes(64, 0x5a), QZ_ERR_NOT_JP2_FILE},
      {"cut inside the file type box", true, Bytes(jpx.begin(), jpx.begin() + 20), QZ_ERR_NOT_JP2_FILE},
      {"cut inside the header box", true, Bytes(jpx.begin(), jpx.begin() + long(jp2h[0].payload) + 12),
       QZ_ERR_READ_FAILED},
      {"a JPM file", true, jpm, QZ_ERR_UNSUPPORTED_CONTENT},
  };
  const Bytes kept = B().str("what the output held before");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile src(".jpx"), out(".jpx");
    if (c.onDisk) src.Write(c.file);
    else std::remove(src.c());
    out.Write(kept);
    // The description itself, file form and memory form.
    QZ_JP2_FILEINFO info{};
    info.uStructSize = sizeof info;
    // The JPM file is the exception: describing it succeeds, while reading and extracting answer
    // that its content is unsupported.
    EXPECT_EQ(c.status == QZ_ERR_UNSUPPORTED_CONTENT ? 1 : c.status,
              Qz_Jp2GetFileInfo(h, src.c(), &info));
    Qz_Jp2FreeFileInfo(h, &info);
    unsigned frames[] = {0};
    // Taken once and compared at the end of the loop body, so it covers every read and extraction
    // of the case in both forms.
    const uint64_t before = QzF_LoadCount();
    jpxr::Composite got(h);
    EXPECT_EQ(c.status, Qz_Jp2ReadFrames(h, src.c(), &got.c, frames, 1, 0, QZK_ORDER_BGR_OR_GRAY,
                                         nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, got.c.uLayerCount);
    EXPECT_EQ(c.status, Qz_Jp2ExtractFrames(h, src.c(), out.c(), frames, 1));
    EXPECT_EQ(kept, out.Read());
    EXPECT_TRUE(ExtractBuffer(h, src.path(), {0}, c.status).empty());
    if (c.onDisk) {
      EXPECT_EQ(c.status, ReadFrames(h, c.file, {0}, &got.c));
      unsigned char* block = nullptr;
      unsigned long size = 0;
      EXPECT_EQ(c.status, Qz_Jp2ExtractFramesBufferMemory(h, c.file.data(), c.file.size(), &block,
                                                          &size, frames, 1));
      // A failed extraction must leave the pointer null, so the caller has no block to free.
      EXPECT_EQ(nullptr, block);
    }
    EXPECT_EQ(before, QzF_LoadCount());
  }
}
