// Appending frames: the layers of a composite added to an existing JPX or JP2 file after
// its last byte, what is already there left as it was, and the refusals that leave the
// file unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "jpx_writer_support.h"

using namespace qzt;

namespace {

int Append(HJP2FILEFORMAT h, TempFile& f, Layers& layers, int bpp = 0, int quality = 0) {
  return Qz_Jp2AppendFrames(h, f.c(), layers.get(), bpp, quality, nullptr, nullptr, nullptr);
}


std::vector<uint32_t> CregCodestreams(const Bytes& creg) {
  std::vector<uint32_t> out;
  for (size_t at = 4; at + 6 <= creg.size(); at += 6) out.push_back(Be16(creg, at));
  return out;
}

TEST(JpxAppend, ToAFileWithoutLayerHeaders) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 1), b(8, 6, 24, QZK_ORDER_BGR, 2), c(8, 6, 24, QZK_ORDER_BGR, 3);
  Bitmap added(5, 9, 24, QZK_ORDER_BGR, 4), opacity(5, 9, 8, QZK_ORDER_GRAY, 5);
  List list({&a.bm, &b.bm, &c.bm});
  Handle h;
  TempFile f(".jpx");
  const Bytes before = SaveListBytes(h, list.list);
  f.Write(before);
  Layers layers;
  layers.add(&added.bm, &opacity.bm);
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(before, Bytes(after.begin(), after.begin() + long(before.size())));
  // One jpch and the image's codestream: the opacity plane has no place in a file whose
  // layers are its codestreams.
  const auto boxes = TopBoxes(after, before.size());
  ASSERT_EQ(Types({"jpch", "jp2c"}), TypesOf(boxes));
  EXPECT_EQ(Types({"ihdr"}), TypesOf(ChildrenOf(after, boxes[0])));
  ExpectCodestreamHolds(Payload(after, boxes[1]), added.bm, 3, false);
  EXPECT_EQ(4u, Codestreams(after).size());
}

TEST(JpxAppend, ToALayeredFile) {
  Bitmap a(10, 8, 24, QZK_ORDER_BGR, 6), aOpacity(10, 8, 8, QZK_ORDER_GRAY, 7), b(6, 6, 32, QZK_ORDER_BGR, 8);
  Bitmap added(12, 10, 24, QZK_ORDER_BGR, 9), addedOpacity(6, 5, 24, QZK_ORDER_BGR, 10);
  Layers saved;
  saved.add(&a.bm, &aOpacity.bm).add(&b.bm);
  Handle h;
  TempFile f(".jpx");
  const Bytes before = SaveCompositeBytes(h, saved.get());
  ASSERT_EQ(3u, Codestreams(before).size());
  f.Write(before);
  Layers layers;
  layers.add(&added.bm, &addedOpacity.bm);
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  EXPECT_EQ(before, Bytes(after.begin(), after.begin() + long(before.size())));
  const auto boxes = TopBoxes(after, before.size());
  ASSERT_EQ(Types({"jpch", "jpch", "jplh", "jp2c", "jp2c"}), TypesOf(boxes));
  EXPECT_EQ((std::vector<uint32_t>{3, 4}), CregCodestreams(ChildPayload(after, boxes[2], "creg")));
  EXPECT_EQ(B().u16(12).u16(10).u16(3).u8(1).u8(1).u8(0).u8(0).u16(4).u8(2).u8(2).u8(0).u8(0).bytes(),
            ChildPayload(after, boxes[2], "creg"));
  ExpectCodestreamHolds(Payload(after, boxes[3]), added.bm, 3, false);
  ExpectCodestreamHolds(Payload(after, boxes[4]), addedOpacity.bm, 3, false);
  // glymur exits 0 even when it warns: its whole parse is compared, warnings included.
  EXPECT_EQ("jP  ,ftyp,rreq,jp2h[ihdr,colr],jpch[ihdr],jpch[ihdr,pclr,cmap],jpch[ihdr],"
            "jplh[cgrp,cdef,creg],jplh[cgrp,cdef,creg],jp2c,jp2c,jp2c,"
            "jpch[ihdr],jpch[ihdr],jplh[cgrp,cdef,creg],jp2c,jp2c\n\nexit 0",
            GlymurParse(after));
}

// A last box running to the end of the file gets its length before anything follows it.
TEST(JpxAppend, ClosesAnOpenEndedLastBox) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 11), b(8, 6, 24, QZK_ORDER_BGR, 12), added(4, 4, 24, QZK_ORDER_BGR, 13);
  List list({&a.bm, &b.bm});
  Handle h;
  Bytes before = SaveListBytes(h, list.list);
  const BoxRef last = TopBoxes(before).back();
  ASSERT_EQ(FourCC("jp2c"), last.type);
  for (int i = 0; i < 4; ++i) before[last.offset + size_t(i)] = 0;
  TempFile f(".jpx");
  f.Write(before);
  Layers layers;
  layers.add(&added.bm);
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  EXPECT_EQ(uint32_t(before.size() - last.offset), Be32(after, last.offset));
  EXPECT_EQ(Types({"jpch", "jp2c"}), TypesOf(TopBoxes(after, before.size())));
  EXPECT_EQ(3u, Codestreams(after).size());
}

// A file whose codestreams have fewer jpch boxes (a lone palette image is described by
// jp2h alone) gets jpch boxes holding jp2h's boxes for them first: the appended jpch boxes
// then pair with the appended codestreams, and the old ones read as before.
TEST(JpxAppend, DescribesEarlierCodestreamsThatHadNoHeader) {
  Bitmap lone(6, 6, 8, QZK_ORDER_BGR, 14), added(5, 5, 24, QZK_ORDER_BGR, 15);
  List list({&lone.bm});
  Handle h;
  const Bytes before = SaveListBytes(h, list.list);
  ASSERT_TRUE(OfType(TopBoxes(before), "jpch").empty());
  TempFile f(".jpx");
  f.Write(before);
  Layers layers;
  layers.add(&added.bm);
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  const auto boxes = TopBoxes(after, before.size());
  ASSERT_EQ(Types({"jpch", "jpch", "jp2c"}), TypesOf(boxes));
  const BoxRef jp2h = TopBoxes(before)[3];
  EXPECT_EQ(Types({"ihdr", "pclr", "cmap"}), TypesOf(ChildrenOf(after, boxes[0])));
  EXPECT_EQ(ChildPayload(before, jp2h, "pclr"), ChildPayload(after, boxes[0], "pclr"));
  EXPECT_EQ(ChildPayload(before, jp2h, "ihdr"), ChildPayload(after, boxes[0], "ihdr"));
  EXPECT_EQ(Types({"ihdr"}), TypesOf(ChildrenOf(after, boxes[1])));
}

TEST(JpxAppend, ToAJp2File) {
  Bitmap image(7, 5, 24, QZK_ORDER_BGR, 16), added(4, 4, 24, QZK_ORDER_BGR, 17);
  Handle h;
  Layers layers;
  layers.add(&added.bm);
  // One that holds its image takes no other: nothing is written, and the status says so.
  TempFile full(".jp2");
  const Bytes withImage = SaveToMemory(h, image.bm, 0, 0);
  full.Write(withImage);
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, Append(h, full, layers));
  EXPECT_EQ(withImage, full.Read());
  // One without an image gets its header and codestream; it then reads as that image.
  TempFile empty(".jp2");
  const Bytes head = Bytes(withImage.begin(), withImage.begin() + 32);
  const Bytes bare = B().raw(head).box("xml ", B().str("<a/>")).bytes();
  empty.Write(bare);
  ASSERT_EQ(1, Append(h, empty, layers));
  const Bytes after = empty.Read();
  EXPECT_EQ(bare, Bytes(after.begin(), after.begin() + long(bare.size())));
  EXPECT_EQ(Types({"jp2h", "jp2c"}), TypesOf(TopBoxes(after, bare.size())));
  const OpjImage img = DecodeWithOpenJpeg(after);
  ASSERT_TRUE(img.ok) << img.error;
  ExpectSamplesEqual(added.bm, img);
  // A JP2 file that has a header but no codestream: the header is not this image's.
  TempFile headerOnly(".jp2");
  const Bytes justHeader = Bytes(withImage.begin(), withImage.begin() + long(TopBoxes(withImage)[3].offset));
  headerOnly.Write(justHeader);
  EXPECT_EQ(QZ_ERR_WRONG_FORMAT, Append(h, headerOnly, layers));
  EXPECT_EQ(justHeader, headerOnly.Read());
}

TEST(JpxAppend, RefusalsLeaveTheFileUnchanged) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 18), op(8, 6, 8, QZK_ORDER_GRAY, 19), wide(600, 4, 24, QZK_ORDER_BGR, 20),
      thin(2, 4, 8, QZK_ORDER_GRAY, 21);
  Handle h;
  Layers saved;
  saved.add(&a.bm, &op.bm);
  Bytes layered = SaveCompositeBytes(h, saved.get());
  // Open-ended last box: a refusal must not even give it its length.
  const BoxRef last = TopBoxes(layered).back();
  for (int i = 0; i < 4; ++i) layered[last.offset + size_t(i)] = 0;
  TempFile f(".jpx");
  f.Write(layered);
  Layers fine;
  fine.add(&a.bm);
  // The record's size field is checked here (SaveComposite accepts the same record).
  Layers zero;
  zero.add(&a.bm);
  zero.composite.uStructSize = 0;
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, Append(h, f, zero));
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(1, Qz_Jp2SaveCompositeMemory(h, &block, &size, zero.get(), JP2_FORMAT_JPX, 0, 0, nullptr,
                                         nullptr, nullptr));
  TakeBlock(block, size);
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2AppendFrames(h, f.c(), nullptr, 0, 0, nullptr, nullptr, nullptr));
  Layers none;
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Append(h, f, none));
  Layers gap;
  gap.add(&a.bm).add(nullptr, &op.bm);
  EXPECT_EQ(QZ_ERR_BITMAP_MISSING, Append(h, f, gap));
  Layers narrow;
  narrow.add(&wide.bm, &thin.bm);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Append(h, f, narrow));
  EXPECT_EQ(QZ_ERR_BAD_BITS_PER_PIXEL, Append(h, f, fine, 20));
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Append(h, f, fine, 0, -1));
  Bitmap colour12(4, 4, 12, QZK_ORDER_GRAY, 22);
  colour12.bm.Order = QZK_ORDER_BGR;
  Layers badDepth;
  badDepth.add(&colour12.bm);
  EXPECT_EQ(QZ_ERR_BAD_BITS_PER_PIXEL, Append(h, f, badDepth));
  EXPECT_EQ(layered, f.Read());
  // Not a file of the family.
  TempFile png(".png");
  const Bytes notJp2 = B().u32(0x89504E47).u32(0x0D0A1A0A).fill(40).bytes();
  png.Write(notJp2);
  EXPECT_EQ(QZ_ERR_NOT_JP2_FILE, Append(h, png, fine));
  EXPECT_EQ(notJp2, png.Read());
  // Layer headers of which one is registered and one not: no reader takes such a file, and
  // an appended header could follow neither.
  const auto parts = TopBoxes(layered);
  const Bytes mixed = B().raw(Bytes(layered.begin(), layered.begin() + long(parts[4].offset)))
                          .raw(Bytes(layered.begin() + long(parts[4].offset), layered.begin() + long(parts[6].offset)))
                          .raw(Bytes(layered.begin() + long(parts[6].offset), layered.begin() + long(parts[6].offset + parts[6].lbox)))
                          .box("jplh", B().box("cgrp", B().box("colr", B().u8(1).u8(0).u8(0).u32(16))))
                          .raw(Box("jp2c", Payload(layered, OfType(parts, "jp2c")[0])))
                          .raw(Box("jp2c", Payload(layered, OfType(parts, "jp2c")[1])))
                          .bytes();
  ASSERT_EQ(Types({"jP  ", "ftyp", "rreq", "jp2h", "jpch", "jpch", "jplh", "jplh", "jp2c", "jp2c"}),
            TypesOf(TopBoxes(mixed)));
  const Bytes& unregistered = mixed;
  TempFile g(".jpx");
  g.Write(unregistered);
  EXPECT_EQ(QZ_ERR_UNSUPPORTED_CONTENT, Append(h, g, fine));
  EXPECT_EQ(unregistered, g.Read());
}

// A list of images that differ in colour space has a layer header per codestream, without
// registration: appended layers get the same, and their planes have no place.
TEST(JpxAppend, ToALayeredFileWithoutRegistration) {
  Bitmap grey(8, 6, 8, QZK_ORDER_GRAY, 28), colour(8, 6, 32, QZK_ORDER_BGR, 29);
  Bitmap added(5, 5, 24, QZK_ORDER_BGR, 30), opacity(5, 5, 8, QZK_ORDER_GRAY, 31);
  List list({&grey.bm, &colour.bm});
  Handle h;
  const Bytes before = SaveListBytes(h, list.list);
  ASSERT_EQ(2u, OfType(TopBoxes(before), "jplh").size());
  TempFile f(".jpx");
  f.Write(before);
  Layers layers;
  layers.add(&added.bm, &opacity.bm);
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  EXPECT_EQ(before, Bytes(after.begin(), after.begin() + long(before.size())));
  const auto boxes = TopBoxes(after, before.size());
  ASSERT_EQ(Types({"jpch", "jplh", "jp2c"}), TypesOf(boxes));
  EXPECT_EQ(Types({"cgrp", "cdef"}), TypesOf(ChildrenOf(after, boxes[1])));
  ExpectCodestreamHolds(Payload(after, boxes[2]), added.bm, 3, false);
}

// A file whose one layer header is empty (a layer of the file's defaults, as in
// valid/is_jpx.jp2) is a layered file: the appended codestream gets a layer header of
// its own, so the file describes and reads one frame more.
TEST(JpxAppend, ToAFileWhoseLayerHeaderIsEmpty) {
  const Bytes before = ReadFile(Corpus("valid/is_jpx.jp2"));
  ASSERT_EQ(1u, OfType(TopBoxes(before), "jplh").size());
  ASSERT_EQ(0u, OfType(TopBoxes(before), "jplh")[0].size);
  Bitmap added(6, 4, 24, QZK_ORDER_BGR, 32);
  Handle h;
  TempFile f(".jpx");
  f.Write(before);
  Layers layers;
  layers.add(&added.bm);
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  EXPECT_EQ(before, Bytes(after.begin(), after.begin() + long(before.size())));
  const auto boxes = TopBoxes(after, before.size());
  ASSERT_EQ(Types({"jpch", "jplh", "jp2c"}), TypesOf(boxes));
  ExpectCodestreamHolds(Payload(after, boxes[2]), added.bm, 3, false);
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  ASSERT_EQ(1, Qz_Jp2GetFileInfo(h, f.c(), &info));
  EXPECT_EQ(2u, info.uFrameCount);
  Qz_Jp2FreeFileInfo(h, &info);
}

// Damaged files whose frames an append would add without a reader being shown them: a
// JPX file without layer headers whose jp2h has no colour space, one with an empty layer
// header and no jp2h, and a JP2 file whose file type box is too short for its header. The
// append is refused (before writing, or undone after) and the file kept as it was.
TEST(JpxAppend, AppendsThatAddNoFrameSeenAreRefused) {
  for (const char* name : {"no-colour-space.jpx", "no-default-header.jpx", "damaged-file-type.jp2"}) {
    SCOPED_TRACE(name);
    const Bytes before = ReadFile(std::string(QZ_SOURCE_DIR) + "/fuzz/regressions/appendframes/" + name);
    ASSERT_FALSE(before.empty());
    Bitmap added(6, 4, 24, QZK_ORDER_BGR, 33);
    Handle h;
    TempFile f(".jpx");
    f.Write(before);
    Layers layers;
    layers.add(&added.bm);
    EXPECT_EQ(QZ_ERR_UNSUPPORTED_CONTENT, Append(h, f, layers));
    EXPECT_EQ(before, f.Read());
  }
}

TEST(JpxAppend, MemoryFormWritesTheFileFormsBytes) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 23), added(6, 4, 32, QZK_ORDER_BGR, 24), op(3, 2, 8, QZK_ORDER_GRAY, 25);
  Handle h;
  Layers saved;
  saved.add(&a.bm);
  const Bytes before = SaveCompositeBytes(h, saved.get());
  Layers layers;
  layers.add(&added.bm, &op.bm);
  TempFile f(".jpx");
  f.Write(before);
  ASSERT_EQ(1, Append(h, f, layers, 0, 4));
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2AppendFramesMemory(h, before.data(), before.size(), &block, &size, layers.get(), 0,
                                        4, nullptr, nullptr, nullptr));
  EXPECT_EQ(f.Read(), TakeBlock(block, size));
}

// A write that falls short part-way: what reached the file is covered by a free box, and
// the boxes before it are as they were.
TEST(JpxAppend, AWriteThatFallsShortLeavesTheFileReadable) {
  struct Io {
    int fd = -1;
    size_t budget = 0;
  };
  static Io io;
  auto open = [](const char* name, int flags, int mode, void*) -> int {
    int f = (flags & QZK_O_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & QZK_O_CREAT) f |= O_CREAT;
    if (flags & QZK_O_TRUNC) f |= O_TRUNC;
    io.fd = ::open(name, f, mode ? mode : 0644);
    return io.fd;
  };
  auto read = [](int fd, void* b, uint32_t n, void*) -> uint32_t {
    const ssize_t r = ::read(fd, b, n);
    return r > 0 ? uint32_t(r) : 0;
  };
  // Once the budget is spent only the 8 bytes of a box header still fit.
  auto write = [](int fd, const void* b, uint32_t n, void*) -> uint32_t {
    if (n == 8 && io.budget == 0) return uint32_t(::write(fd, b, n));
    const size_t k = n < io.budget ? n : io.budget;
    io.budget -= k;
    return k ? uint32_t(::write(fd, b, k)) : 0;
  };
  auto seek = [](int fd, int64_t off, int origin, void*) -> int64_t { return ::lseek(fd, off, origin); };
  auto close = [](int fd, void*) -> int { return ::close(fd); };

  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 26), added(16, 16, 24, QZK_ORDER_BGR, 27);
  List list({&a.bm, &a.bm});
  Handle h;
  const Bytes before = SaveListBytes(h, list.list);
  TempFile f(".jpx");
  f.Write(before);
  Layers layers;
  layers.add(&added.bm);
  io.budget = 100;
  QZK_REDIRECTIO saved;
  QzK_GetRedirectIO(&saved);
  ASSERT_EQ(1, QzK_RedirectIO(open, read, write, seek, close, nullptr));
  const int status = Append(h, f, layers);
  QzK_SetRedirectIO(&saved);
  EXPECT_EQ(QZ_ERR_WRITE_FAILED, status);
  const Bytes after = f.Read();
  ASSERT_EQ(before.size() + 100, after.size());
  EXPECT_EQ(before, Bytes(after.begin(), after.begin() + long(before.size())));
  const auto boxes = TopBoxes(after);
  EXPECT_EQ(FourCC("free"), boxes.back().type);
  EXPECT_EQ(100u, boxes.back().lbox);
  EXPECT_EQ(after.size(), boxes.back().offset + boxes.back().lbox);
}

// Appended codestreams go to the file as they are encoded; a write that fails in the
// second of them still leaves the file exactly as it was.
TEST(JpxAppend, AWriteFailureInALaterCodestreamLeavesTheFileAsItWas) {
  Bitmap a(8, 6, 24, QZK_ORDER_BGR, 28);
  Bitmap big(700, 600, 24, QZK_ORDER_BGR, 29);  // noise: codestreams of over 1 MiB
  List list({&a.bm});
  Handle h;
  const Bytes before = SaveListBytes(h, list.list);
  TempFile f(".jpx");
  f.Write(before);
  Layers layers;
  layers.add(&big.bm);
  layers.add(&big.bm);

  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  rlimit cut = saved;
  cut.rlim_cur = rlim_t(before.size() + size_t(1700000));  // past the first codestream
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &cut));
  const int status = Append(h, f, layers);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(QZ_ERR_WRITE_FAILED, status);
  EXPECT_TRUE(f.Read() == before);

  // Without the limit the same append goes through, the first codestream as large as assumed.
  ASSERT_EQ(1, Append(h, f, layers));
  const Bytes after = f.Read();
  size_t firstAdded = 0;
  for (const BoxRef& r : TopBoxes(after))
    if (r.type == FourCC("jp2c") && r.offset >= before.size() && firstAdded == 0) firstAdded = r.offset + r.lbox;
  EXPECT_LT(firstAdded, before.size() + size_t(1700000));
  EXPECT_GT(after.size(), before.size() + size_t(1700000));
}

}  // namespace
