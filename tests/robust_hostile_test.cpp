// Files whose box lengths, counts or XLBox promise gigabytes in a few bytes, at the top
// level and inside superboxes: every reading operation answers a status (the ones that
// need the box fail), leaves nothing live, and its peak memory stays near the file's size
// (the reader's 16 MiB input buffer is a fixed cost of every open).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../fuzz/box_table.h"
#include "platform/qzfile.h"
#include "robust_ops.h"
#include "support.h"

namespace {

using qzt::B;
using qzt::Box;
using qzt::Bytes;

constexpr int64_t kReaderBuffer = int64_t(16) << 20;
// Added to the reader's buffer and the file's own size this gives a bound of about 17 MiB. A
// reader that believed a claim of kHuge32 would need almost 4 GiB, so such an allocation cannot
// hide in the slack.
constexpr int64_t kSlack = int64_t(1) << 20;

// A real 8x8 grey codestream, so the files are readable but for the hostile box.
const Bytes& Codestream() {
  // The codestream is encoded once, on first use, and shared by the tests. Any failure leaves it
  // empty instead of raising an error here, which is why the test over the hostile files asserts
  // that it is not empty before building on it.
  static const Bytes cs = [] {
    BITMAPHANDLE bmp{};
    Bytes out;
    if (QzK_BitmapAllocate(&bmp, sizeof bmp, QZK_MEM_CONVENTIONAL, 8, 8, 8, QZK_ORDER_GRAY,
                           nullptr, 1, nullptr, 0) != 1)
      return out;
    // A ramp that wraps at 256 (pixel 36 is 252, pixel 37 is 259 - 256 = 3), so most samples are
    // not zero. HeaderSizeBeyondTheCodestream relies on that to tell decoded pixels from padding.
    for (uint64_t i = 0; i < bmp.uDataSize; ++i) bmp.pData[i] = uint8_t(i * 7);
    // 64 KiB is ample for 64 grey pixels. The vector is cut to the written size afterwards, or to
    // nothing when the save did not answer 1.
    out.resize(65536);
    uint64_t written = 0;
    int st = QzF_SaveMemory(out.data(), out.size(), &written, &bmp, QZF_FORMAT_J2K, 0, 0,
                            QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr);
    QzK_BitmapFree(&bmp);
    out.resize(st == 1 ? size_t(written) : 0);
    return out;
  }();
  return cs;
}

// The signature box takes 12 bytes and the file type box 20 for JP2 or 24 for JPX, because of the
// extra compatible brand. The next box therefore starts at offset 32 or 36.
Bytes Head(bool jpx) {
  B b;
  b.u32(12).fourcc("jP  ").u32(0x0D0A870A);
  if (jpx)
    b.box("ftyp", B().fourcc("jpx ").u32(0).fourcc("jpx ").fourcc("jp2 "));
  else
    b.box("ftyp", B().fourcc("jp2 ").u32(0).fourcc("jp2 "));
  return b;
}

// The payload is 14 bytes and describes the 8x8 grey image of Codestream(). Only the component
// count can be changed: Ihdr(16384) promises far more components than the box behind it describes.
Bytes Ihdr(uint16_t nc = 1) { return Box("ihdr", B().u32(8).u32(8).u16(nc).u8(7).u8(7).u8(0).u8(0)); }
Bytes Colr() { return Box("colr", B().u8(1).u8(0).u8(0).u32(17)); }
// The extra boxes go last, after a sound ihdr and colr. Cases that need a broken ihdr, or a bpcc
// between the two, build the superbox by hand instead.
Bytes Jp2h(const Bytes& extra = {}) { return Box("jp2h", B().raw(Ihdr()).raw(Colr()).raw(extra)); }
Bytes Jp2c() { return Box("jp2c", Codestream()); }

// A header that claims `length` bytes (LBox, or XLBox when it does not fit in 32 bits),
// followed by the few bytes actually there.
Bytes Claim(const char* type, uint64_t length, const Bytes& held) {
  B b;
  // The claimed length is written as given and is not compared with what is held. Claim("xml ",
  // kHuge32, "<a/>") is 12 real bytes announcing 4294967280. Above 32 bits, LBox is 1 and the
  // length follows the type as 64 bits, which makes the header 16 bytes instead of 8.
  if (length <= 0xFFFFFFFFu)
    b.u32(uint32_t(length)).fourcc(type);
  else
    b.u32(1).fourcc(type).u64(length);
  return b.raw(held);
}

// The largest multiple of 16 that still fits in LBox. It also wraps a 32-bit sum: for a box at
// offset 32, 0xFFFFFFF0 + 32 becomes 16, an end that lies before the box itself.
constexpr uint64_t kHuge32 = 0xFFFFFFF0u;
// Too large for LBox, so Claim() writes the XLBox form. Its low 32 bits are zero, so a reader that
// cut the length to 32 bits would see 0 and not a large number.
constexpr uint64_t kHuge64 = uint64_t(1) << 40;

// One bit for each class of operation. OpClass() gives an operation its single bit and a row of
// Files() combines the bits that must fail. A missing bit does not promise success: for it only
// the status range, the live counts and the peak are checked.
enum : unsigned { kInfo = 1, kRead = 2, kBox = 4, kGml = 8 };

// The bytes come from a function so that they are built when the test runs, not when the
// parameters are registered. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores, and its prefix also decides ListsJpx().
struct HostileFile {
  const char* name;
  std::function<Bytes()> make;
  unsigned mustFail;  // operations that need the hostile box
};

const std::vector<HostileFile>& Files() {
  // Rows named after a count have honest lengths but too little data. In jp2h_cdef_count 65535
  // entries of 6 bytes would need 393210 bytes and 6 are there; in jp2h_pclr_counts 1024 x 255
  // palette bytes are promised and 5 are there.
  static const std::vector<HostileFile> files = {
      // Top level.
      {"ftyp_lbox_4g", [] { return B().u32(12).fourcc("jP  ").u32(0x0D0A870A)
                                      .raw(Claim("ftyp", kHuge32, B().fourcc("jp2 ").u32(0).fourcc("jp2 "))); },
       kInfo | kRead | kBox},
      {"jp2h_lbox_4g", [] { return B().raw(Head(false)).raw(Claim("jp2h", kHuge32, Ihdr())); },
       kInfo | kRead | kBox},
      {"jp2h_xlbox_1t", [] { return B().raw(Head(false)).raw(Claim("jp2h", kHuge64, B().raw(Ihdr()).raw(Colr()))); },
       kInfo | kRead | kBox},
      {"jp2c_lbox_4g", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Claim("jp2c", kHuge32, Codestream())); },
       kRead},
      {"jp2c_xlbox_1t", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Claim("jp2c", kHuge64, Codestream())); },
       kRead},
      {"xml_lbox_4g_after_image", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Jp2c())
                                                 .raw(Claim("xml ", kHuge32, B().str("<a/>"))); },
       kRead | kBox},
      {"xml_xlbox_1t_before_image", [] { return B().raw(Head(false)).raw(Jp2h())
                                                   .raw(Claim("xml ", kHuge64, B().str("<a/>"))).raw(Jp2c()); },
       kRead | kBox},
      {"uuid_lbox_4g", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Jp2c())
                                      .raw(Claim("uuid", kHuge32, B().fill(16, 0xAB))); },
       kRead | kBox},
      {"jp2i_xlbox_1t", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Jp2c())
                                       .raw(Claim("jp2i", kHuge64, B().str("ipr"))); },
       kRead | kBox},
      {"uinf_lbox_4g", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Jp2c())
                                      .raw(Claim("uinf", kHuge32, Box("ulst", B().u16(0)))); },
       kRead | kBox},
      // Inside jp2h: the superbox's own length is right, a child's is not.
      {"jp2h_colr_lbox_4g", [] { return B().raw(Head(false)).raw(Box("jp2h", B().raw(Ihdr()).raw(Claim("colr", kHuge32, B().u8(1).u8(0).u8(0).u32(17))))).raw(Jp2c()); },
       kInfo | kRead | kBox},
      {"jp2h_ihdr_xlbox_1t", [] { return B().raw(Head(false)).raw(Box("jp2h", B().raw(Claim("ihdr", kHuge64, B().u32(8).u32(8).u16(1).u8(7).u8(7).u8(0).u8(0))).raw(Colr()))).raw(Jp2c()); },
       kInfo | kRead | kBox},
      {"jp2h_res_resc_lbox_4g", [] { return B().raw(Head(false)).raw(Jp2h(Box("res ", Claim("resc", kHuge32, B().u16(1).u16(1).u16(1).u16(1).u8(0).u8(0))))).raw(Jp2c()); },
       kInfo | kRead | kBox},
      {"jp2h_pclr_counts", [] { return B().raw(Head(false)).raw(Jp2h(Box("pclr", B().u16(1024).u8(255).fill(5, 7)))).raw(Jp2c()); },
       kInfo | kRead | kBox},
      {"jp2h_cdef_count", [] { return B().raw(Head(false)).raw(Jp2h(Box("cdef", B().u16(65535).u16(0).u16(0).u16(0)))).raw(Jp2c()); },
       kInfo | kRead | kBox},
      {"jp2h_bpcc_components", [] { return B().raw(Head(false)).raw(Box("jp2h", B().raw(Ihdr(16384)).raw(Box("bpcc", B().u8(7).u8(7).u8(7))).raw(Colr()))).raw(Jp2c()); },
       kInfo | kRead | kBox},
      // Inside uinf.
      {"uinf_ulst_count", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Jp2c())
                                         .raw(Box("uinf", B().raw(Box("ulst", B().u16(65535).fill(16, 1))).raw(Box("url ", B().u32(0).str("x"))))); },
       kRead | kBox},
      {"uinf_url_xlbox_1t", [] { return B().raw(Head(false)).raw(Jp2h()).raw(Jp2c())
                                           .raw(Box("uinf", B().raw(Box("ulst", B().u16(0))).raw(Claim("url ", kHuge64, B().u32(0).str("http://a"))))); },
       kRead | kBox},
      // JPX superboxes. Until the JPX side of an operation is built (kMustBeBuilt) it
      // answers QZ_ERR_NOT_SUPPORTED; the bound on memory holds either way. File information
      // parses only the header boxes, so the others need only answer in little memory.
      {"jpx_jpch_ihdr_lbox_4g", [] { return B().raw(Head(true)).raw(Jp2h())
                                               .raw(Box("jpch", Claim("ihdr", kHuge32, B().u32(8).u32(8).u16(1).u8(7).u8(7).u8(0).u8(0)))).raw(Jp2c()); },
       kInfo | kRead},
      {"jpx_jplh_cgrp_colr_xlbox_1t", [] { return B().raw(Head(true)).raw(Jp2h())
                                                     .raw(Box("jplh", Box("cgrp", Claim("colr", kHuge64, B().u8(1).u8(0).u8(0).u32(17))))).raw(Jp2c()); },
       kInfo | kRead},
      {"jpx_jplh_lbox_4g", [] { return B().raw(Head(true)).raw(Jp2h()).raw(Claim("jplh", kHuge32, Box("opct", B().u8(0)))); },
       kInfo | kRead},
      {"jpx_comp_inst_lbox_4g", [] { return B().raw(Head(true)).raw(Jp2h()).raw(Jp2c())
                                               .raw(Box("comp", B().raw(Box("copt", B().u32(8).u32(8).u8(0))).raw(Claim("inst", kHuge32, B().u16(7).u16(0).u32(0))))); },
       0},
      {"jpx_dtbl_count", [] { return B().raw(Head(true)).raw(Jp2h())
                                        .raw(Box("dtbl", B().u16(65535).raw(Box("url ", B().u32(0).str("x"))))).raw(Jp2c()); },
       0},
      {"jpx_ftbl_flst_count", [] { return B().raw(Head(true)).raw(Jp2h())
                                             .raw(Box("ftbl", Box("flst", B().u16(65535).u64(0).u32(10).u16(0))))
                                             .raw(Box("jpch", Ihdr())).raw(Box("jplh", Box("cgrp", Colr()))); },
       0},
      {"jpx_rreq_counts", [] { return B().raw(Head(true)).raw(Box("rreq", B().u8(255).fill(4, 0xFF).u16(65535).u16(1)))
                                        .raw(Jp2h()).raw(Jp2c()); },
       0},
      {"jpx_asoc_xlbox_1t", [] { return B().raw(Head(true)).raw(Jp2h()).raw(Jp2c())
                                           .raw(Claim("asoc", kHuge64, Box("lbl ", B().str("gml.data")))); },
       kGml},
  };
  return files;
}

// The kind is taken from the row's name, not from its bytes. A row that uses Head(true) must
// therefore start with "jpx_", or it is judged by the JP2 side of kMustBeBuilt.
bool ListsJpx(const HostileFile& f) { return std::string(f.name).compare(0, 4, "jpx_") == 0; }

// An operation without a line of its own counts as kRead, which today covers Read, ReadList,
// ReadComposite and ReadFrames. A new entry in ReadOps() that does not need the image must be
// added here, or it is expected to fail on nearly every row.
unsigned OpClass(const qzt::ReadOp& op) {
  const std::string n = op.name;
  // The description needs what the file information needs, and the codestream.
  if (n == "GetFileInfo" || n == "GetCodestreamInfo") return kInfo;
  if (n == "ReadBox") return kBox;
  if (n == "ReadGMLData") return kGml;
  return kRead;
}

class RobustHostile : public ::testing::TestWithParam<HostileFile> {};

TEST_P(RobustHostile, FailsWithAStatusInLittleMemory) {
  const HostileFile& file = GetParam();
  // With an empty codestream the reading operations could fail for that reason alone, and the test
  // would pass without the hostile box having been met.
  ASSERT_FALSE(Codestream().empty());
  const Bytes bytes = file.make();
  // Shows that the builders only wrote the claims and did not fill them, and keeps the file's
  // share of the bound negligible.
  ASSERT_LT(bytes.size(), 4096u);
  qzt::TempFile temp(".jp2");
  temp.Write(bytes);
  const int64_t bound = int64_t(bytes.size()) + kReaderBuffer + kSlack;
  for (const qzt::ReadOp& op : qzt::ReadOps()) {
    const bool mustBeBuilt = qzt::MustBeBuilt(op.name, ListsJpx(file));
    for (int memory = 0; memory < 2; ++memory) {
      SCOPED_TRACE(std::string(op.name) + (memory ? "Memory" : ""));
      QZK_STATS before{};
      QzK_GetStats(&before);
      // The snapshot and the reset come before the handle is created, so the handle's own memory
      // is part of the peak. What was live earlier is subtracted further down through
      // before.liveBytes.
      QzK_ResetPeak();
      HJP2FILEFORMAT h = Qz_Jp2Create();
      ASSERT_NE(h, nullptr);
      qzt::Input in;
      in.path = temp.path();
      if (memory) in.bytes = &bytes;
      const qzt::OpResult r = op.run(h, in);
      // The handle must be gone before the second snapshot, since its own blocks would otherwise
      // show up as a leak.
      Qz_Jp2Destroy(h);
      QZK_STATS after{};
      QzK_GetStats(&after);
      EXPECT_TRUE(qzt::SameLiveCounts(before, after)) << "kernel allocations left live";
      const int64_t peak = after.peakBytes - before.liveBytes;
      EXPECT_LE(peak, bound) << "peak " << peak << " bytes for a file of " << bytes.size();
      EXPECT_LE(r.status, 1);
      EXPECT_NE(r.status, 0);
      // This answer is accepted only for an operation that kMustBeBuilt does not list for this
      // kind of file. It is tested first, so that an operation which is not built does not count
      // as having rejected the hostile box.
      if (r.status == QZ_ERR_NOT_SUPPORTED) {
        EXPECT_FALSE(mustBeBuilt) << op.name << " is listed as built (robust_ops.h)";
      } else if (file.mustFail & OpClass(op)) {
        EXPECT_LT(r.status, 0) << "the operation needs the hostile box";
      }
      // The key holds the operation and the form, because a repeated key within one test replaces
      // the earlier value in the report.
      RecordProperty(std::string(op.name) + (memory ? "Memory" : "") + "_peak", std::to_string(peak));
    }
  }
}

std::string HostileName(const ::testing::TestParamInfo<HostileFile>& info) { return info.param.name; }
// Without this the test framework would print the parameter, which holds a std::function, as raw
// bytes.
void PrintTo(const HostileFile& f, std::ostream* os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Files, RobustHostile, ::testing::ValuesIn(Files()), HostileName);

// The same promises straight to the box classes: a superbox whose child claims more than
// the superbox holds fails with -7 and allocates nothing near the claim.
struct HostilePayload {
  const char* name;
  const char* type;  // the class that reads the payload
  std::function<Bytes()> payload;
};

// These are payloads without their own box header, handed straight to the class named by type. In
// ulst_nu 65535 identifiers of 16 bytes would need 1048560 bytes while 16 are present; in flst_nf
// 65535 entries of 14 bytes are promised and one is there.
const std::vector<HostilePayload>& Payloads() {
  static const std::vector<HostilePayload> payloads = {
      {"jp2h_colr", "jp2h", [] { return B().raw(Ihdr()).raw(Claim("colr", kHuge32, B().u8(2).u8(0).u8(0).fill(8, 1))); }},
      {"res_resd", "res ", [] { return Claim("resd", kHuge64, B().u16(1).u16(1).u16(1).u16(1).u8(0).u8(0)); }},
      {"uinf_ulst", "uinf", [] { return B().raw(Box("ulst", B().u16(65535).fill(16, 1))).raw(Box("url ", B().u32(0).str("x"))); }},
      {"jpch_pclr", "jpch", [] { return B().raw(Ihdr()).raw(Box("pclr", B().u16(1024).u8(255).fill(3, 7))); }},
      {"jpch_bpcc", "jpch", [] { return B().raw(Ihdr(16384)).raw(Claim("bpcc", kHuge32, B().u8(7))); }},
      {"jplh_cdef", "jplh", [] { return Box("cdef", B().u16(65535).u16(0).u16(0).u16(0)); }},
      {"jplh_creg", "jplh", [] { return Claim("creg", kHuge64, B().u16(1).u16(1).u16(0).u8(1).u8(1).u8(0).u8(0)); }},
      {"jplh_cgrp", "jplh", [] { return Box("cgrp", Claim("colr", kHuge32, B().u8(1).u8(0).u8(0).u32(16))); }},
      {"comp_inst", "comp", [] { return B().raw(Box("copt", B().u32(8).u32(8).u8(0))).raw(Claim("inst", kHuge32, B().u16(39).u16(0).u32(0))); }},
      {"dtbl_ndr", "dtbl", [] { return B().u16(65535).raw(Box("url ", B().u32(0).str("x"))); }},
      {"dtbl_url", "dtbl", [] { return B().u16(1).raw(Claim("url ", kHuge32, B().u32(0).str("x"))); }},
      {"drep_gtso", "drep", [] { return Claim("gtso", kHuge64, B().str("icc")); }},
      {"flst_nf", "flst", [] { return B().u16(65535).u64(0).u32(10).u16(0); }},
      {"rreq_nsf", "rreq", [] { return B().u8(255).fill(8, 0xFF).u16(65535).u16(1); }},
      {"ulst_nu", "ulst", [] { return B().u16(65535).fill(16, 3); }},
      {"cdef_n", "cdef", [] { return B().u16(65535).u16(0).u16(0).u16(0); }},
      {"pclr_ne", "pclr", [] { return B().u16(1024).u8(255).fill(4, 7); }},
      {"roid_nr", "roid", [] { return B().u8(255).fill(19, 1); }},
  };
  return payloads;
}

// Packs the first four characters with the first one highest, so "jp2h" gives 0x6A703268. The
// string needs at least four characters, hence the trailing space in "res ". The uint8_t casts
// keep a negative char from spreading its sign into the higher bytes.
uint32_t TypeCode(const char* s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

class RobustHostileBox : public ::testing::TestWithParam<HostilePayload> {};

TEST_P(RobustHostileBox, FailsWithoutAllocatingTheClaim) {
  const HostilePayload& p = GetParam();
  size_t count = 0;
  const qzf::BoxClass* classes = qzf::BoxClasses(&count);
  const qzf::BoxClass* cls = nullptr;
  // A type without a class leaves cls null and stops the test at the assertion below, so a
  // misspelt row cannot pass unnoticed.
  for (size_t i = 0; i < count; ++i)
    if (classes[i].type == TypeCode(p.type)) cls = &classes[i];
  ASSERT_NE(cls, nullptr) << p.type;
  const Bytes payload = p.payload();

  QZK_STATS before{};
  QzK_GetStats(&before);
  QzK_ResetPeak();
  {
    // The inner scope ends the lives of buf and reader before the second snapshot. Without it
    // their memory would be counted as left live.
    qz::cBuffer buf;
    ASSERT_EQ(1, buf.Allocate(uint32_t(payload.size())));
    std::memcpy(buf.data, payload.data(), payload.size());
    buf.length = uint32_t(payload.size());
    qz::cReaderEngine reader;
    reader.AttachBuffer(&buf);
    qz::cBox* box = cls->make();
    ASSERT_NE(box, nullptr);
    // The size passed in is the true size of the payload. The failure must therefore come from the
    // child's length or count and not from the outer box.
    EXPECT_EQ(QZ_ERR_READ_FAILED, cls->read(*box, reader, uint32_t(payload.size()), 1));
    // A box that failed halfway must not look present to its owner, and the reader must not have
    // moved past the end of the payload.
    EXPECT_EQ(0u, box->bPresent);
    EXPECT_LE(reader.Position(), payload.size());
    // The class that made the box also destroys it. Children read before the failure have to go
    // with it, or the live counts below differ.
    cls->destroy(box);
    // The reader lets go of the buffer while buf still exists; after this both are destroyed, the
    // reader first.
    reader.AttachBuffer(nullptr);
  }
  QZK_STATS after{};
  QzK_GetStats(&after);
  EXPECT_TRUE(qzt::SameLiveCounts(before, after));
  // Much tighter than the bound for whole files, because no file is opened here. The payload's
  // size allows for the copy in buf, and 4096 bytes are left for the box objects. The 1024 x 255 =
  // 261120 bytes promised by pclr_ne would break it.
  EXPECT_LE(after.peakBytes - before.liveBytes, int64_t(payload.size()) + 4096);
}

std::string PayloadName(const ::testing::TestParamInfo<HostilePayload>& info) { return info.param.name; }
void PrintTo(const HostilePayload& p, std::ostream* os) { *os << p.name; }

INSTANTIATE_TEST_SUITE_P(Payloads, RobustHostileBox, ::testing::ValuesIn(Payloads()), PayloadName);

}  // namespace

namespace {

// An image header that claims far more than the codestream holds: the decoded image
// stands, and no allocation approaches the claim. A header only a little larger still pads
// the image with zeros.
TEST(RobustHostileHeader, HeaderSizeBeyondTheCodestream) {
  // The first row would need 268435464 x 8 bytes, about 2 GiB, and the third overflows a 64-bit
  // count of bytes once a pixel takes more than one. The expected size is the codestream's own 8x8
  // except in the last row, where the header's 10x12 is honoured.
  struct Case {
    uint32_t width, height;
    int32_t expectWidth, expectHeight;
  } cases[] = {
      {0x10000008u, 8, 8, 8},   // 268 million columns promised, 8 decoded
      {8, 0x7FFFFFFFu, 8, 8},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 8, 8},
      {10, 12, 10, 12},         // a little larger: padded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The height comes before the width in the box. Swapping them would go unnoticed in the third
    // row but turn the 10x12 case into 12x10.
    const Bytes ihdr = Box("ihdr", B().u32(c.height).u32(c.width).u16(1).u8(7).u8(7).u8(0).u8(0));
    // The bpcc box sends the image through the component conversion.
    const Bytes file = B().raw(Head(false)).raw(Box("jp2h", B().raw(ihdr).raw(Box("bpcc", B().u8(7))).raw(Colr())))
                           .raw(Jp2c());
    QZK_STATS before{};
    QzK_GetStats(&before);
    QzK_ResetPeak();
    HJP2FILEFORMAT h = Qz_Jp2Create();
    BITMAPHANDLE b{};
    b.uStructSize = sizeof b;
    const int st = Qz_Jp2ReadMemory(h, file.data(), file.size(), &b, 0, QZK_ORDER_BGR_OR_GRAY,
                                    nullptr, nullptr, nullptr, nullptr);
    QZK_STATS during{};
    // Taken while the bitmap and the handle are still alive, which is enough because only the peak
    // is used from it.
    QzK_GetStats(&during);
    EXPECT_EQ(1, st);
    EXPECT_EQ(c.expectWidth, b.Width);
    EXPECT_EQ(c.expectHeight, b.Height);
    if (st == 1 && c.expectWidth > 8) {
      // The padding columns are zero, the decoded ones are not all zero.
      int decoded = 0, padding = 0;
      for (int y = 0; y < b.Height; ++y)
        for (int x = 0; x < b.Width; ++x) {
          // Rows are BytesPerLine apart, which may be more than Width, and a grey pixel is one
          // byte. Of the 10 x 12 = 120 pixels, the 64 with x and y below 8 are decoded and the
          // other 56 are padding.
          const uint8_t v = b.pData[size_t(y) * size_t(b.BytesPerLine) + size_t(x)];
          if (x < 8 && y < 8) decoded += v != 0;
          else padding += v != 0;
        }
      // Not every decoded pixel can be expected to differ from zero, since the ramp in
      // Codestream() starts at 0. One is enough to show that the image was not blanked.
      EXPECT_GT(decoded, 0);
      EXPECT_EQ(0, padding);
    }
    // The flag and not the status decides, so a bitmap allocated before a late failure is released
    // as well.
    if (b.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&b);
    Qz_Jp2Destroy(h);
    EXPECT_LE(during.peakBytes - before.liveBytes, kReaderBuffer + kSlack);
  }
}

}  // namespace
