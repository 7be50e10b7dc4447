// One box read alone: by kind and index, through the file information; the box reset.
#include <gtest/gtest.h>

#include "jp2read_support.h"

namespace {

using namespace jp2t;

// Builds the string from uDataSize, not from a terminator, so a comparison checks the length as
// well as the bytes.
std::string Text(const QZ_JP2_DATA_BOX& r) {
  return std::string(reinterpret_cast<const char*>(r.pData), r.uDataSize);
}

// The file with the boxes, read through the file form and the memory form alike.
struct Fixture {
  qzt::TempFile file{".jp2"};
  Bytes bytes;
  explicit Fixture(const Bytes& b) : bytes(b) { file.Write(b); }
  // Passes out on untouched, so a test can hand in null to check the refusal.
  int Read(HJP2FILEFORMAT h, bool memory, eJP2BOXTYPE type, void** out, unsigned index) {
    return memory ? Qz_Jp2ReadBoxMemory(h, bytes.data(), bytes.size(), type, out, index)
                  : Qz_Jp2ReadBox(h, file.c(), type, out, index);
  }
};

const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The list is a 16-bit count of 1 followed by one 16-byte id. The url box starts with a version
// byte and three flag bytes, 0 0 0 1, which are not part of the location text.
Bytes UuidInfo() {
  return qzt::Box("uinf", B().box("ulst", B().u16(1).raw(Bytes(kId, kId + 16)))
                              .box("url ", B().u8(0).u8(0).u8(0).u8(1).str("http://x/")));
}

// The order matters to the tests, since an index counts boxes of one kind only, in file order. Xml
// 0 and 1 come before the codestream box and xml 2 after it. The last 8 bytes are a bare header
// whose length of 8 leaves no content, which makes xml 3 an empty box. The second uuid box holds
// 10 bytes, too few for its 16-byte id.
Bytes FileWithBoxes() {
  return Jp2({Xml("<one/>"), qzt::Box("jp2i", B().str("first ipr")), Jp2hFor(4, 4, 1, 8),
              Xml("<two/>"), qzt::Box("uuid", B().raw(Bytes(kId, kId + 16)).str("data")),
              qzt::Box("jp2c", Bytes(8, 1)), qzt::Box("jp2i", B().str("second")), UuidInfo(),
              Xml("<three/>"), qzt::Box("uuid", Bytes(10, 1)), B().u32(8).fourcc("xml ")});
}

class Jp2ReadBox : public ::testing::TestWithParam<bool> {};

TEST_P(Jp2ReadBox, EachKindByIndex) {
  Fixture fx(FileWithBoxes());
  Handle h;
  void* out = nullptr;
  const char* xml[] = {"<one/>", "<two/>", "<three/>"};
  // One handle serves all the reads, so each pass also shows that the new box replaces the one
  // from the pass before.
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(fx.Read(h, GetParam(), JP2_XML_BOX, &out, i), 1);
    auto* rec = static_cast<QZ_JP2_DATA_BOX*>(out);
    EXPECT_EQ(rec->uStructSize, sizeof(QZ_JP2_DATA_BOX));
    EXPECT_EQ(Text(*rec), xml[i]);
    // The record is freed before the handle is asked for its box, so the text compared below has
    // to come from the handle's own copy.
    EXPECT_EQ(Qz_Jp2FreeBoxes(h, JP2_XML_BOX, out, 1), 1);
    // The handle holds only the box just read.
    void* held = nullptr;
    unsigned count = 0;
    ASSERT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &held, &count), 1);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Text(*static_cast<QZ_JP2_DATA_BOX*>(held)), xml[i]);
    Qz_Jp2FreeBoxes(h, JP2_XML_BOX, held, count);
  }

  ASSERT_EQ(fx.Read(h, GetParam(), JP2_IPR_BOX, &out, 0), 1);
  EXPECT_EQ(Text(*static_cast<QZ_JP2_DATA_BOX*>(out)), "first ipr");
  Qz_Jp2FreeBoxes(h, JP2_IPR_BOX, out, 1);

  ASSERT_EQ(fx.Read(h, GetParam(), JP2_UUID_BOX, &out, 0), 1);
  auto* uuid = static_cast<QZ_JP2_UUID_BOX*>(out);
  EXPECT_EQ(0, std::memcmp(uuid->Uuid.Uuid, kId, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(uuid->pData), uuid->uDataSize), "data");
  Qz_Jp2FreeBoxes(h, JP2_UUID_BOX, out, 1);

  ASSERT_EQ(fx.Read(h, GetParam(), JP2_UUID_INFO_BOX, &out, 0), 1);
  auto* info = static_cast<QZ_JP2_UUID_INFO_BOX*>(out);
  // Must hold before pUuids[0] is looked at, hence an assert.
  ASSERT_EQ(info->UuidList.uCount, 1);
  EXPECT_EQ(0, std::memcmp(info->UuidList.pUuids[0].Uuid, kId, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->Url.pLocation), info->Url.uLocationSize),
            "http://x/");
  Qz_Jp2FreeBoxes(h, JP2_UUID_INFO_BOX, out, 1);
}

TEST_P(Jp2ReadBox, Refusals) {
  Fixture fx(FileWithBoxes());
  Handle h;
  struct Case {
    const char* name;
    // Kept as an int because the table also holds 0 and 6, which are not kinds; the cast is made
    // at the call.
    int type;
    unsigned index;
    int status;
  } cases[] = {
      {"xml past the last", JP2_XML_BOX, 4, QZ_ERR_BAD_PARAMETER},
      {"empty xml box", JP2_XML_BOX, 3, QZ_ERR_BAD_PARAMETER},
      {"second ipr, never recorded", JP2_IPR_BOX, 1, QZ_ERR_BAD_PARAMETER},
      {"uuid under 16 bytes", JP2_UUID_BOX, 1, QZ_ERR_READ_FAILED},
      {"uuid info past the last", JP2_UUID_INFO_BOX, 1, QZ_ERR_BAD_PARAMETER},
      {"resolution", JP2_RESOLUTION_BOX, 0, QZ_ERR_UNSUPPORTED_CONTENT},
      {"not a kind", 6, 0, QZ_ERR_BAD_PARAMETER},
      {"a JPX kind on a JP2 file", JPX_XML_BOX, 0, QZ_ERR_BAD_PARAMETER},
      {"zero", 0, 0, QZ_ERR_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts out non-null, so the null check after the call proves that a refused read clears it.
    void* out = &fx;
    EXPECT_EQ(fx.Read(h, GetParam(), eJP2BOXTYPE(c.type), &out, c.index), c.status);
    EXPECT_EQ(out, nullptr);
  }
  // Kind and index are both good here, which leaves the null pointer as the only reason to refuse.
  EXPECT_EQ(fx.Read(h, GetParam(), JP2_XML_BOX, nullptr, 0), QZ_ERR_NULL_POINTER);
}

TEST_P(Jp2ReadBox, FilesOfOtherKinds) {
  Handle h;
  void* out = &h;
  Fixture jpm(B().raw(Head("jpm ", {"jpm "})).raw(Xml("<x/>")));
  // A return of 1 does not promise a box: for this file the read succeeds and out is null. A
  // caller has to test the pointer too.
  EXPECT_EQ(jpm.Read(h, GetParam(), JP2_XML_BOX, &out, 0), 1);
  EXPECT_EQ(out, nullptr);

  out = &h;
  // The head names "jp2 " as well as "jpx ", yet the file answers only to the JPX kind; the JP2
  // kind is refused below.
  Fixture jpx(B().raw(Head("jpx ", {"jpx ", "jp2 "})).raw(Xml("<x/>")));
  ASSERT_EQ(jpx.Read(h, GetParam(), JPX_XML_BOX, &out, 0), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<QZ_JP2_DATA_BOX*>(out)->uDataSize, 4u);
  Qz_Jp2FreeBoxes(h, JPX_XML_BOX, out, 1);
  // A JP2 kind on a JPX file.
  out = &h;
  EXPECT_EQ(jpx.Read(h, GetParam(), JP2_XML_BOX, &out, 0), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(out, nullptr);

  out = &h;
  // A signature box with the wrong content, 1, and nothing after it.
  Fixture bad(B().box("jP  ", B().u32(1)));
  EXPECT_EQ(bad.Read(h, GetParam(), JP2_XML_BOX, &out, 0), QZ_ERR_NOT_JP2_FILE);
  EXPECT_EQ(out, nullptr);
}

TEST_P(Jp2ReadBox, DropsWhatTheHandleHeld) {
  Fixture fx(FileWithBoxes());
  Handle h;
  unsigned char text[] = "<set/>";
  // The size 6 counts the characters of the text without its terminating zero.
  QZ_JP2_DATA_BOX rec{sizeof(QZ_JP2_DATA_BOX), text, 6};
  ASSERT_EQ(Qz_Jp2SetBoxes(h, JP2_XML_BOX, &rec, 1), 1);
  void* out = nullptr;
  // Reading a box of another kind is enough to drop the xml box set above, as the lookup after it
  // shows.
  ASSERT_EQ(fx.Read(h, GetParam(), JP2_IPR_BOX, &out, 0), 1);
  Qz_Jp2FreeBoxes(h, JP2_IPR_BOX, out, 1);
  unsigned count = 0;
  EXPECT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &out, &count), QZ_ERR_BOX_NOT_FOUND);

  ASSERT_EQ(fx.Read(h, GetParam(), JP2_XML_BOX, &out, 1), 1);
  Qz_Jp2FreeBoxes(h, JP2_XML_BOX, out, 1);
  EXPECT_EQ(Qz_Jp2ResetBoxes(h), 1);
  EXPECT_EQ(Qz_Jp2GetBoxes(h, JP2_XML_BOX, &out, &count), QZ_ERR_BOX_NOT_FOUND);
  // The pointer still had the value of the freed record, so null here means the failed lookup
  // cleared it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Qz_Jp2ResetBoxes(nullptr), QZ_ERR_BAD_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, Jp2ReadBox, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // Names the two runs, so a failure shows which form broke, as in
                           // Refusals/File or Refusals/Memory.
                           return p.param ? "Memory" : "File";
                         });

TEST(Jp2ReadBoxCorpus, XmlOfRealFiles) {
  Handle h;
  void* out = nullptr;
  ASSERT_EQ(Qz_Jp2ReadBox(h, qzt::Corpus("conformance/file8.jp2").c_str(), JP2_XML_BOX, &out, 1),
            1);
  auto* rec = static_cast<QZ_JP2_DATA_BOX*>(out);
  // The box is 910 bytes long with its 8-byte header, which leaves 902 bytes of content.
  EXPECT_EQ(rec->uDataSize, 910u - 8u);  // the second xml box, after the codestream
  Qz_Jp2FreeBoxes(h, JP2_XML_BOX, out, 1);
  ASSERT_EQ(
      Qz_Jp2ReadBox(h, qzt::Corpus("valid/reference.jp2").c_str(), JP2_UUID_INFO_BOX, &out, 0), 1);
  Qz_Jp2FreeBoxes(h, JP2_UUID_INFO_BOX, out, 1);
}

}  // namespace
