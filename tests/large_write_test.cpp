// Writing beyond 4 GiB: saves whose codestream passes 4 GiB, and the rewrites of files
// whose boxes lie past 4 GiB or use XLBox. Sources are sparse files (a 5 GiB box whose
// payload is a hole), removed afterwards; no test writes gigabytes of real data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "jp2/jp2format.h"
#include "jpx_writer_support.h"
#include "jpxread_support.h"

namespace {

using qzt::B;
using qzt::Bytes;

constexpr uint64_t kHuge = 5ull << 30;  // the hole's size: past 4 GiB with room to spare

// Room for the real bytes of the sparse files and for what a hole-losing copy would
// write: the tests skip rather than fill the disk.
bool DiskHasRoom() {
  struct statvfs st;
  return statvfs("/tmp", &st) == 0 && uint64_t(st.f_bavail) * st.f_frsize > (8ull << 30);
}

// Bytes of the file actually stored: a copy that kept the holes stays small.
uint64_t StoredBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : ~0ull;
}

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

void PutAt(const std::string& path, uint64_t at, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ssize_t(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), off_t(at)));
  close(fd);
}

Bytes ReadAt(const std::string& path, uint64_t at, size_t n) {
  Bytes out(n);
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t got = fd >= 0 ? pread(fd, out.data(), n, off_t(at)) : -1;
  if (fd >= 0) close(fd);
  out.resize(got > 0 ? size_t(got) : 0);
  return out;
}

Bytes Slice(const Bytes& b, uint64_t from, uint64_t to) {
  return Bytes(b.begin() + long(from), b.begin() + long(to));
}

// `plain` with a `type` box of 5 GiB (LBox 1, XLBox; its payload a hole) put in before byte
// `at`, written to `path`.
void WriteWithHugeBox(const std::string& path, const Bytes& plain, uint64_t at, const char* type) {
  std::remove(path.c_str());
  PutAt(path, 0, B().raw(Slice(plain, 0, at)).u32(1).fourcc(type).u64(kHuge + 16));
  PutAt(path, at + 16 + kHuge, Slice(plain, at, plain.size()));
}

struct Top {
  std::string type;
  uint64_t offset, length;
  bool xl;
  bool operator==(const Top& o) const {
    return type == o.type && offset == o.offset && length == o.length && xl == o.xl;
  }
};
std::ostream& operator<<(std::ostream& os, const Top& t) {
  return os << t.type << "@" << t.offset << "+" << t.length << (t.xl ? "(xl)" : "");
}

// The top-level boxes by a walk of their headers alone.
std::vector<Top> Walk(const std::string& path) {
  std::vector<Top> out;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return out;
  const uint64_t size = uint64_t(st.st_size);
  for (uint64_t at = 0; at + 8 <= size;) {
    const Bytes h = ReadAt(path, at, 16);
    uint64_t length = qzt::Be32(h, 0);
    const bool xl = length == 1;
    if (xl) length = uint64_t(qzt::Be32(h, 8)) << 32 | qzt::Be32(h, 12);
    if (length == 0) length = size - at;
    out.push_back({std::string(h.begin() + 4, h.begin() + 8), at, length, xl});
    if (length < 8) break;
    at += length;
  }
  return out;
}

// glymur's walk of the top level: "type offset length" per box. glymur reads a free box's
// payload to pass it, which for a 5 GiB hole is 5 GiB of zeros: the script passes it by
// seeking instead.
constexpr const char* kGlymurPassesFree =
    "import sys, glymur\n"
    "glymur.jp2box.FreeBox.parse = classmethod(lambda cls, f, offset, length: cls(length=length, offset=offset))\n";
// `standIn`: the codestream is the stand-in's, whose size is not the header's.
std::string GlymurBoxes(const std::string& path, bool standIn = false) {
  qzt::TempFile script(".py");
  script.Write(B().str(kGlymurPassesFree).str(
      standIn ? "import warnings\nwarnings.filterwarnings('ignore', 'The IHDR dimensions')\n" : "").str(
      "for b in glymur.Jp2k(sys.argv[1]).box:\n"
      "    print(b.box_id, b.offset, b.length)\n"));
  return qzt::RunText(std::string(qzt::kPython) + " " + script.path() + " " + path + " 2>&1");
}
std::string AsGlymurLines(const std::vector<Top>& boxes) {
  std::string s;
  for (const Top& t : boxes) s += t.type + " " + std::to_string(t.offset) + " " + std::to_string(t.length) + "\n";
  return s + "\nexit 0";
}

// ftyp's compatibility list as glymur reads it.
std::string GlymurBrands(const std::string& path) {
  qzt::TempFile script(".py");
  script.Write(B().str(kGlymurPassesFree).str(
      "f = [b for b in glymur.Jp2k(sys.argv[1]).box if b.box_id == 'ftyp'][0]\n"
      "print(f.brand, ','.join(f.compatibility_list))\n"));
  return qzt::RunText(std::string(qzt::kPython) + " " + script.path() + " " + path + " 2>&1");
}

// A JPX list of three codestreams coded by OpenJPEG (each its own pattern), which a jp2h
// describes; its ftyp lists "jpx " and "jp2 ", as our saves do when jp2h describes
// codestream 0.
struct ThreeLayers {
  std::vector<jpxr::Planes> planes;
  std::vector<Bytes> codestreams;
  Bytes file;
  std::vector<uint64_t> at;  // of each jp2c box in `file`
  ThreeLayers() {
    B f;
    f.raw(jpxr::JpxHead()).raw(jp2t::Jp2hFor(13, 9, 3, 8));
    for (int i = 0; i < 3; ++i) {
      planes.push_back(jpxr::Pattern(13, 9, {8, 8, 8}, i + 1));
      codestreams.push_back(jpxr::EncodeJ2K(planes.back()));
      at.push_back(f.bytes().size());
      f.box("jp2c", codestreams.back());
    }
    f.raw(jp2t::Xml("<end/>"));
    file = f;
  }
};

// ---- saves ----

// A stand-in for the codestream encoder: a codestream of kHuge + 2 bytes, a real one's
// main header and first tile at its start and its end marker at its end, the rest passed
// over by seeking (a hole in the file).
const Bytes& RealStart() {
  static const Bytes start = [] {
    Bytes cs = jp2t::Codestream(8, 8, 24);
    cs.resize(cs.size() - 2);  // without its end marker
    return cs;
  }();
  return start;
}
constexpr uint8_t kLast[2] = {0xFF, 0xD9};
int HugeCodestream(const QZF_OUTPUT* out, uint64_t* written, BITMAPHANDLE*, int32_t, int32_t,
                   int32_t, uint32_t, QZ_SAVECALLBACK, void*, void*, SAVEFILEOPTION*) {
  const Bytes& start = RealStart();
  int status = out->write(start.data(), start.size(), out->user);
  if (status == 1) status = out->seek(kHuge, out->user);
  if (status == 1) status = out->write(kLast, sizeof kLast, out->user);
  *written = kHuge + sizeof kLast;
  return status;
}

struct StandIn {
  explicit StandIn(qz::StreamEncoderFn fn) : old(qz::SetStreamEncoder(fn)) {}
  ~StandIn() { qz::SetStreamEncoder(old); }
  qz::StreamEncoderFn old;
};

// A bitmap record of the size given whose pixels are never read (the stand-in codes
// nothing of them); large sizes cost address space only.
struct Canvas {
  jp2t::Bmp img;
  Canvas(int w, int h) {
    EXPECT_EQ(1, QzK_BitmapAllocate(&img.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, w, h, 24,
                                    QZK_ORDER_BGR, nullptr, 1, nullptr, 0));
  }
};

TEST(LargeWrite, CodestreamsPastFourGiBAreSavedWithXLBox) {
  if (!DiskHasRoom()) GTEST_SKIP() << "too little free disk for the sparse files";
  jp2t::Handle h;
  // 24 bits of 40000 x 30000: a codestream of these samples could pass 4 GiB.
  Canvas canvas(40000, 30000);
  ASSERT_TRUE(qz::CodestreamMayPass4GiB(canvas.img.b));
  StandIn standIn(&HugeCodestream);
  struct Case {
    const char* name;
    eJP2FILEFORMAT format;
  } cases[] = {{"JP2", JP2_FORMAT_JP2}, {"JPX", JP2_FORMAT_JPX}};
  for (const Case& c : cases) {
    qzt::TempFile out(".jp2");
    ASSERT_EQ(1, Qz_Jp2Save(h, out.c(), &canvas.img.b, c.format, 0, 0, nullptr, nullptr, nullptr))
        << c.name;
    const std::vector<Top> boxes = Walk(out.path());
    ASSERT_FALSE(boxes.empty()) << c.name;
    const Top& last = boxes.back();
    const uint64_t codestream = kHuge + sizeof kLast;
    EXPECT_EQ((Top{"jp2c", last.offset, codestream + 16, true}), last) << c.name;
    EXPECT_EQ(RealStart(), ReadAt(out.path(), last.offset + 16, RealStart().size())) << c.name;
    EXPECT_EQ(Bytes(kLast, kLast + 2), ReadAt(out.path(), last.offset + 16 + kHuge, 3)) << c.name;
    struct stat st;
    ASSERT_EQ(0, stat(out.c(), &st));
    EXPECT_EQ(last.offset + last.length, uint64_t(st.st_size)) << c.name;
    EXPECT_LT(StoredBytes(out.path()), 64ull << 20) << c.name;
    EXPECT_EQ(AsGlymurLines(boxes), GlymurBoxes(out.path(), true)) << c.name;
  }
}

// The header form is chosen before encoding: a bitmap whose codestream may pass 4 GiB
// gets XLBox whatever length comes out; a smaller one keeps the 8-byte header.
TEST(LargeWrite, TheHeaderFormFollowsWhatTheBitmapCouldCode) {
  jp2t::Handle h;
  struct Case {
    int w, h;
    bool xl;
  } cases[] = {{40000, 30000, true}, {24000, 20000, false}};
  StandIn standIn([](const QZF_OUTPUT* out, uint64_t* written, BITMAPHANDLE*, int32_t, int32_t,
                     int32_t, uint32_t, QZ_SAVECALLBACK, void*, void*, SAVEFILEOPTION*) {
    *written = RealStart().size() + 2;
    const int status = out->write(RealStart().data(), RealStart().size(), out->user);
    return status == 1 ? out->write(kLast, 2, out->user) : status;
  });
  for (const Case& c : cases) {
    Canvas canvas(c.w, c.h);
    EXPECT_EQ(c.xl, qz::CodestreamMayPass4GiB(canvas.img.b));
    qzt::TempFile out(".jp2");
    ASSERT_EQ(1, Qz_Jp2Save(h, out.c(), &canvas.img.b, JP2_FORMAT_JP2, 0, 0, nullptr, nullptr, nullptr));
    const std::vector<Top> boxes = Walk(out.path());
    ASSERT_FALSE(boxes.empty());
    const uint32_t header = c.xl ? 16 : 8;
    const uint64_t length = RealStart().size() + 2;
    EXPECT_EQ((Top{"jp2c", boxes.back().offset, header + length, c.xl}), boxes.back());
    EXPECT_EQ(B().raw(RealStart()).u8(0xFF).u8(0xD9).bytes(),
              ReadAt(out.path(), boxes.back().offset + header, length));
    EXPECT_EQ(AsGlymurLines(boxes), GlymurBoxes(out.path(), true));
  }
}

// ---- fragmenting ----

// The record points into `location`, which must outlive it.
QZ_JP2_UUID_URL_BOX Url(const std::string& location) {
  QZ_JP2_UUID_URL_BOX u{};
  u.uStructSize = sizeof u;
  u.pLocation = (unsigned char*)location.c_str();
  u.uLocationSize = uint32_t(location.size() + 1);
  return u;
}

TEST(LargeWrite, FragmentingKeepsBoxesPastFourGiBInPlaceAndTheirHolesHoles) {
  if (!DiskHasRoom()) GTEST_SKIP() << "too little free disk for the sparse files";
  jp2t::Handle h;
  const ThreeLayers l;
  qzt::TempFile src(".jpx"), out(".jpx"), parts(".bin");
  // The 5 GiB box before codestream 1: codestreams 1 and 2 start past 4 GiB.
  WriteWithHugeBox(src.path(), l.file, l.at[1], "free");
  std::vector<QZ_JP2_UUID_URL_BOX> urls = {Url(parts.path())};
  std::vector<QZ_JP2_FRAGMENT> moves = {{sizeof(QZ_JP2_FRAGMENT), 2, 1, 10},
                                        {sizeof(QZ_JP2_FRAGMENT), 0, 1, 1000}};
  ASSERT_EQ(1, Qz_Jp2FragmentJpxFile(h, src.c(), out.c(), urls.data(), 1, moves.data(), 2));
  PutAt(parts.path(), 10, l.codestreams[2]);
  PutAt(parts.path(), 1000, l.codestreams[0]);

  // Codestream 0 moved out: ftyp names "jpx " alone (4 bytes shorter), and jp2h stays.
  const Bytes dtbl = jp2t::Dtbl({parts.path()});
  const uint64_t ftbl = 32, head = l.at[0] - 4 + dtbl.size();
  const uint64_t free = head + ftbl, cs1 = free + kHuge + 16;
  const uint64_t cs2 = cs1 + 8 + l.codestreams[1].size();
  const std::vector<Top> expected = {
      {"jP  ", 0, 12, false},
      {"ftyp", 12, 20, false},
      {"jp2h", 32, l.at[0] - 36, false},
      {"dtbl", l.at[0] - 4, dtbl.size(), false},
      {"ftbl", head, ftbl, false},
      {"free", free, kHuge + 16, true},
      {"jp2c", cs1, 8 + l.codestreams[1].size(), false},
      {"ftbl", cs2, ftbl, false},
      {"xml ", cs2 + ftbl, 14, false}};
  EXPECT_EQ(expected, Walk(out.path()));
  EXPECT_EQ(AsGlymurLines(expected), GlymurBoxes(out.path()));
  EXPECT_EQ("jpx  jpx ,jp2 \n\nexit 0", GlymurBrands(src.path()));
  EXPECT_EQ("jpx  jpx \n\nexit 0", GlymurBrands(out.path()));
  // The moved codestream's table names its place; the kept one is copied whole.
  EXPECT_EQ(qzt::Box("ftbl", qzt::Box("flst", B().u16(1).u64(10).u32(uint32_t(l.codestreams[2].size())).u16(1))),
            ReadAt(out.path(), cs2, ftbl));
  EXPECT_EQ(qzt::Box("jp2c", l.codestreams[1]), ReadAt(out.path(), cs1, 8 + l.codestreams[1].size()));
  EXPECT_LT(StoredBytes(out.path()), 64ull << 20);
}

// A fragment's length is 32 bits: a codestream longer than that becomes fragments that
// follow each other in its location.
TEST(LargeWrite, ACodestreamPastFourGiBMovesOutAsConsecutiveFragments) {
  if (!DiskHasRoom()) GTEST_SKIP() << "too little free disk for the sparse files";
  jp2t::Handle h;
  const ThreeLayers l;
  qzt::TempFile src(".jpx"), out(".jpx");
  // Codestream 1 given a 5 GiB body (its payload a hole): the copy never decodes it.
  std::remove(src.path().c_str());
  const uint64_t length = kHuge + l.codestreams[1].size();
  PutAt(src.path(), 0, B().raw(Slice(l.file, 0, l.at[1])).u32(1).fourcc("jp2c").u64(length + 16)
                           .raw(l.codestreams[1]));
  PutAt(src.path(), l.at[1] + 16 + length, Slice(l.file, l.at[2], l.file.size()));
  const std::string elsewhere = "elsewhere.j2c";
  std::vector<QZ_JP2_UUID_URL_BOX> urls = {Url(elsewhere)};
  std::vector<QZ_JP2_FRAGMENT> moves = {{sizeof(QZ_JP2_FRAGMENT), 1, 1, 77}};
  ASSERT_EQ(1, Qz_Jp2FragmentJpxFile(h, src.c(), out.c(), urls.data(), 1, moves.data(), 1));
  const Bytes dtbl = jp2t::Dtbl({"elsewhere.j2c"});
  const uint64_t table = l.at[1] + dtbl.size();
  const uint64_t first = 0xFFFFFFFFull, second = length - first;
  const Bytes ftbl = qzt::Box("ftbl", qzt::Box("flst", B().u16(2).u64(77).u32(uint32_t(first)).u16(1)
                                                        .u64(77 + first).u32(uint32_t(second)).u16(1)));
  EXPECT_EQ(ftbl, ReadAt(out.path(), table, ftbl.size()));
  // Codestream 0 stays, and ftyp keeps "jp2 "; the rest follows the table unchanged.
  EXPECT_EQ(Slice(l.file, 0, l.at[0]), ReadAt(out.path(), 0, l.at[0]));
  EXPECT_EQ(Slice(l.file, l.at[0], l.at[1]), ReadAt(out.path(), l.at[0] + dtbl.size(), l.at[1] - l.at[0]));
  const Bytes rest = Slice(l.file, l.at[2], l.file.size());
  EXPECT_EQ(rest, ReadAt(out.path(), table + ftbl.size(), rest.size() + 1));
}

// ---- extraction ----

Bytes ExtractToBlock(HJP2FILEFORMAT h, const std::string& path, std::vector<unsigned> frames) {
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(1, Qz_Jp2ExtractFramesBuffer(h, path.c_str(), &block, &size, frames.data(),
                                         unsigned(frames.size())));
  Bytes out(block, block + size);
  if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  return out;
}

TEST(LargeWrite, ExtractionTakesCodestreamsFromPastFourGiB) {
  if (!DiskHasRoom()) GTEST_SKIP() << "too little free disk for the sparse files";
  jp2t::Handle h;
  qzt::TempFile src(".jpx"), out(".jpx");

  // JP2: the 5 GiB box before the only codestream, whose own header is 8 bytes or XLBox;
  // the codestream box comes over as it stands and reads as OpenJPEG decodes it.
  const jpxr::Planes planes = jpxr::Pattern(11, 7, {8, 8, 8}, 5);
  const Bytes codestream = jpxr::EncodeJ2K(planes);
  for (bool xl : {false, true}) {
    SCOPED_TRACE(xl ? "codestream box with XLBox" : "codestream box with LBox");
    const Bytes box = xl ? B().u32(1).fourcc("jp2c").u64(16 + codestream.size()).raw(codestream).bytes()
                         : qzt::Box("jp2c", codestream);
    const Bytes jp2 = jp2t::Jp2({jp2t::Jp2hFor(11, 7, 3, 8), box});
    WriteWithHugeBox(src.path(), jp2, jp2.size() - box.size(), "free");
    ASSERT_EQ(1, Qz_Jp2ExtractFrames(h, src.c(), out.c(), std::vector<unsigned>{0}.data(), 1));
    EXPECT_EQ(jp2, out.Read());
    EXPECT_EQ(jp2, ExtractToBlock(h, src.path(), {0}));
    jp2t::Bmp image;
    ASSERT_EQ(1, Qz_Jp2Read(h, out.c(), &image.b, 0, 0, nullptr, nullptr, nullptr, nullptr));
    jpxr::ExpectPlanes(image.b, planes);
  }

  // JPX: codestreams 1 and 2 past the 5 GiB box, taken in the order asked for.
  const ThreeLayers l;
  WriteWithHugeBox(src.path(), l.file, l.at[1], "free");
  ASSERT_EQ(1, Qz_Jp2ExtractFrames(h, src.c(), out.c(), std::vector<unsigned>{2, 1}.data(), 2));
  const Bytes extracted = out.Read();
  EXPECT_EQ(extracted, ExtractToBlock(h, src.path(), {2, 1}));
  jpxr::Composite c(h);
  ASSERT_EQ(1, jpxr::ReadComposite(h, extracted, &c.c));
  ASSERT_EQ(2u, c.c.uLayerCount);
  jpxr::ExpectPlanes(c[0].Image, l.planes[1]);
  jpxr::ExpectPlanes(c[1].Image, l.planes[2]);
  const std::vector<Top> boxes = Walk(out.path());
  ASSERT_EQ(5u, boxes.size());
  EXPECT_EQ(qzt::Box("jp2c", l.codestreams[2]), ReadAt(out.path(), boxes[4].offset, boxes[4].length));

  // The Buffer form's only limit is the allocation: when one fails it hands over nothing.
  bool failed = false, done = false;
  for (long n = 1; n < 200 && !done; ++n) {
    unsigned char* block = reinterpret_cast<unsigned char*>(&n);
    unsigned long size = 7;
    std::vector<unsigned> frames = {2, 1};
    QzK_FailAllocationAfter(n);
    const int status = Qz_Jp2ExtractFramesBuffer(h, src.c(), &block, &size, frames.data(), 2);
    QzK_FailAllocationAfter(0);
    if (status == 1) {
      EXPECT_EQ(extracted, Bytes(block, block + size));
      QzK_CallerFree(block, __LINE__, __FILE__);
      done = true;
      continue;
    }
    failed = true;
    EXPECT_EQ(QZ_ERR_OUT_OF_MEMORY, status) << "allocation " << n;
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(0ul, size);
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(done);

  // The memory form takes a block past 4 GiB: the sparse file mapped, whose hole costs no
  // memory since the extraction never reads it.
  const int fd = open(src.c(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const size_t size = size_t(SizeOf(src.path()));
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, mapped);
  unsigned char* block = nullptr;
  unsigned long blockSize = 0;
  std::vector<unsigned> frames = {2, 1};
  EXPECT_EQ(1, Qz_Jp2ExtractFramesBufferMemory(h, static_cast<unsigned char*>(mapped), size, &block,
                                               &blockSize, frames.data(), 2));
  EXPECT_EQ(extracted, Bytes(block, block + blockSize));
  if (block) QzK_CallerFree(block, __LINE__, __FILE__);
  munmap(mapped, size);
}


// ---- appends ----

// ThreeLayers past a 5 GiB box; with `openEnded`, its last box is codestream 2 with LBox 0.
void WriteLayersPastFourGiB(const std::string& path, const ThreeLayers& l, bool openEnded) {
  Bytes plain = openEnded ? Slice(l.file, 0, l.at[2] + 8 + l.codestreams[2].size()) : l.file;
  if (openEnded) plain[l.at[2]] = plain[l.at[2] + 1] = plain[l.at[2] + 2] = plain[l.at[2] + 3] = 0;
  WriteWithHugeBox(path, plain, l.at[1], "free");
}

// Each append adds its boxes after the last byte, past 4 GiB, and leaves what is there
// as it was; an open-ended last box that starts past 4 GiB first gets its length.
TEST(LargeWrite, AppendsGoAfterBoxesPastFourGiB) {
  if (!DiskHasRoom()) GTEST_SKIP() << "too little free disk for the sparse files";
  jp2t::Handle h;
  const ThreeLayers l;
  qzt::TempFile f(".jpx");
  qzt::Bitmap added(6, 5, 24, QZK_ORDER_BGR, 9);
  const QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<more/>", 7};
  QZ_JP2_GMLENTRY entry = {(unsigned char*)"doc.gml", 7, (unsigned char*)"<gml/>", 6};
  QZ_JP2_GMLDATA gml = {sizeof(QZ_JP2_GMLDATA), &entry, 1};
  struct Op {
    const char* name;
    std::vector<std::string> types;  // of the boxes appended
    std::function<int()> run;
  } ops[] = {
      {"boxes", {"xml "}, [&] { return Qz_Jp2AppendBoxes(h, f.c(), JP2_XML_BOX, (void*)&xml, 1); }},
      {"GML", {"asoc"}, [&] { return Qz_Jp2AppendGMLData(h, f.c(), &gml); }},
      {"frames", {"jpch", "jpch", "jpch", "jpch", "jp2c"}, [&] {
         qzt::Layers layers;
         layers.add(&added.bm);
         return Qz_Jp2AppendFrames(h, f.c(), layers.get(), 0, 0, nullptr, nullptr, nullptr);
       }},
  };
  for (bool openEnded : {false, true}) {
    for (Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + (openEnded ? ", open-ended last box" : ""));
      WriteLayersPastFourGiB(f.path(), l, openEnded);
      const std::vector<Top> before = Walk(f.path());
      const uint64_t end = SizeOf(f.path());
      ASSERT_EQ(1, op.run());
      std::vector<Top> after = Walk(f.path());
      ASSERT_EQ(before.size() + op.types.size(), after.size());
      // What was there stays where it was; the last box now says its length.
      std::vector<Top> kept(after.begin(), after.begin() + long(before.size()));
      EXPECT_EQ(before, kept);
      EXPECT_EQ(B().u32(uint32_t(8 + l.codestreams[2].size())).bytes(),
                ReadAt(f.path(), before[before.size() - (openEnded ? 1 : 2)].offset, 4));
      EXPECT_EQ(end, after[before.size()].offset);
      for (size_t i = 0; i < op.types.size(); ++i)
        EXPECT_EQ(op.types[i], after[before.size() + i].type);
      EXPECT_EQ(AsGlymurLines(after), GlymurBoxes(f.path()));
      EXPECT_LT(StoredBytes(f.path()), 64ull << 20);
    }
  }
  // An open-ended last box longer than 4 GiB cannot be given its length in place: every
  // append refuses and leaves the file as it was.
  for (Op& op : ops) {
    SCOPED_TRACE(std::string(op.name) + ", open-ended box of 5 GiB");
    std::remove(f.c());
    PutAt(f.path(), 0, B().raw(Slice(l.file, 0, l.at[1])).u32(0).fourcc("jp2c").raw(l.codestreams[1]));
    PutAt(f.path(), l.at[1] + kHuge, Bytes{0xFF, 0xD9});
    const std::vector<Top> before = Walk(f.path());
    EXPECT_EQ(QZ_ERR_NOT_SUPPORTED, op.run());
    EXPECT_EQ(before, Walk(f.path()));
    EXPECT_EQ(Bytes(4, 0), ReadAt(f.path(), l.at[1], 4));
    EXPECT_EQ(l.at[1] + kHuge + 2, SizeOf(f.path()));
  }

  // What the appends wrote reads back: the document, and the frame's codestream as
  // OpenJPEG decodes it.
  WriteLayersPastFourGiB(f.path(), l, false);
  ASSERT_EQ(1, ops[1].run());
  QZ_JP2_GMLDATA back = {sizeof(QZ_JP2_GMLDATA), nullptr, 0};
  ASSERT_EQ(1, Qz_Jp2ReadGMLData(h, f.c(), &back));
  ASSERT_EQ(1u, back.uEntryCount);
  EXPECT_EQ("<gml/>", std::string((const char*)back.pEntries[0].pXml, back.pEntries[0].uXmlSize));
  Qz_Jp2FreeGMLData(h, &back);
  ASSERT_EQ(1, ops[2].run());
  const Top last = Walk(f.path()).back();
  ASSERT_EQ("jp2c", last.type);
  const jpxr::Planes decoded = jpxr::DecodeJ2K(ReadAt(f.path(), last.offset + 8, last.length - 8));
  jpxr::ExpectPlanes(added.bm, decoded);
}


// A JP2 file without an image takes one; when its codestream fails past 4 GiB on an
// output that cannot be cut back (another redirection's), what reached the file becomes
// a free box, which needs XLBox to say its length.
TEST(LargeWrite, AFailedAppendPastFourGiBIsCoveredByAFreeBoxWithXLBox) {
  if (!DiskHasRoom()) GTEST_SKIP() << "too little free disk for the sparse files";
  auto open = [](const char* name, int flags, int mode, void*) -> int {
    int f = (flags & QZK_O_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & QZK_O_CREAT) f |= O_CREAT;
    if (flags & QZK_O_TRUNC) f |= O_TRUNC;
    return ::open(name, f, mode ? mode : 0644);
  };
  auto read = [](int fd, void* b, uint32_t n, void*) -> uint32_t {
    const ssize_t r = ::read(fd, b, n);
    return r > 0 ? uint32_t(r) : 0;
  };
  auto write = [](int fd, const void* b, uint32_t n, void*) -> uint32_t {
    const ssize_t w = ::write(fd, b, n);
    return w > 0 ? uint32_t(w) : 0;
  };
  auto seek = [](int fd, int64_t off, int origin, void*) -> int64_t { return ::lseek(fd, off, origin); };
  auto close = [](int fd, void*) -> int { return ::close(fd); };

  jp2t::Handle h;
  qzt::TempFile f(".jp2");
  const Bytes before = jp2t::Head("jp2 ", {"jp2 "});
  f.Write(before);
  Canvas canvas(40000, 30000);
  qzt::Layers layers;
  layers.add(&canvas.img.b);
  StandIn standIn([](const QZF_OUTPUT* out, uint64_t* written, BITMAPHANDLE* b, int32_t format,
                     int32_t bpp, int32_t quality, uint32_t flags, QZ_SAVECALLBACK cb, void* r,
                     void* user, SAVEFILEOPTION* options) {
    HugeCodestream(out, written, b, format, bpp, quality, flags, cb, r, user, options);
    return QZ_ERR_WRITE_FAILED;
  });
  QZK_REDIRECTIO saved;
  QzK_GetRedirectIO(&saved);
  ASSERT_EQ(1, QzK_RedirectIO(open, read, write, seek, close, nullptr));
  const int status = Qz_Jp2AppendFrames(h, f.c(), layers.get(), 0, 0, nullptr, nullptr, nullptr);
  QzK_SetRedirectIO(&saved);
  EXPECT_EQ(QZ_ERR_WRITE_FAILED, status);
  EXPECT_EQ(before, ReadAt(f.path(), 0, before.size()));
  const std::vector<Top> boxes = Walk(f.path());
  ASSERT_EQ(3u, boxes.size());
  EXPECT_EQ((Top{"free", before.size(), SizeOf(f.path()) - before.size(), true}), boxes[2]);
  EXPECT_GT(boxes[2].length, 0xFFFFFFFFull);
  EXPECT_LT(StoredBytes(f.path()), 64ull << 20);
}

}  // namespace
