// The tool's info, decode and box get commands, run as a user runs them, checked against
// what the library gives in process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jp2read_support.h"
#include "png_support.h"
#include "tool_run.h"

// POSIX leaves it to the program to declare this; posix_spawn below takes it to give the child the
// environment of the test.
extern char** environ;

namespace {

using namespace jp2t;

using qzt::ToolRun;

// The arguments begin with the command, such as "info"; the result holds the exit status and what
// was written to stdout and stderr.
ToolRun Tool(std::vector<std::string> args) { return qzt::RunTool(std::move(args)); }

// ---- reading the PNG back, samples as stored ----

using qzt::Png;
using qzt::ReadPng;

// The PNG holds the bitmap Qz_Jp2Read gives: channel for channel, grey deeper than 8 bits
// shifted to 16, palette images through their palette.
void ExpectPngIsTheBitmap(const Png& png, const BITMAPHANDLE& b) {
  // The sizes come first because the loops index png.rows by the bitmap's height and width. An
  // ASSERT here leaves only this function, and the calling test goes on.
  ASSERT_EQ(png.w, uint32_t(b.Width));
  ASSERT_EQ(png.h, uint32_t(b.Height));
  for (int y = 0; y < b.Height; ++y) {
    // Rows are BytesPerLine apart, which can be more than the pixels need.
    const uint8_t* row = b.pData + size_t(y) * b.BytesPerLine;
    const Bytes& p = png.rows[size_t(y)];
    for (int x = 0; x < b.Width; ++x) {
      switch (b.BitsPerPixel) {
        case 8:
          // Both grey and palette images have 8 bits per pixel; the order tells them apart.
          if (b.Order == QZK_ORDER_GRAY) {
            ASSERT_EQ(png.type, PNG_COLOR_TYPE_GRAY);
            ASSERT_EQ(p[size_t(x)], row[x]);
          } else {
            ASSERT_EQ(png.type, PNG_COLOR_TYPE_PALETTE);
            // Colours are compared and not indices, so the PNG may arrange its palette
            // differently. An index beyond the palette throws in at().
            const png_color& c = png.palette.at(p[size_t(x)]);
            const RGBQUAD& q = b.pPalette[row[x]];
            ASSERT_EQ(c.red, q.rgbRed);
            ASSERT_EQ(c.green, q.rgbGreen);
            ASSERT_EQ(c.blue, q.rgbBlue);
          }
          break;
        case 12: {
          // Two 12-bit pixels share three bytes, high bits first. From AB CD EF the even pixel is
          // ABC and the odd one DEF. The PNG holds them in 16 bits, shifted up by four, so ABC is
          // stored as the bytes AB C0.
          const uint8_t* s = row + (x / 2) * 3;
          uint32_t v = x % 2 == 0 ? uint32_t(s[0]) << 4 | s[1] >> 4 : uint32_t(s[1] & 15) << 8 | s[2];
          ASSERT_EQ(png.depth, 16);
          ASSERT_EQ(uint32_t(p[2 * size_t(x)]) << 8 | p[2 * size_t(x) + 1], v << 4);
          break;
        }
        case 16: {
          // The bitmap holds 16-bit samples in the machine's byte order, the PNG high byte first,
          // so the PNG sample is put together from its two bytes.
          const uint16_t v = reinterpret_cast<const uint16_t*>(row)[x];
          ASSERT_EQ(png.depth, 16);
          ASSERT_EQ(uint32_t(p[2 * size_t(x)]) << 8 | p[2 * size_t(x) + 1], v);
          break;
        }
        case 24:
        case 32: {
          const int n = b.BitsPerPixel / 8;
          ASSERT_EQ(png.type, n == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA);
          // The PNG stores red first. In a bitmap of the other order colour c is at 2 - c, so red
          // is read from index 2, while opacity stays at index 3 in both.
          const bool rgb = b.Order == QZK_ORDER_RGB;
          for (int c = 0; c < n; ++c)  // stored in the record's colour order
            ASSERT_EQ(p[size_t(x * n + c)], row[x * n + (rgb || c == 3 ? c : 2 - c)]);
          break;
        }
        case 48:
        case 64: {
          // Channels of two bytes: 48 / 16 = 3 or 64 / 16 = 4.
          const int n = b.BitsPerPixel / 16;
          ASSERT_EQ(png.type, n == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA);
          ASSERT_EQ(png.depth, 16);
          const auto* s = reinterpret_cast<const uint16_t*>(row);
          const bool rgb = b.Order == QZK_ORDER_RGB;
          for (int c = 0; c < n; ++c) {
            // The byte position of the sample in the PNG row: for pixel 1, channel 2 of three it
            // is 2 * (1 * 3 + 2) = 10.
            const size_t at = 2 * size_t(x * n + c);
            ASSERT_EQ(uint32_t(p[at]) << 8 | p[at + 1], s[x * n + (rgb || c == 3 ? c : 2 - c)]);
          }
          break;
        }
        default:
          // A form without a branch fails the test, so that it cannot pass unchecked.
          FAIL() << "form not checked here: " << b.BitsPerPixel;
      }
    }
  }
}

// Makes a JP2 file of each form, decodes it with the tool and compares the PNG with what the
// library reads from the same file. The pattern first drawn is not itself compared.
TEST(Jp2ReadTool, DecodeOfEachDeepForm) {
  struct Case {
    int bpp;
    uint16_t nc;
    uint8_t bits;
    int pngType, sbit;
  } cases[] = {
      {16, 1, 16, PNG_COLOR_TYPE_GRAY, 16},
      {32, 4, 8, PNG_COLOR_TYPE_RGB_ALPHA, 0},
      {48, 3, 16, PNG_COLOR_TYPE_RGB, 0},
      {64, 4, 16, PNG_COLOR_TYPE_RGB_ALPHA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpp);
    Bmp img;
    MakeImage(img, 7, 5, c.bpp);
    // The header has to agree with the codestream made from img: components times bits is the
    // depth, as 4 * 8 = 32 and 3 * 16 = 48.
    std::vector<Bytes> hdr = {Ihdr(7, 5, c.nc, uint8_t(c.bits - 1)), ColrEnum(c.nc >= 3 ? 16 : 17)};
    // Names channels 0 to 2 as the three colours and channel 3 as opacity for the whole image.
    if (c.nc == 4) hdr.push_back(Cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}));
    qzt::TempFile in(".jp2"), out(".png");
    in.Write(Jp2({Jp2h(hdr), qzt::Box("jp2c", Encode(img.b))}));
    ToolRun r = Tool({"decode", in.path(), out.path()});
    ASSERT_EQ(r.exit, 0) << r.err;
    Png png;
    ASSERT_TRUE(ReadPng(out.path(), png));
    EXPECT_EQ(png.type, c.pngType);
    EXPECT_EQ(png.sbit, c.sbit);
    Handle h;
    Bmp want;
    ASSERT_EQ(Qz_Jp2Read(h, in.c(), &want.b, 0, 0, nullptr, nullptr, nullptr, nullptr), 1);
    // Makes sure the comparison below takes the branch meant for this case; a converted bitmap
    // would be checked as another form.
    ASSERT_EQ(want.b.BitsPerPixel, c.bpp);
    ExpectPngIsTheBitmap(png, want.b);
  }
}

TEST(Jp2ReadTool, DecodeWritesWhatTheLibraryReads) {
  struct Case {
    const char* file;
    // 0 means no --bpp on the command line, and the same 0 goes to Qz_Jp2Read, so both choose the
    // form by themselves. file4 is decoded both ways: as its own grey and as 24-bit colour.
    int bpp;
    int pngDepth, pngType, sbit;
  } cases[] = {
      {"conformance/file4.jp2", 0, 8, PNG_COLOR_TYPE_GRAY, 0},
      {"conformance/file6.jp2", 0, 16, PNG_COLOR_TYPE_GRAY, 12},
      {"conformance/file9.jp2", 0, 8, PNG_COLOR_TYPE_PALETTE, 0},
      {"conformance/file1.jp2", 0, 8, PNG_COLOR_TYPE_RGB, 0},
      {"conformance/file4.jp2", 24, 8, PNG_COLOR_TYPE_RGB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " --bpp " + std::to_string(c.bpp));
    qzt::TempFile out(".png");
    std::vector<std::string> args = {"decode", qzt::Corpus(c.file), out.path()};
    if (c.bpp) args.insert(args.end(), {"--bpp", std::to_string(c.bpp)});
    ToolRun r = Tool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no terminal: no progress
    Png png;
    ASSERT_TRUE(ReadPng(out.path(), png));
    EXPECT_EQ(png.depth, c.pngDepth);
    EXPECT_EQ(png.type, c.pngType);
    // Grey of 12 bits is stored in 16-bit samples, and sbit then tells how many of them count.
    EXPECT_EQ(png.sbit, c.sbit);
    Handle h;
    Bmp want;
    ASSERT_EQ(Qz_Jp2Read(h, qzt::Corpus(c.file).c_str(), &want.b, c.bpp, 0, nullptr, nullptr,
                         nullptr, nullptr),
              1);
    ExpectPngIsTheBitmap(png, want.b);
  }
}

// On a terminal, a long decode shows its progress on stderr and clears the line at the end.
TEST(Jp2ReadTool, DecodeShowsProgressOnATerminal) {
  // A pseudo-terminal stands in for the user's terminal. O_NOCTTY keeps it from becoming the
  // controlling terminal of the test. The grant and the unlock have to come before the other side
  // can be opened.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied at once, since ptsname returns a pointer to storage that a later call may overwrite.
  const std::string slave = ptsname(master);
  qzt::TempFile out(".png");
  std::vector<std::string> args = {QZ_TOOL_PATH, "decode", qzt::Corpus("valid/reference.jp2"),
                                   out.path()};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must stay unchanged until the child has
  // been started.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 2 of the child becomes the terminal; its other descriptors stay as they are in
  // the test.
  posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid;
  // posix_spawn returns an error number and not -1, so 0 is the only success.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::string shown;
  int ws = 0;
  // Reads while the child runs, as a full terminal buffer would block the child and it would not
  // exit. Once waitpid reports the exit, done is set before the inner loop, so one last pass
  // without waiting collects the output still in the buffer.
  for (bool done = false; !done;) {
    done = waitpid(pid, &ws, WNOHANG) == pid;
    pollfd p{master, POLLIN, 0};
    // While the child runs, the wait of up to 50 ms also keeps the outer loop from spinning.
    while (poll(&p, 1, done ? 0 : 50) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      // Linux reports an error on the master once the other side is closed, so a failed read ends
      // the pass and not the test.
      if (n <= 0) break;
      shown.append(buf, size_t(n));
    }
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  // Counts the repainted progress lines; searching on from at + 1 finds the next one.
  size_t updates = 0;
  for (size_t at = shown.find("decoding:"); at != std::string::npos;
       at = shown.find("decoding:", at + 1))
    ++updates;
  EXPECT_GT(updates, 10u) << shown;
  EXPECT_NE(shown.find("decoding: 100%"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 1), "\r");  // the line is cleared
}

TEST(Jp2ReadTool, InfoAsJson) {
  // A real codestream is needed: the JSON also lists the fields read from inside it.
  Bmp img;
  MakeImage(img, 5, 3, 8);
  const Bytes cs = Encode(img.b);
  // Capture 300 x 200 dpi, no display resolution.
  const Bytes res =
      qzt::Box("res ", qzt::Box("resc", B().u16(7874).u16(1).u16(11811).u16(1).u8(0).u8(0)));
  // The resolution in hdr is in dots per metre, vertical first: 7874 * 0.0254 is about 200 and
  // 11811 * 0.0254 about 300. The JSON gives the horizontal value first, so capture is [300, 200].
  const Bytes head = Head("jp2 ", {"jp2 "}), hdr = Jp2h({Ihdr(5, 3, 1, 7), ColrEnum(17), res}),
              xml = Xml("<a/>"), jp2c = qzt::Box("jp2c", cs);
  qzt::TempFile f(".jp2");
  f.Write(B().raw(head).raw(hdr).raw(xml).raw(jp2c));
  // With a head of 32 bytes and a jp2h of 8 + 22 + 15 + 26 = 71, the xml box starts at 103 and,
  // being 12 bytes long, puts the codestream box at 115.
  const size_t h0 = head.size(), x0 = h0 + hdr.size(), c0 = x0 + xml.size();
  // The JSON of a box with an 8-byte header. The file head does not fit this, as its data offset
  // is 0, and is written out in the text below.
  auto entry = [](size_t at, size_t len) {
    return "{\"box_offset\": " + std::to_string(at) + ", \"box_length\": " + std::to_string(len) +
           ", \"data_offset\": " + std::to_string(at + 8) +
           ", \"data_length\": " + std::to_string(len - 8) + "}";
  };
  const std::string want =
      "{\"format\": 163, \"frames\": [{\"width\": 5, \"height\": 3, \"bits_per_pixel\": 8, "
      "\"codestreams\": [0]}], \"boxes\": {\"Headers\": [{\"box_offset\": 0, \"box_length\": " +
      std::to_string(h0) + ", \"data_offset\": 0, \"data_length\": " + std::to_string(h0) + "}, " +
      entry(h0, hdr.size()) + "], \"DataReferences\": [], \"Xml\": [" + entry(x0, xml.size()) +
      "], \"Free\": [], \"Mpeg7\": [], \"MediaData\": [], \"Signatures\": [], "
      "\"BinaryFilters\": [], \"Uuids\": [], \"Ipr\": [], \"UuidInfos\": [], "
      "\"Associations\": [], \"DesiredReproductions\": [], \"Compositions\": [], "
      "\"Codestreams\": [" + entry(c0, jp2c.size()) + "], \"FragmentTables\": []}, "
      "\"resolution\": {\"capture\": [300, 200], \"display\": [0, 0]}, "
      "\"codestreams\": [{\"width\": 5, \"height\": 3, \"x0\": 0, \"y0\": 0, \"components\": 1, ";
  ToolRun r = Tool({"info", "--json", f.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Only the start is fixed, up to the component count of the codestream; what follows is checked
  // just for its closing brackets.
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "}]}\n");

  // Without a resolution box there is no resolution key; a file of neither format has
  // format 0, no frames and only the file head.
  qzt::TempFile jpm(".jp2");
  const Bytes jpmHead = Head("jpm ", {"jpm "});
  jpm.Write(B().raw(jpmHead).raw(xml));
  // The option stands after the file this time; both positions must work.
  r = Tool({"info", jpm.path(), "--json"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find("\"resolution\""), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.out.rfind("{\"format\": 0, \"frames\": [], \"boxes\": {\"Headers\": [{\"box_offset\": 0, "
                        "\"box_length\": " + std::to_string(jpmHead.size()), 0), 0u)
      << r.out;

  // Without --json the same file is described in plain text, of which two parts are checked.
  r = Tool({"info", f.path()});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("JP2 (format 163)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frame 0: 5 x 3, 8 bits per pixel"), std::string::npos) << r.out;
}

// Each payload is fetched twice, through stdout and through -o, and must arrive byte for byte
// without the box header.
TEST(Jp2ReadTool, BoxGetWritesThePayload) {
  const uint8_t id[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The 16 bytes of the identifier belong to the payload and are written out with the data.
  const Bytes uuidPayload = B().raw(Bytes(id, id + 16)).str("uuid data");
  // The payload of uinf is its child boxes, headers included, so the output holds zero bytes and
  // must not be treated as text.
  const Bytes uinfPayload = B().box("ulst", B().u16(1).raw(Bytes(id, id + 16)))
                                .box("url ", B().u32(0).str("http://example.org/"));
  qzt::TempFile f(".jp2");
  f.Write(Jp2({Xml("<zero/>"), Jp2hFor(4, 4, 1, 8), Xml("<one/>"), qzt::Box("uuid", uuidPayload),
               qzt::Box("uinf", uinfPayload), qzt::Box("jp2i", B().str("rights"))}));
  struct Case {
    // The kind and, if given, the index. Without an index the first box is meant: "xml" alone
    // gives <zero/>, which lies before the jp2h, and index 1 gives <one/>, which lies after it.
    std::vector<std::string> args;
    Bytes payload;
  } cases[] = {
      {{"xml"}, B().str("<zero/>")},
      {{"xml", "1"}, B().str("<one/>")},
      {{"uuid", "0"}, uuidPayload},
      {{"uinf"}, uinfPayload},
      {{"ipr"}, B().str("rights")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    qzt::TempFile out(".bin");
    std::vector<std::string> args = {"box", "get", f.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun toStdout = Tool(args);
    EXPECT_EQ(toStdout.exit, 0) << toStdout.err;
    EXPECT_EQ(Bytes(toStdout.out.begin(), toStdout.out.end()), c.payload);
    args.insert(args.end(), {"-o", out.path()});
    ToolRun toFile = Tool(args);
    EXPECT_EQ(toFile.exit, 0) << toFile.err;
    // With -o nothing may go to stdout as well.
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(out.Read(), c.payload);
  }
}

TEST(Jp2ReadTool, Errors) {
  qzt::TempFile jpm(".jp2");
  // A file whose head is recognised but lists neither format: decode and box get report it as
  // unsupported content, whereas info describes it.
  jpm.Write(B().raw(Head("jpm ", {"jpm "})).raw(Xml("<x/>")));
  qzt::TempFile jp2(".jp2");
  // The header is good but there is no codestream, so decoding it ends with QZ_ERR_NO_IMAGE.
  jp2.Write(Jp2({Jp2hFor(4, 4, 1, 8), Xml("<x/>")}));
  const std::string missing = "/nonexistent/file.jp2";
  struct Case {
    std::vector<std::string> args;
    // Status 2 is for a command line the tool does not accept, 1 for a command that was understood
    // and then failed; in the second case the message gives the name and number of the status.
    int exit;
    std::string err;  // the start of the one line on stderr
  } cases[] = {
      {{"info"}, 2, "qzjp2: info: a FILE is needed"},
      {{"info", "--xml", jp2.path()}, 2, "qzjp2: info: unknown option '--xml'"},
      {{"info", missing}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): reading the file information of "},
      {{"decode", jp2.path()}, 2, "qzjp2: decode: FILE and OUT are needed"},
      {{"decode", jp2.path(), "/tmp/x.png", "--bpp", "7"}, 2, "qzjp2: decode: --bpp takes"},
      {{"decode", jp2.path(), "/tmp/x.png", "--bpp"}, 2, "qzjp2: decode: --bpp needs a value"},
      {{"decode", jp2.path(), "/tmp/qzjp2-never.png"}, 1, "qzjp2: QZ_ERR_NO_IMAGE (-12): decoding "},
      {{"decode", jpm.path(), "/tmp/qzjp2-never.png"}, 1,
       "qzjp2: QZ_ERR_UNSUPPORTED_CONTENT (-532): decoding "},
      {{"decode", qzt::Corpus("conformance/file4.jp2"), "/nonexistent/dir/out.png"}, 1,
       "qzjp2: QZ_ERR_OPEN_FAILED (-14): writing /nonexistent/dir/out.png"},
      {{"box"}, 2, "qzjp2: box: "},
      {{"box", "get", jp2.path()}, 2, "qzjp2: box get: FILE and KIND are needed"},
      {{"box", "get", jp2.path(), "jpeg"}, 2, "qzjp2: box get: unknown KIND 'jpeg'"},
      {{"box", "get", jp2.path(), "xml", "x"}, 2, "qzjp2: box get: INDEX must be a number"},
      {{"box", "get", jp2.path(), "xml", "1"}, 1, "qzjp2: QZ_ERR_BAD_PARAMETER (-13): reading box xml 1"},
      {{"box", "get", jp2.path(), "mdat"}, 1, "qzjp2: QZ_ERR_BAD_PARAMETER (-13): reading box mdat 0"},
      {{"box", "get", jp2.path(), "uuid"}, 1, "qzjp2: QZ_ERR_BAD_PARAMETER (-13): reading box uuid 0"},
      {{"box", "get", jpm.path(), "xml"}, 1, "qzjp2: QZ_ERR_UNSUPPORTED_CONTENT (-532): reading box"},
      {{"box", "get", missing, "xml"}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): "},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("qzjp2" + shown);
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // One line exactly: an error prints no usage text and no second message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Two of the failing decodes above name this path, and a failed decode must leave no output
  // behind. The path is fixed, so a file left there earlier fails the check as well.
  EXPECT_EQ(std::fopen("/tmp/qzjp2-never.png", "rb"), nullptr);
}

}  // namespace
