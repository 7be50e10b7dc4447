// Appending user boxes to existing files: an open-ended last box gets its length first,
// the new boxes follow the last byte, refused calls leave the file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "jp2_writer_support.h"

using namespace qzt;

namespace {

// A small JP2 file written by the library: jP, ftyp, jp2h, jp2c with explicit lengths.
Bytes SmallJp2() {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 3);
  Handle h;
  return SaveToMemory(h, bm.bm, 0, 0);
}

void SetBE32(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// The same file with its jp2c open-ended (LBox 0), and optionally an empty free box before.
Bytes OpenEnded(bool emptyBoxBefore) {
  Bytes file = SmallJp2();
  std::vector<BoxRef> top = TopBoxes(file);
  Bytes head(file.begin(), file.begin() + long(top[3].offset));
  Bytes jp2c(file.begin() + long(top[3].offset), file.end());
  SetBE32(jp2c, 0, 0);
  if (emptyBoxBefore) head = B().raw(head).u32(8).fourcc("free");
  return B().raw(head).raw(jp2c);
}

const QZ_JP2_DATA_BOX kXml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<note>hi</note>", 15};

TEST(Jp2Append, OpenEndedLastBoxGetsItsLengthAndTheBoxFollows) {
  for (bool emptyBefore : {false, true}) {
    SCOPED_TRACE(emptyBefore ? "free box of LBox 8 before" : "codestream last");
    const Bytes original = OpenEnded(emptyBefore);
    TempFile f(".jp2");
    f.Write(original);
    Handle h;
    ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
    Bytes out = f.Read();
    ASSERT_EQ(original.size() + 8 + 15, out.size());
    std::vector<BoxRef> top = TopBoxes(out);
    std::vector<uint32_t> types = emptyBefore ? Types({"jP  ", "ftyp", "jp2h", "free", "jp2c", "xml "})
                                              : Types({"jP  ", "ftyp", "jp2h", "jp2c", "xml "});
    ASSERT_EQ(types, TypesOf(top));
    const BoxRef& jp2c = top[top.size() - 2];
    EXPECT_EQ(original.size() - jp2c.offset, jp2c.lbox);
    if (emptyBefore) {
      EXPECT_EQ(8u, top[3].lbox);
    }
    // Only the four length bytes of the codestream box changed; the box follows the old end.
    Bytes expect = original;
    SetBE32(expect, jp2c.offset, jp2c.lbox);
    expect = B().raw(expect).box("xml ", Bytes(kXml.pData, kXml.pData + 15));
    EXPECT_EQ(expect, out);
    OpjImage img = DecodeWithOpenJpeg(out);
    EXPECT_TRUE(img.ok) << img.error;
  }
}

TEST(Jp2Append, FileWithExplicitLengthsIsOnlyExtended) {
  const Bytes original = SmallJp2();
  TempFile f(".jp2");
  f.Write(original);
  Handle h;
  QZ_JP2_DATA_BOX two[2] = {kXml, {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<b/>", 4}};
  ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, two, 2));
  EXPECT_EQ(B().raw(original).box("xml ", Bytes(kXml.pData, kXml.pData + 15))
                .box("xml ", Bytes({'<', 'b', '/', '>'})).bytes(),
            f.Read());
}

// Count 0 appends nothing; refused arguments leave even an open-ended file untouched.
TEST(Jp2Append, NothingToAppendAndRefusedArguments) {
  const Bytes explicitLengths = SmallJp2();
  TempFile f(".jp2");
  f.Write(explicitLengths);
  Handle h;
  EXPECT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 0));
  EXPECT_EQ(explicitLengths, f.Read());

  const Bytes open = OpenEnded(false);
  f.Write(open);
  QZ_JP2_DATA_BOX wrongSize = kXml;
  wrongSize.uStructSize -= 1;
  QZ_JP2_RESOLUTION_BOX res = {sizeof(QZ_JP2_RESOLUTION_BOX), 300, 300, 300, 300};
  struct Refusal {
    int type;
    void* records;
    unsigned count;
    int status;
  } refusals[] = {
      {JP2_XML_BOX, nullptr, 1, QZ_ERR_NULL_POINTER},
      {JP2_XML_BOX, nullptr, 0, QZ_ERR_NULL_POINTER},
      {JP2_XML_BOX, &wrongSize, 1, QZ_ERR_STRUCT_SIZE},
      {JP2_RESOLUTION_BOX, &res, 1, QZ_ERR_BAD_PARAMETER},
      {JPX_RESOLUTION_BOX, &res, 1, QZ_ERR_BAD_PARAMETER},
      {0, (void*)&kXml, 1, QZ_ERR_BAD_PARAMETER},
      {6, (void*)&kXml, 1, QZ_ERR_BAD_PARAMETER},
      {10, (void*)&kXml, 1, QZ_ERR_BAD_PARAMETER},
      {24, (void*)&kXml, 1, QZ_ERR_BAD_PARAMETER},
      {-3, (void*)&kXml, 1, QZ_ERR_BAD_PARAMETER},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.status, Qz_Jp2AppendBoxes(h, f.c(), eJP2BOXTYPE(r.type), r.records, r.count));
    EXPECT_EQ(open, f.Read());
  }
  EXPECT_EQ(QZ_ERR_BAD_HANDLE, Qz_Jp2AppendBoxes(nullptr, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
}

TEST(Jp2Append, FilesThatAreNotJp2AreRefusedAndUnchanged) {
  const Bytes png = B().u8(0x89).str("PNG\r\n").u8(0x1A).u8('\n').box("IHDR", Bytes(13, 1));
  const Bytes noFileType = B().u32(12).fourcc("jP  ").u32(0x0D0A870A).box("jp2h", Bytes(4, 0));
  const Bytes badSignature = B().u32(12).fourcc("jP  ").u32(0x0D0A870B).box("ftyp", Bytes(12, 0));
  Handle h;
  for (const Bytes& b : {png, noFileType, badSignature, Bytes()}) {
    TempFile f(".bin");
    f.Write(b);
    EXPECT_EQ(QZ_ERR_NOT_JP2_FILE, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
    EXPECT_EQ(b, f.Read());
  }
  EXPECT_EQ(QZ_ERR_OPEN_FAILED,
            Qz_Jp2AppendBoxes(h, "/nonexistent-dir/x.jp2", JP2_XML_BOX, (void*)&kXml, 1));
}

// A file of the family whose compatibility list names neither jp2 nor jpx still gets its
// open-ended box closed, or the new boxes would become part of it.
TEST(Jp2Append, OtherBrandsGetTheirOpenEndedBoxClosedToo) {
  Bytes file = OpenEnded(false);
  std::vector<BoxRef> top = TopBoxes(file);
  std::memcpy(&file[top[1].payload], "mjp2", 4);
  std::memcpy(&file[top[1].payload + 8], "mjp2", 4);
  TempFile f(".mj2");
  f.Write(file);
  Handle h;
  ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
  Bytes out = f.Read();
  top = TopBoxes(out);
  ASSERT_EQ(5u, top.size());
  EXPECT_EQ(file.size() - top[3].offset, top[3].lbox);
  EXPECT_EQ(FourCC("xml "), top[4].type);
}

TEST(Jp2Append, MemoryFormWorksOnACopy) {
  const Bytes original = OpenEnded(true);
  TempFile f(".jp2");
  f.Write(original);
  Handle h;
  ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));

  Bytes input = original;
  unsigned char* block = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(1, Qz_Jp2AppendBoxesMemory(h, input.data(), input.size(), &block, &size, JP2_XML_BOX,
                                       (void*)&kXml, 1));
  Bytes out(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  EXPECT_EQ(original, input);
  EXPECT_EQ(f.Read(), out);

  // A refused file is handed back as it came.
  const Bytes png = B().u8(0x89).str("PNG").fill(20);
  block = nullptr;
  EXPECT_EQ(QZ_ERR_NOT_JP2_FILE, Qz_Jp2AppendBoxesMemory(h, png.data(), png.size(), &block, &size,
                                                         JP2_XML_BOX, (void*)&kXml, 1));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(png, Bytes(block, block + size));
  QzK_CallerFree(block, __LINE__, __FILE__);
}

// After the call the handle holds exactly the boxes appended, nothing else.
TEST(Jp2Append, HandleHoldsTheAppendedBoxesAfterwards) {
  Handle h;
  QZ_JP2_UUID_BOX uuid = {sizeof(QZ_JP2_UUID_BOX), {0, {1}}, (unsigned char*)"x", 1};
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_BOX, &uuid, 1));
  TempFile f(".jp2");
  f.Write(SmallJp2());
  ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
  void* records = nullptr;
  unsigned count = 0;
  EXPECT_EQ(QZ_ERR_BOX_NOT_FOUND, Qz_Jp2GetBoxes(h, JP2_UUID_BOX, &records, &count));
  ASSERT_EQ(1, Qz_Jp2GetBoxes(h, JP2_XML_BOX, &records, &count));
  ASSERT_EQ(1u, count);
  auto* x = static_cast<QZ_JP2_DATA_BOX*>(records);
  EXPECT_EQ(Bytes(kXml.pData, kXml.pData + 15), Bytes(x->pData, x->pData + x->uDataSize));
  Qz_Jp2FreeBoxes(h, JP2_XML_BOX, records, count);
}

struct TypeCase {
  const char* name;
  int type;
  const char* box;
};

const TypeCase kTypes[] = {
    {"jp2_ipr", JP2_IPR_BOX, "jp2i"},          {"jp2_xml", JP2_XML_BOX, "xml "},
    {"jp2_uuid", JP2_UUID_BOX, "uuid"},        {"jp2_uinf", JP2_UUID_INFO_BOX, "uinf"},
    {"jpx_ipr", JPX_IPR_BOX, "jp2i"},          {"jpx_xml", JPX_XML_BOX, "xml "},
    {"jpx_uuid", JPX_UUID_BOX, "uuid"},        {"jpx_uinf", JPX_UUID_INFO_BOX, "uinf"},
    {"mpeg7", JPX_MPEG7_BOX, "mp7b"},          {"free", JPX_FREE_BOX, "free"},
    {"bfil", JPX_BINARY_FILTER_BOX, "bfil"},   {"drep", JPX_DESIRED_REPRODUCTION_BOX, "drep"},
    {"comp", JPX_COMPOSITION_BOX, "comp"},     {"chck", JPX_DIGITAL_SIGNATURE_BOX, "chck"},
    {"asoc", JPX_ASSOCIATION_BOX, "asoc"},     {"mdat", JPX_MEDIA_DATA_BOX, "mdat"},
};

class AppendTypes : public ::testing::TestWithParam<TypeCase> {};

// Every type the append writes: the box made from the record follows the file's last
// byte, with the bytes the box itself writes.
TEST_P(AppendTypes, WritesTheBoxOfItsType) {
  const TypeCase& c = GetParam();
  static unsigned char data[] = "payload bytes";
  QZ_JP2_DATA_BOX dataRec = {sizeof(QZ_JP2_DATA_BOX), data, 13};
  QZ_JP2_UUID_BOX uuidRec = {sizeof(QZ_JP2_UUID_BOX), {0, {7, 6, 5, 4, 3, 2, 1}}, data, 13};
  QZ_JP2_UUID ids[2] = {{0, {1}}, {0, {2}}};
  QZ_JP2_UUID_INFO_BOX infoRec = {};
  infoRec.uStructSize = sizeof infoRec;
  infoRec.UuidList = {0, 2, ids};
  infoRec.Url.pLocation = data;
  infoRec.Url.uLocationSize = 13;
  QZ_JP2_INSTRUCTION inst = {};
  inst.uWidth = inst.uHeight = 8;
  QZ_JP2_INSTRUCTION_SET set = {sizeof(QZ_JP2_INSTRUCTION_SET), 1, 0, 0, 1, &inst};
  QZ_JP2_COMPOSITION_BOX compRec = {};
  compRec.uStructSize = sizeof compRec;
  compRec.Options = {0, 8, 8, 0};
  compRec.Sets = {0, &set, 1};
  QZ_JP2_DIGITAL_SIGNATURE_BOX sigRec = {sizeof(QZ_JP2_DIGITAL_SIGNATURE_BOX), 1, 0, 0, 0, data, 13};
  void* rec = &dataRec;
  if (c.type == JP2_UUID_BOX || c.type == JPX_UUID_BOX || c.type == JPX_BINARY_FILTER_BOX) rec = &uuidRec;
  if (c.type == JP2_UUID_INFO_BOX || c.type == JPX_UUID_INFO_BOX) rec = &infoRec;
  if (c.type == JPX_COMPOSITION_BOX) rec = &compRec;
  if (c.type == JPX_DIGITAL_SIGNATURE_BOX) rec = &sigRec;

  const Bytes original = SmallJp2();
  TempFile f(".jp2");
  f.Write(original);
  Handle h;
  ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), eJP2BOXTYPE(c.type), rec, 1));
  Bytes out = f.Read();
  ASSERT_GT(out.size(), original.size());
  EXPECT_EQ(original, Bytes(out.begin(), out.begin() + long(original.size())));
  std::vector<BoxRef> added = TopBoxes(out, original.size());
  ASSERT_EQ(1u, added.size());
  EXPECT_EQ(Types({c.box}), TypesOf(added));
  EXPECT_EQ(out.size(), added[0].offset + added[0].lbox);
  const Bytes bytes(data, data + 13);
  Bytes expect;
  if (c.type == JPX_DESIRED_REPRODUCTION_BOX) {
    expect = B().box("gtso", bytes);
  } else if (rec == &dataRec) {
    expect = bytes;
  } else if (rec == &uuidRec) {
    expect = B().raw(Bytes(uuidRec.Uuid.Uuid, uuidRec.Uuid.Uuid + 16)).raw(bytes);
  }
  if (!expect.empty()) {
    EXPECT_EQ(expect, Payload(out, added[0]));
  }
}

INSTANTIATE_TEST_SUITE_P(Jp2Append, AppendTypes, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& i) { return i.param.name; });

// A composition without an instruction set, or a profile-less reproduction, means nothing
// and is not written.
TEST(Jp2Append, IncompleteJpxBoxesAreNotWritten) {
  const Bytes original = SmallJp2();
  TempFile f(".jp2");
  f.Write(original);
  Handle h;
  QZ_JP2_COMPOSITION_BOX comp = {};
  comp.uStructSize = sizeof comp;
  comp.Options = {0, 8, 8, 0};
  EXPECT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JPX_COMPOSITION_BOX, &comp, 1));
  EXPECT_EQ(original, f.Read());
}

// An open-ended box whose length needs more than 32 bits cannot be closed in place: the
// append is refused and the file left as it was.
TEST(Jp2Append, OpenEndedBoxTooLongForItsLengthFieldIsRefused) {
  Bytes head = SmallJp2();
  head.resize(TopBoxes(head)[3].offset);
  head = B().raw(head).u32(0).fourcc("jp2c").u32(0xFF4FFF51);
  TempFile f(".jp2");
  f.Write(head);
  const off_t big = off_t(0x100000000LL) + 4096;
  ASSERT_EQ(0, truncate(f.c(), big));
  Handle h;
  EXPECT_EQ(QZ_ERR_NOT_SUPPORTED, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
  struct stat st;
  ASSERT_EQ(0, stat(f.c(), &st));
  EXPECT_EQ(big, st.st_size);
  int fd = open(f.c(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Bytes start(head.size());
  ASSERT_EQ(ssize_t(start.size()), read(fd, start.data(), start.size()));
  close(fd);
  EXPECT_EQ(head, start);
}

// A file whose last box claims more bytes than the file holds is damaged: boxes appended
// after its end would be read as part of that box, so nothing is appended.
TEST(Jp2Append, BoxRunningPastTheEndIsRefused) {
  Bytes cut = SmallJp2();
  cut.resize(cut.size() - 10);
  TempFile f(".jp2");
  f.Write(cut);
  Handle h;
  EXPECT_EQ(QZ_ERR_READ_FAILED, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
  EXPECT_EQ(cut, f.Read());
}

// Whatever allocation fails, the file is either as it was, or as it was with the
// open-ended box closed (a valid file), or complete.
TEST(Jp2Append, EveryFailurePointLeavesAValidFile) {
  const Bytes original = OpenEnded(false);
  Bytes fixed = original;
  const size_t at = TopBoxes(original)[3].offset;
  SetBE32(fixed, at, uint32_t(original.size() - at));
  const Bytes complete = B().raw(fixed).box("xml ", Bytes(kXml.pData, kXml.pData + 15));
  TempFile f(".jp2");
  int status = 0;
  int failures = 0, afterFix = 0;
  for (long n = 1; n < 500 && status != 1; ++n) {
    f.Write(original);
    {
      Handle h;
      QzK_FailAllocationAfter(n);
      status = Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1);
      QzK_FailAllocationAfter(0);
    }
    Bytes out = f.Read();
    if (status != 1) {
      ++failures;
      EXPECT_TRUE(out == original || out == fixed) << "failure at allocation " << n;
      afterFix += out == fixed;
    } else {
      EXPECT_EQ(complete, out);
    }
  }
  EXPECT_EQ(1, status);
  EXPECT_GT(failures, 0);
  EXPECT_GT(afterFix, 0);  // some failures came after the length was fixed
}

}  // namespace

namespace {

// Bytes after the last box that cannot say where they end (too few for a header, an XLBox
// cut short, or a length too small for its own header) are read as running to the end of
// the file: boxes appended after them would be taken into them and lost. Such files are
// refused as damaged and left unchanged; what the reader would see of an append is shown
// by the number of XML boxes it finds.
TEST(Jp2Append, TailThatCannotSayItsLengthIsRefused) {
  const Bytes good = SmallJp2();
  struct Tail {
    const char* name;
    Bytes bytes;
  } tails[] = {
      {"three stray bytes", Bytes({0, 0, 0})},
      {"seven stray bytes", B().u32(20).fourcc("fre").bytes()},
      {"XLBox cut short", B().u32(1).fourcc("free").u32(0).bytes()},
      {"LBox 4", B().u32(4).fourcc("free").bytes()},
      {"LBox 1, XLBox 8", B().u32(1).fourcc("free").u64(8).bytes()},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    const Bytes damaged = B().raw(good).raw(t.bytes);
    TempFile f(".jp2");
    f.Write(damaged);
    Handle h;
    EXPECT_EQ(QZ_ERR_READ_FAILED, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
    EXPECT_EQ(damaged, f.Read());
  }
  // A box of LBox 8 at the end is empty, not damaged: the box follows it and reads back.
  const Bytes emptyLast = B().raw(good).u32(8).fourcc("free");
  TempFile f(".jp2");
  f.Write(emptyLast);
  Handle h;
  ASSERT_EQ(1, Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&kXml, 1));
  const Bytes out = f.Read();
  EXPECT_EQ(B().raw(emptyLast).box("xml ", Bytes(kXml.pData, kXml.pData + 15)).bytes(), out);
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  ASSERT_EQ(1, Qz_Jp2GetFileInfoMemory(h, out.data(), out.size(), &info));
  EXPECT_EQ(1u, info.Xml.uCount);
  Qz_Jp2FreeFileInfo(h, &info);
}

}  // namespace
