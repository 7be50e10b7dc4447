// The tool's encode and box append commands, run as a user runs them: PNG images of
// every kind become JP2 files that OpenJPEG decodes to the PNG's samples; data files
// become appended boxes; errors give the documented exit statuses and messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jp2_writer_support.h"
#include "tool_run.h"


using namespace qzt;

namespace {

using ToolResult = qzt::ToolRun;

ToolResult Tool(std::vector<std::string> args) { return qzt::RunTool(std::move(args)); }

// ---- a small PNG writer: stored deflate blocks, no filtering ----

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  // Complementing on entry and again on return lets a previous result be passed as crc to continue
  // over further bytes.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void Chunk(B& png, const char* type, const Bytes& data) {
  // The checksum covers the type and the data, while the length counts the data alone: for IHDR
  // the length is 13 and 17 bytes are summed.
  Bytes td = B().fourcc(type).raw(data);
  png.u32(uint32_t(data.size())).raw(td).u32(Crc32(td.data(), td.size()));
}

// Nothing checks that the rows agree with w, h and depth. The error test relies on this to claim a
// huge picture while holding 16 bytes.
struct PngSpec {
  uint32_t w, h;
  int depth, colourType;
  std::vector<Bytes> rows;  // unfiltered
  Bytes palette;            // PLTE, r g b
  // Zero leaves the chunk out. A single byte is written, which fits greyscale images only; colour
  // types with more channels need one byte for each.
  int sbit = 0;
  uint32_t ppm = 0;         // pHYs, pixels per metre
};

// Builds the file in three steps: the rows joined with their filter bytes, a zlib stream around
// them, then the chunks. Nothing is compressed, so a reader gets back exactly the bytes in rows.
Bytes MakePng(const PngSpec& s) {
  Bytes raw;
  for (const Bytes& r : s.rows) {
    // Every PNG row starts with a filter type; 0 means that the bytes are stored as they are.
    raw.push_back(0);
    raw.insert(raw.end(), r.begin(), r.end());
  }
  B z;
  z.u8(0x78).u8(0x01);
  size_t at = 0;
  // The body runs at least once, so even an image without rows gets the final block that a deflate
  // stream must have.
  do {
    // A stored block has a 16-bit length: 70000 bytes become one block of 65535 and a last one of
    // 4465.
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    // The first byte carries the last-block flag, with zero type bits for "stored". The length
    // follows, low byte first, then its complement: 0x1234 is written as 34 12 CB ED.
    z.u8(last ? 1 : 0).u8(n & 0xFF).u8(n >> 8).u8(~n & 0xFF).u8((~n >> 8) & 0xFF);
    z.raw(Bytes(raw.begin() + long(at), raw.begin() + long(at + n)));
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  // Adler-32 of the uncompressed bytes, filter bytes included. The comma makes b add the a that
  // was just updated; zlib stores b in the high half, most significant byte first.
  for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  z.u32(b << 16 | a);
  B png;
  png.u8(0x89).str("PNG\r\n").u8(0x1A).u8('\n');
  // The order matters: IHDR must come first, sBIT before PLTE, and PLTE and pHYs before IDAT.
  Chunk(png, "IHDR", B().u32(s.w).u32(s.h).u8(uint32_t(s.depth)).u8(uint32_t(s.colourType)).u8(0).u8(0).u8(0));
  if (s.sbit) Chunk(png, "sBIT", B().u8(uint32_t(s.sbit)));
  if (s.ppm) Chunk(png, "pHYs", B().u32(s.ppm).u32(s.ppm).u8(1));
  if (!s.palette.empty()) Chunk(png, "PLTE", s.palette);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", Bytes());
  return png;
}

// The same seed always gives the same bytes, so a failure can be repeated. Each value is the top
// byte of the state, as the low bits of such a generator repeat after short periods.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (uint8_t& v : b) v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  return b;
}

struct PngCase {
  const char* name;
  int depth, colourType, sbit;
  // Differs from nc for palette images: the file stores one component of indices, and decoding
  // expands it through the palette to three channels.
  size_t channels;    // in the decoded JP2
  uint32_t prec;
  uint16_t nc;        // ihdr
};

const PngCase kPngs[] = {
    {"rgb8", 8, 2, 0, 3, 8, 3},    {"rgba8", 8, 6, 0, 4, 8, 4},
    {"rgb16", 16, 2, 0, 3, 16, 3}, {"rgba16", 16, 6, 0, 4, 16, 4},
    {"grey8", 8, 0, 0, 1, 8, 1},   {"grey16", 16, 0, 0, 1, 16, 1},
    {"grey12", 16, 0, 12, 1, 12, 1}, {"palette8", 8, 3, 0, 3, 8, 1},
    {"palette4", 4, 3, 0, 3, 8, 1},
};

class ToolEncode : public ::testing::TestWithParam<PngCase> {};

// The PNG's samples, as the file should code them, against OpenJPEG's decoding.
TEST_P(ToolEncode, PngBecomesAJp2OfTheSameSamples) {
  const PngCase& c = GetParam();
  // The odd width matters for the 4-bit palette, where the last byte of each row is only half
  // used.
  PngSpec s{13, 7, c.depth, c.colourType, {}, {}, c.sbit, 11811};
  const size_t perPixel = c.colourType == 2 ? 3 : c.colourType == 6 ? 4 : 1;
  // Rounded up to whole bytes: 13 pixels of 4 bits are 52 bits, so (52 + 7) / 8 = 7 bytes; 13
  // pixels of 16-bit RGB give 78.
  const size_t rowBytes = (size_t(s.w) * perPixel * size_t(c.depth) + 7) / 8;
  for (uint32_t y = 0; y < s.h; ++y) s.rows.push_back(Noise(rowBytes, 7 + y));
  if (c.sbit)  // 12 significant bits, left-aligned in 16
    for (Bytes& r : s.rows)
      for (size_t i = 1; i < r.size(); i += 2) r[i] &= 0xF0;
  // Three bytes for each possible index, 768 at depth 8 and 48 at depth 4, so whatever index the
  // noise produces has an entry.
  if (c.colourType == 3) s.palette = Noise(3 << c.depth, 99);
  TempFile png(".png"), jp2(".jp2");
  png.Write(MakePng(s));
  ToolResult r = Tool({"encode", png.path(), jp2.path()});
  ASSERT_EQ(0, r.exit) << r.err;
  Bytes file = jp2.Read();
  std::vector<BoxRef> top = TopBoxes(file);
  // The third of the four boxes is opened as the header superbox, and its children are read from
  // its payload range.
  ASSERT_EQ(4u, top.size());
  std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
  ASSERT_GE(hdr.size(), 3u);
  // The component count follows the four-byte height and width, hence offset 8.
  EXPECT_EQ(c.nc, Be16(Payload(file, hdr[0]), 8));
  // 11811 pixels per metre is 300 dpi.
  ASSERT_EQ(FourCC("res "), hdr[2].type);
  EXPECT_EQ(ResolutionPair(Payload(file, hdr[2]), 0), std::make_pair(300u, 300u));

  OpjImage img = DecodeWithOpenJpeg(file);
  ASSERT_TRUE(img.ok) << img.error;
  ASSERT_EQ(c.channels, img.comps.size());
  for (size_t k = 0; k < c.channels; ++k) {
    ASSERT_EQ(c.prec, img.comps[k].prec);
    for (uint32_t y = 0; y < s.h; ++y)
      for (uint32_t x = 0; x < s.w; ++x) {
        const Bytes& row = s.rows[y];
        int32_t want;
        if (c.colourType == 3) {
          // At depth 4 a byte holds two indices, the left pixel in the high half: x = 5 reads the
          // low half of row[2].
          const int idx = c.depth == 8 ? row[x] : (row[x / 2] >> ((x & 1) ? 0 : 4)) & 15;
          want = s.palette[size_t(idx) * 3 + k];
        } else if (c.depth == 8) {
          want = row[x * perPixel + k];
        } else {
          const size_t at = (x * perPixel + (c.colourType == 0 ? 0 : k)) * 2;
          // PNG stores 16-bit samples high byte first. With sBIT 12 the value sits in the upper
          // bits, so 0xABC0 is expected as 0xABC.
          want = int32_t(row[at] << 8 | row[at + 1]) >> (c.sbit ? 4 : 0);
        }
        ASSERT_EQ(want, img.comps[k].data[y * s.w + x]) << "channel " << k << " at " << x << "," << y;
      }
  }
}

// The case's name becomes part of the test's name, so names must be unique and hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Tool, ToolEncode, ::testing::ValuesIn(kPngs),
                         [](const ::testing::TestParamInfo<PngCase>& i) { return i.param.name; });

// Has no pHYs chunk, which is why the header box types expected in the next test include no "res "
// box.
Bytes RgbPng(uint32_t w, uint32_t h) {
  PngSpec s{w, h, 8, 2, {}, {}, 0, 0};
  for (uint32_t y = 0; y < h; ++y) s.rows.push_back(Noise(w * 3, y + 1));
  return MakePng(s);
}

TEST(ToolEncode, QualityAndDepthReachTheSave) {
  TempFile png(".png"), lossless(".jp2"), lossy(".jp2"), eight(".jp2");
  png.Write(RgbPng(32, 32));
  ASSERT_EQ(0, Tool({"encode", png.path(), lossless.path()}).exit);
  ASSERT_EQ(0, Tool({"encode", png.path(), lossy.path(), "--quality", "20"}).exit);
  // Noise hardly compresses without loss, so the lossless file stays large and the lossy one must
  // be less than a quarter of its size.
  EXPECT_LT(lossy.Read().size() * 4, lossless.Read().size());
  ASSERT_EQ(0, Tool({"encode", "--bpp", "8", png.path(), eight.path()}).exit);
  Bytes file = eight.Read();
  std::vector<BoxRef> top = TopBoxes(file);
  ASSERT_EQ(4u, top.size());
  std::vector<BoxRef> hdr = TopBoxes(file, top[2].payload, top[2].payload + top[2].size);
  // Eight bits per pixel turns the RGB picture into indices with a palette, seen as pclr and cmap
  // in the header. Here the option stands before the file names, unlike --quality above.
  EXPECT_EQ(Types({"ihdr", "colr", "pclr", "cmap"}), TypesOf(hdr));
}

// Codestream `index` of a file against OpenJPEG's J2K decoding: each component's samples
// as `want` gives them.
template <class Want>
void ExpectCodestream(const Bytes& file, size_t index, uint32_t w, uint32_t h, size_t comps, Want want) {
  std::vector<BoxRef> streams;
  for (const BoxRef& r : TopBoxes(file))
    if (r.type == FourCC("jp2c")) streams.push_back(r);
  ASSERT_LT(index, streams.size());
  // The payload is a bare codestream without any box around it, so the J2K codec is needed here,
  // not the one for whole files.
  const OpjImage img = DecodeWithOpenJpeg(Payload(file, streams[index]), OPJ_CODEC_J2K);
  ASSERT_TRUE(img.ok) << img.error;
  ASSERT_EQ(comps, img.comps.size());
  for (size_t k = 0; k < comps; ++k) {
    ASSERT_EQ(w, img.comps[k].w);
    ASSERT_EQ(h, img.comps[k].h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(want(x, y, k), img.comps[k].data[y * w + x]) << index << ": channel " << k << " at " << x << "," << y;
  }
}

TEST(ToolEncode, SeveralPngsBecomeOneJpxFile) {
  PngSpec rgba{13, 7, 8, 6, {}, {}, 0, 0}, grey{5, 4, 8, 0, {}, {}, 0, 0};
  for (uint32_t y = 0; y < rgba.h; ++y) rgba.rows.push_back(Noise(13 * 4, 20 + y));
  for (uint32_t y = 0; y < grey.h; ++y) grey.rows.push_back(Noise(5, 40 + y));
  TempFile a(".png"), b(".png"), list(".jpx"), planes(".jpx"), one(".jpx");
  a.Write(MakePng(rgba));
  b.Write(MakePng(grey));
  // The pixel functions compute the expected samples from the source rows. They hold references to
  // rgba and grey, which therefore have to outlive the checks.
  auto rgbaAt = [&](uint32_t x, uint32_t y, size_t k) { return int32_t(rgba.rows[y][x * 4 + k]); };
  auto alphaAt = [&](uint32_t x, uint32_t y, size_t) { return int32_t(rgba.rows[y][x * 4 + 3]); };
  auto greyAt = [&](uint32_t x, uint32_t y, size_t) { return int32_t(grey.rows[y][x]); };

  // A list: one layer per PNG.
  ToolResult r = Tool({"encode", a.path(), b.path(), list.path()});
  ASSERT_EQ(0, r.exit) << r.err;
  Bytes file = list.Read();
  // The brand lies at 12 bytes of signature box plus 8 bytes of ftyp header.
  EXPECT_EQ(FourCC("jpx "), Be32(file, 20));
  ExpectCodestream(file, 0, 13, 7, 4, rgbaAt);
  ExpectCodestream(file, 1, 5, 4, 1, greyAt);
  // Appended frames follow as further codestreams.
  r = Tool({"frames", "append", list.path(), b.path()});
  ASSERT_EQ(0, r.exit) << r.err;
  const Bytes appended = list.Read();
  // Appending must leave every earlier byte as it was and only add after the old end.
  EXPECT_EQ(file, Bytes(appended.begin(), appended.begin() + long(file.size())));
  ExpectCodestream(appended, 2, 5, 4, 1, greyAt);

  // A composite: the alpha channel is a plane of its own.
  r = Tool({"encode", "--opacity-planes", a.path(), b.path(), planes.path()});
  ASSERT_EQ(0, r.exit) << r.err;
  file = planes.Read();
  size_t layers = 0;
  for (const BoxRef& box : TopBoxes(file)) layers += box.type == FourCC("jplh");
  EXPECT_EQ(2u, layers);
  // The same function as for the list serves here: with three components k stops at 2, so alpha is
  // never asked for.
  ExpectCodestream(file, 0, 13, 7, 3, rgbaAt);
  ExpectCodestream(file, 1, 13, 7, 1, alphaAt);
  ExpectCodestream(file, 2, 5, 4, 1, greyAt);
  r = Tool({"frames", "append", planes.path(), a.path(), "--opacity-planes"});
  ASSERT_EQ(0, r.exit) << r.err;
  // The file held three codestreams; the appended picture brings colour as index 3 and its alpha
  // plane as index 4.
  ExpectCodestream(planes.Read(), 4, 13, 7, 1, alphaAt);

  // One PNG with --jpx: a JPX file of one layer.
  ASSERT_EQ(0, Tool({"encode", "--jpx", b.path(), one.path()}).exit);
  file = one.Read();
  EXPECT_EQ(FourCC("jpx "), Be32(file, 20));
  ExpectCodestream(file, 0, 5, 4, 1, greyAt);

  // Usage and errors of frames append.
  EXPECT_EQ(2, Tool({"frames"}).exit);
  EXPECT_EQ(2, Tool({"frames", "splice", list.path(), b.path()}).exit);
  EXPECT_EQ(2, Tool({"frames", "append", list.path()}).exit);
  // A flag that encode accepts is still a usage error for frames append.
  EXPECT_EQ(2, Tool({"frames", "append", list.path(), b.path(), "--jpx"}).exit);
  r = Tool({"frames", "append", "/nonexistent/file.jpx", b.path()});
  EXPECT_EQ(1, r.exit);
  EXPECT_EQ(0u, r.err.find("qzjp2: QZ_ERR_OPEN_FAILED (-14): ")) << r.err;
  // A JP2 file that holds its image takes no other, and says so.
  TempFile jp2(".jp2");
  ASSERT_EQ(0, Tool({"encode", b.path(), jp2.path()}).exit);
  r = Tool({"frames", "append", jp2.path(), b.path()});
  EXPECT_EQ(1, r.exit);
  EXPECT_EQ(0u, r.err.find("qzjp2: QZ_ERR_WRONG_FORMAT (-9): ")) << r.err;
}

TEST(ToolEncode, ErrorsAndUsage) {
  TempFile png(".png"), out(".jp2"), notPng(".png"), huge(".png");
  png.Write(RgbPng(4, 4));
  notPng.Write(B().str("not a png at all").bytes());
  // A few bytes whose header claims a million by a million 16-bit RGBA pixels.
  huge.Write(MakePng(PngSpec{1000000, 1000000, 16, 6, {Bytes(16, 1)}, {}, 0, 0}));
  struct Case {
    std::vector<std::string> args;
    int exit;
    // With null only the exit status is checked. Otherwise the text must start stderr, and stderr
    // must hold exactly one line.
    const char* message;  // start of the stderr line, or null
  } cases[] = {
      {{"encode", "/nonexistent/in.png", out.path()}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): "},
      {{"encode", notPng.path(), out.path()}, 1, "qzjp2: QZ_ERR_READ_FAILED (-7): "},
      {{"encode", png.path(), out.path(), "--bpp", "10"}, 1,
       "qzjp2: QZ_ERR_BAD_BITS_PER_PIXEL (-27): "},
      {{"encode", png.path(), "/nonexistent/out.jp2"}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): "},
      {{"encode", png.path()}, 2, nullptr},
      {{"encode", png.path(), "/nonexistent/second.png", out.path()}, 1,
       "qzjp2: QZ_ERR_OPEN_FAILED (-14): "},
      {{"encode", png.path(), out.path(), "--quality"}, 2, nullptr},
      {{"encode", png.path(), out.path(), "--quality", "-1"}, 2, nullptr},
      {{"encode", png.path(), out.path(), "--bpp", "x"}, 2, nullptr},
      {{"encode", png.path(), out.path(), "--fast"}, 2, nullptr},
      {{"encode", "--help"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ToolResult r = Tool(c.args);
    EXPECT_EQ(c.exit, r.exit) << r.err;
    if (c.message) {
      EXPECT_EQ(0u, r.err.find(c.message)) << r.err;
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
  }
  // The huge image is refused with an error line, not a crash: out of memory where its
  // pixels cannot be reserved, else a read failure once the data runs out. (A sanitizer
  // build must be told to let the allocation fail rather than stop the tool.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = asan ? asan : "";
  // The extra option is joined to existing ones with a colon, so a caller's own settings stay in
  // force for this run.
  setenv("ASAN_OPTIONS", (saved + (asan ? ":" : "") + "allocator_may_return_null=1").c_str(), 1);
  ToolResult r = Tool({"encode", huge.path(), out.path()});
  // The environment belongs to the whole test process, so it is put back for the tests that
  // follow; a variable that was unset is removed, not left empty.
  if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(1, r.exit) << r.err;
  // (The sanitizer may warn on a line of its own before the tool's.)
  EXPECT_TRUE(r.err.find("qzjp2: QZ_ERR_OUT_OF_MEMORY (-1): ") != std::string::npos ||
              r.err.find("qzjp2: QZ_ERR_READ_FAILED (-7): ") != std::string::npos) << r.err;
}

TEST(ToolBoxAppend, DataFilesBecomeBoxes) {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 2);
  Handle h;
  const Bytes original = SaveToMemory(h, bm.bm, 0, 0);
  TempFile jp2(".jp2"), x1(".xml"), x2(".xml"), u(".uuid"), info(".uinf");
  jp2.Write(original);
  x1.Write(B().str("<a/>").bytes());
  x2.Write(B().str("<bb/>").bytes());
  // A uuid payload is the 16-byte identifier followed directly by its data.
  const Bytes uuid = B().fill(16, 0x42).str("data");
  u.Write(uuid);
  // Payload of a superbox: a list announcing one identifier, then the URL box with version and
  // flags of zero.
  const Bytes uinf = B().box("ulst", B().u16(1).fill(16, 7)).box("url ", B().u8(0).u8(0).u8(0).u8(0).str("http://a/"));
  info.Write(uinf);
  ASSERT_EQ(0, Tool({"box", "append", jp2.path(), "xml", x1.path(), x2.path()}).exit);
  ASSERT_EQ(0, Tool({"box", "append", jp2.path(), "uuid", u.path()}).exit);
  ToolResult r = Tool({"box", "append", jp2.path(), "uinf", info.path()});
  ASSERT_EQ(0, r.exit) << r.err;
  // New boxes follow the original bytes in the order of the commands, and two files in one command
  // give two boxes in the order of their arguments.
  EXPECT_EQ(B().raw(original).box("xml ", B().str("<a/>")).box("xml ", B().str("<bb/>"))
                .box("uuid", uuid).box("uinf", uinf).bytes(),
            jp2.Read());
}

// What `box get` writes is what `box append` takes: a box fetched from one file and
// appended to another arrives byte for byte.
TEST(ToolBoxAppend, TakesWhatBoxGetWrites) {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 2);
  Handle h;
  QZ_JP2_UUID_BOX uuid = {sizeof(QZ_JP2_UUID_BOX), {0, {9, 8, 7}}, (unsigned char*)"some data", 9};
  QZ_JP2_UUID ids[2] = {{0, {1}}, {0, {2}}};
  QZ_JP2_UUID_INFO_BOX info = {};
  info.uStructSize = sizeof info;
  info.UuidList = {0, 2, ids};
  info.Url.uVersion = 1;
  info.Url.pLocation = (unsigned char*)"http://example.org/x";
  // Counts the characters of the location without the terminating zero.
  info.Url.uLocationSize = 20;
  QZ_JP2_DATA_BOX xml = {sizeof(QZ_JP2_DATA_BOX), (unsigned char*)"<doc/>", 6};
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_BOX, &uuid, 1));
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_UUID_INFO_BOX, &info, 1));
  ASSERT_EQ(1, Qz_Jp2SetBoxes(h, JP2_XML_BOX, &xml, 1));
  const Bytes source = SaveToMemory(h, bm.bm, 0, 0);
  // No boxes were set on this handle, so the target holds the same picture without the three extra
  // boxes.
  Handle plain;
  const Bytes target = SaveToMemory(plain, bm.bm, 0, 0);
  TempFile from(".jp2"), to(".jp2");
  from.Write(source);
  to.Write(target);
  std::vector<BoxRef> boxes = TopBoxes(source);
  // Four boxes of a plain file and the three set above, which start at index 4.
  ASSERT_EQ(7u, boxes.size());
  Bytes expect = target;
  // This order has to match the boxes' order in the source, because they are compared as one run
  // of bytes. The saved file has xml, uuid, uinf, although they were set as uuid, uinf, xml.
  for (const char* kind : {"xml", "uuid", "uinf"}) {
    SCOPED_TRACE(kind);
    TempFile payload(".box");
    ToolResult r = Tool({"box", "get", from.path(), kind, "-o", payload.path()});
    ASSERT_EQ(0, r.exit) << r.err;
    r = Tool({"box", "append", to.path(), kind, payload.path()});
    ASSERT_EQ(0, r.exit) << r.err;
  }
  for (size_t i = 4; i < 7; ++i)
    expect.insert(expect.end(), source.begin() + long(boxes[i].offset),
                  source.begin() + long(boxes[i].offset + boxes[i].lbox));
  EXPECT_EQ(expect, to.Read());
}

TEST(ToolBoxAppend, ErrorsAndUsage) {
  Bitmap bm(8, 8, 24, QZK_ORDER_BGR, 2);
  Handle h;
  const Bytes original = SaveToMemory(h, bm.bm, 0, 0);
  TempFile jp2(".jp2"), shortUuid(".uuid"), xml(".xml"), png(".png"), badInfo(".uinf");
  jp2.Write(original);
  // One byte short of the identifier that a uuid payload must begin with.
  shortUuid.Write(Bytes(15, 1));
  xml.Write(B().str("<a/>").bytes());
  png.Write(RgbPng(2, 2));
  badInfo.Write(B().box("ulst", B().u16(2).fill(16, 7)));  // two identifiers announced, one held
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {{"box", "append", jp2.path(), "uuid", shortUuid.path()}, 1, "qzjp2: QZ_ERR_INVALID_DATA (-530): "},
      {{"box", "append", jp2.path(), "uinf", badInfo.path()}, 1, "qzjp2: QZ_ERR_INVALID_DATA (-530): "},
      {{"box", "append", jp2.path(), "xml", "/nonexistent/x"}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): "},
      {{"box", "append", png.path(), "xml", xml.path()}, 1, "qzjp2: QZ_ERR_NOT_JP2_FILE (-531): "},
      {{"box", "append", jp2.path(), "mpeg7", xml.path()}, 2, nullptr},
      {{"box", "append", jp2.path(), "ipr", xml.path(), xml.path()}, 2, nullptr},
      {{"box", "append", jp2.path(), "bogus", xml.path()}, 2, nullptr},
      {{"box", "append", jp2.path(), "xml"}, 2, nullptr},
      {{"box", "frobnicate"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ToolResult r = Tool(c.args);
    EXPECT_EQ(c.exit, r.exit) << r.err;
    if (c.message) {
      EXPECT_EQ(0u, r.err.find(c.message)) << r.err;
    }
  }
  // All cases but one that name an existing target share this file, so a single byte written by a
  // refused command would show here.
  EXPECT_EQ(original, jp2.Read());
}

}  // namespace
