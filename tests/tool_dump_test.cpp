// `qzjp2 dump`: the whole box tree of JP2 and JPX files with each known box's fields, and
// damaged files shown as far as they can be read. The test data is checked against
// glymur's walk by dump_glymur_check.py.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support.h"
#include "tool_run.h"

namespace {

using qzt::B;
using qzt::Box;
using qzt::Bytes;

// Twelve bytes: an 8-byte box header and the 4-byte signature value. With the 24 bytes of FileType
// after it, the first box a test adds starts at offset 36, and the expected offsets below count
// from there.
Bytes Signature() { return Box("jP  ", B().u32(0x0D0A870A)); }
// The compatibility list holds the brand and then "jp2 ", so the payload is 16 bytes and the box
// 24 whatever the brand. For the brand "jp2 " the list names it twice.
Bytes FileType(const char* brand) {
  return Box("ftyp", B().fourcc(brand).u32(0).fourcc(brand).fourcc("jp2 "));
}
// Takes the height before the width, in the order the box stores them. In bpc the top bit marks
// signed samples and the low seven bits hold the depth minus one: 7 is shown as "8 unsigned", 0x87
// as "8 signed". The last three bytes are compression 7, unknown_colourspace 0 and ipr 0. The
// payload is 14 bytes, the box 22.
Bytes Ihdr(uint32_t h, uint32_t w, uint16_t nc, uint8_t bpc) {
  return Box("ihdr", B().u32(h).u32(w).u16(nc).u8(bpc).u8(7).u8(0).u8(0));
}

// Runs `dump` on the bytes by way of a temporary file and returns the exit status with both
// streams, the file's path replaced by "F" so that expected text can be written literally.
qzt::ToolRun Dump(const Bytes& file, bool json = false) {
  qzt::TempFile f(".jpf");
  f.Write(file);
  std::vector<std::string> args = {"dump", f.path()};
  // The option goes between "dump" and the path, at index 1.
  if (json) args.insert(args.begin() + 1, "--json");
  qzt::ToolRun r = qzt::RunTool(args);
  // The file's name heads the output; the rest does not depend on it.
  for (std::string* s : {&r.out, &r.err}) {
    // Replaces just the first occurrence in each stream. Output that named the file twice would
    // keep the second path and fail an exact comparison.
    const size_t at = s->find(f.path());
    if (at != std::string::npos) s->replace(at, f.path().size(), "F");
  }
  return r;
}

// A JPX file with every structural box, nested as a writer would nest them.
Bytes Jpx() {
  // The tests below spell out the offsets and lengths this layout gives, so a byte added to one
  // box shifts each later offset, lengthens the boxes around it and changes the total of 552. The
  // jp2c box has 1 in its length field, which puts the real length in the 8 bytes after the type:
  // a 16-byte header and 42 bytes of data, 58 in all. The data ends after the component count,
  // which is enough for the width, height and components that dump prints. The last box has length
  // 0 and so runs to the end of the file.
  return B()
      .raw(Signature())
      .raw(FileType("jpx "))
      .raw(Box("rreq", B().u8(1).u8(0x80).u8(0x80).u16(2).u16(5).u8(0x80).u16(18).u8(0x40).u16(0)))
      .raw(Box("jp2h", B().raw(Ihdr(4, 6, 3, 7)).raw(Box("colr", B().u8(1).u8(0).u8(0).u32(16)))))
      .raw(Box("ftbl", Box("flst", B().u16(2).u64(1000).u32(50).u16(1).u64(2000).u32(60).u16(0))))
      .raw(Box("dtbl", B().u16(1).raw(Box("url ", B().u8(0).u8(0).u8(0).u8(0).str("file:///x.j2c").u8(0)))))
      .raw(Box("jpch", B().raw(Ihdr(4, 6, 1, 0x87))
                           .raw(Box("pclr", B().u16(2).u8(2).u8(7).u8(0x8F).u8(1).u16(2).u8(3).u16(4)))
                           .raw(Box("cmap", B().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1)))))
      .raw(Box("jplh", B().raw(Box("cgrp", Box("colr", B().u8(2).u8(1).u8(0).fill(12).str("mntrRGB ").fill(8))))
                           .raw(Box("opct", B().u8(1)))
                           .raw(Box("creg", B().u16(1).u16(1).u16(0).u8(1).u8(1).u8(0).u8(0)))
                           .raw(Box("cdef", B().u16(1).u16(0).u16(0).u16(1)))))
      .raw(Box("asoc", B().raw(Box("nlst", B().u32(0x01000000)))
                           .raw(Box("lbl ", B().str("gml.data")))
                           .raw(Box("xml ", B().str("\n<a>\n<b/>\n</a>")))))
      .raw(Box("comp", B().raw(Box("copt", B().u32(4).u32(6).u8(255)))
                           .raw(Box("inst", B().u16(1).u16(0).u32(0).u32(0).u32(0)))))
      .raw(Box("uuid", B().fill(16, 0xAB).str("data")))
      // A 64-bit length; SOC and SIZ (6 x 4, three components).
      .raw(B().u32(1).fourcc("jp2c").u64(16 + 42).u16(0xFF4F).u16(0xFF51).u16(47).u16(0)
               .u32(6).u32(4).u32(0).u32(0).u32(6).u32(4).u32(0).u32(0).u16(3))
      .raw(B().u32(0).fourcc("free").u32(7));                       // to the end of the file
}

// Compares the text form exactly, so spacing counts: children are indented two spaces per level,
// and four-character codes keep their trailing blank, as in "url " and "RGB ".
TEST(ToolDump, ShowsEveryBoxOfAJpxFileWithItsFields) {
  const qzt::ToolRun r = Dump(Jpx());
  EXPECT_EQ(0, r.exit) << r.err;
  EXPECT_EQ("", r.err);
  // The output is compared in two parts, cut at the first "jp2c". The cut is sound because no
  // earlier line contains that text; the URL above ends in "j2c".
  EXPECT_EQ(
      "F: 552 bytes\n"
      "jP   at 0, 12 bytes (signature): signature valid\n"
      "ftyp at 12, 24 bytes (file type): brand jpx , minor_version 0, compatibility [jpx , jp2 ]\n"
      "rreq at 36, 21 bytes (reader requirements): mask_length 1, standard_features [5, 18], vendor_features 0\n"
      "jp2h at 57, 45 bytes (JP2 header)\n"
      "  ihdr at 65, 22 bytes (image header): height 4, width 6, components 3, depth 8 unsigned, "
      "compression 7 (JPEG 2000), unknown_colourspace 0, ipr 0\n"
      "  colr at 87, 15 bytes (colour): method 1, precedence 0, approximation 0, "
      "colourspace 16 (sRGB)\n"
      "ftbl at 102, 46 bytes (fragment table)\n"
      "  flst at 110, 38 bytes (fragment list): fragments [{OFF 1000, LEN 50, DR 1}, {OFF 2000, LEN 60, DR 0}]\n"
      "dtbl at 148, 36 bytes (data reference): references 1\n"
      "  url  at 158, 26 bytes (data entry URL): version 0, flags 0, location file:///x.j2c\n"
      "jpch at 184, 65 bytes (codestream header)\n"
      "  ihdr at 192, 22 bytes (image header): height 4, width 6, components 1, depth 8 signed, "
      "compression 7 (JPEG 2000), unknown_colourspace 0, ipr 0\n"
      "  pclr at 214, 19 bytes (palette): entries 2, columns 2, depths [8 unsigned, 16 signed], "
      "palette [[1, 2], [3, 4]]\n"
      "  cmap at 233, 16 bytes (component mapping): channels [{CMP 0, MTYP 1, PCOL 0}, {CMP 0, MTYP 1, PCOL 1}]\n"
      "jplh at 249, 98 bytes (compositing layer header)\n"
      "  cgrp at 257, 47 bytes (colour group)\n"
      "    colr at 265, 39 bytes (colour): method 2, precedence 1, approximation 0, "
      "profile_size 28, profile_class mntr, profile_colourspace RGB \n"
      "  opct at 304, 9 bytes (opacity): type 1 (last channel is premultiplied opacity)\n"
      "  creg at 313, 18 bytes (codestream registration): XS 1, YS 1, codestreams [{CDN 0, XR 1, YR 1, XO 0, YO 0}]\n"
      "  cdef at 331, 16 bytes (channel definition): channels [{Cn 0, Typ 0, Asoc 1}]\n"
      "asoc at 347, 58 bytes (association)\n"
      "  nlst at 355, 12 bytes (number list): numbers [codestream 0]\n"
      "  lbl  at 367, 16 bytes (label): label gml.data\n"
      "  xml  at 383, 22 bytes (XML): first_line <a>\n"
      "comp at 405, 49 bytes (composition)\n"
      "  copt at 413, 17 bytes (composition options): height 4, width 6, loop 255\n"
      "  inst at 430, 24 bytes (instruction set): ITyp 1, REPT 0, TICK 0, instruction_bytes 8\n"
      "uuid at 454, 28 bytes (UUID): uuid abababababababababababababababab, data_size 4\n",
      r.out.substr(0, r.out.find("jp2c")));
  // If "jp2c" were missing from the output, find would give npos and this substr would throw
  // std::out_of_range, failing the test after the comparison above had shown the difference.
  EXPECT_EQ(
      "jp2c at 482, 58 bytes (contiguous codestream): data_size 42, width 6, height 4, components 3\n"
      "free at 540, 12 bytes (to the end) (free): data_size 4\n",
      r.out.substr(r.out.find("jp2c")));
}

// Looks for pieces of the JSON instead of comparing it whole. They cover what the text form can't
// show: numbers without quotes, children inside a "boxes" array, the header size (16 for the
// 64-bit length, else 8) and "to_end".
TEST(ToolDump, JsonNestsChildrenAndKeepsFieldsTyped) {
  const qzt::ToolRun r = Dump(Jpx(), true);
  EXPECT_EQ(0, r.exit) << r.err;
  // Each piece is searched for from the start, so their order in the output is not checked. The
  // box_count of 30 takes in nested boxes as well as the top-level ones.
  for (const char* piece : {
           "{\"file\": \"F\", \"size\": 552, \"boxes\": [\n",
           "{\"type\": \"jp2h\", \"offset\": 57, \"length\": 45, \"header\": 8, \"name\": \"JP2 header\", \"boxes\": [\n"
           "    {\"type\": \"ihdr\", \"offset\": 65, \"length\": 22, \"header\": 8, \"name\": \"image header\", "
           "\"fields\": {\"height\": 4, \"width\": 6, \"components\": 3, \"depth\": \"8 unsigned\", \"compression\": 7, "
           "\"compression_name\": \"JPEG 2000\", \"unknown_colourspace\": 0, \"ipr\": 0}},\n",
           "\"fields\": {\"fragments\": [{\"OFF\": 1000, \"LEN\": 50, \"DR\": 1}, {\"OFF\": 2000, \"LEN\": 60, \"DR\": 0}]}}\n  ]},\n",
           "{\"type\": \"jp2c\", \"offset\": 482, \"length\": 58, \"header\": 16,",
           "{\"type\": \"free\", \"offset\": 540, \"length\": 12, \"header\": 8, \"to_end\": true,",
           "\n], \"stopped\": null, \"box_count\": 30}\n",
       })
    EXPECT_NE(std::string::npos, r.out.find(piece)) << piece << "\n" << r.out;
}

// The top byte of each number selects the kind and the low 24 bits give the index: 0x01000007 is
// codestream 7, 0x02000002 compositing layer 2. Zero as a whole is the rendered result, but 5 with
// a zero top byte is reserved. An unknown top byte leaves the whole value in decimal, so
// 0x03000001 reads "reserved 50331649".
TEST(ToolDump, NumberListsNameWhatTheyAssociate) {
  const Bytes file = B()
                         .raw(Signature())
                         .raw(FileType("jpx "))
                         .raw(Box("asoc", Box("nlst", B().u32(0x01000007).u32(0x02000002).u32(0)
                                                          .u32(0x00000005).u32(0x03000001))));
  const qzt::ToolRun r = Dump(file);
  EXPECT_EQ(0, r.exit) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("  nlst at 44, 28 bytes (number list): numbers [codestream 7, compositing "
                       "layer 2, rendered result, reserved 5, reserved 50331649]\n"))
      << r.out;
  // In JSON the entries are strings with the same wording, not raw numbers.
  const qzt::ToolRun j = Dump(file, true);
  EXPECT_NE(std::string::npos,
            j.out.find("\"fields\": {\"numbers\": [\"codestream 7\", \"compositing layer 2\", "
                       "\"rendered result\", \"reserved 5\", \"reserved 50331649\"]}"))
      << j.out;
}

// A box whose counts claim more than its payload holds is shown as far as it is held, with
// the damage named.
TEST(ToolDump, DamagedTablesShowTheEntriesTheyHold) {
  const Bytes head = B().raw(Signature()).raw(FileType("jpx "));  // 36 bytes
  // The length in each box header is right and the damage lies inside the payload. In the cdef
  // case the count says 9, but after it come one whole 6-byte entry and 4 bytes of a second: the
  // whole entry is shown, the partial one dropped, and "... 9 in all" gives the claimed count.
  struct Case {
    const char* name;
    Bytes box;
    // The last line of the output, without its newline.
    const char* line;
  } cases[] = {
      {"cdef", Box("cdef", B().u16(9).u16(0).u16(0).u16(1).u16(1).u16(0)),
       "cdef at 36, 20 bytes (channel definition): channels [{Cn 0, Typ 0, Asoc 1}, ... 9 in all] "
       "[damaged: the payload does not hold 9 channels]"},
      {"pclr", Box("pclr", B().u16(2).u8(5).u8(7).u8(0x8F)),
       "pclr at 36, 13 bytes (palette): entries 2, columns 5, depths [8 unsigned, 16 signed, ... 5 in all] "
       "[damaged: its fields run past its payload]"},
      {"ulst", Box("ulst", B().u16(3).fill(16, 0xAB)),
       "ulst at 36, 26 bytes (UUID list): uuids [abababababababababababababababab, ... 3 in all] "
       "[damaged: the payload does not hold 3 identifiers]"},
      {"flst", Box("flst", B().u16(4).u64(10).u32(20).u16(1)),
       "flst at 36, 24 bytes (fragment list): fragments [{OFF 10, LEN 20, DR 1}, ... 4 in all] "
       "[damaged: the payload does not hold 4 fragments]"},
      {"rreq", Box("rreq", B().u8(1).u8(0x80).u8(0x80).u16(5).u16(3).u8(0x80)),
       "rreq at 36, 16 bytes (reader requirements): mask_length 1, standard_features [3, ... 5 in all] "
       "[damaged: its fields run past its payload]"},
      {"url ", Box("url ", B().u8(0).u8(0).u8(0).u8(1).str("http://x")),
       "url  at 36, 20 bytes (data entry URL): version 0, flags 1, location http://x "
       "[damaged: the location has no terminating NUL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged box comes last in the file, so its line is the last one printed.
    const qzt::ToolRun r = Dump(B().raw(head).raw(c.box));
    EXPECT_EQ(1, r.exit);
    // Drops the final newline, so that rfind finds the break before the last line and not the one
    // after it.
    const std::string body = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(c.line, body.substr(body.rfind('\n') + 1));
  }
}

// Two kinds of damage are told apart. A box length or nesting that can't be followed stops the
// walk, with QZ_ERR_READ_FAILED on stderr and a closing "walk stopped" line. Fields that can't be
// read inside a well-formed box give QZ_ERR_INVALID_DATA, and the walk goes on to the next box.
// Both exit with 1.
TEST(ToolDump, DamagedFilesShowWhatCouldBeReadAndWhereTheWalkStopped) {
  const Bytes head = B().raw(Signature()).raw(FileType("jp2 "));  // 36 bytes
  const Bytes ihdr = Ihdr(4, 6, 3, 7);
  Bytes deep = B().raw(Box("xml ", B().str("x")));
  // Each pass wraps the box so far in another 8-byte header, giving 70 nested asoc boxes around
  // the xml box. The outermost starts at 36, so the expected stop at 540 is 36 + 63 x 8, the start
  // of the 64th.
  for (int i = 0; i < 70; ++i) deep = Box("asoc", deep);
  // The numbers in the messages follow from the bytes. In the first case jp2h starts at 36 with
  // length 38 and so ends at 74; its ihdr fills 44 to 66, which leaves 8 bytes for a colr box
  // claiming 64. In the case of the short ihdr, that box starts at 44 with 8 bytes of payload
  // where 14 are needed, and the free box after it at 60 is still listed.
  struct Case {
    const char* name;
    Bytes file;
    int exit;
    const char* lastLine;  // the last line of the output
    const char* err;       // regular expression for stderr
  } cases[] = {
      {"a child runs past its superbox", B().raw(head).u32(8 + 22 + 8).fourcc("jp2h").raw(ihdr).u32(64).fourcc("colr"),
       1, "walk stopped at offset 66: the colr box claims 64 bytes, but its superbox ends 8 bytes further, at 74 inside the jp2h box at 36",
       "qzjp2: QZ_ERR_READ_FAILED \\(-7\\): F: the walk stopped at offset 66: the colr box claims 64 bytes[^\n]*\n"},
      {"a box shorter than its header", B().raw(head).u32(4).fourcc("free").u32(0), 1,
       "walk stopped at offset 36: the free box's length 4 is shorter than its header", "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
      {"a 64-bit length shorter than its header", B().raw(head).u32(1).fourcc("jp2c").u64(15), 1,
       "walk stopped at offset 36: the jp2c box's 64-bit length 15 is shorter than its header", "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
      {"bytes after the last box", B().raw(head).raw(Box("free", {})).u8(1).u8(2).u8(3), 1,
       "walk stopped at offset 44: 3 bytes left, too few for a box header", "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
      {"a box type that is not text", B().raw(head).u32(100).u32(0x01FF0A20), 1,
       "walk stopped at offset 36: the \\x01\\xff\\x0a  box claims 100 bytes, but the file ends 8 bytes further, at 44",
       "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
      {"fields too short, the walk goes on", B().raw(head).raw(Box("jp2h", Box("ihdr", B().u32(4).u32(6)))).raw(Box("free", {})), 1,
       "free at 60, 8 bytes (free): data_size 0",
       "qzjp2: QZ_ERR_INVALID_DATA \\(-530\\): F: the ihdr box at 44: 8 bytes are too few for its fields \\(14\\)\n"},
      {"a codestream without SOC", B().raw(head).raw(Box("jp2c", B().u32(0xFFD8FFE0))), 1,
       "jp2c at 36, 12 bytes (contiguous codestream): data_size 4 [damaged: the codestream does not begin with SOC and SIZ]",
       "qzjp2: QZ_ERR_INVALID_DATA \\(-530\\): F: the jp2c box at 36: the codestream does not begin with SOC and SIZ\n"},
      {"deep nesting", B().raw(head).raw(deep), 1,
       "walk stopped at offset 540: boxes nest deeper than 64", "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
      {"not a JPEG 2000 file", B().u32(0xFF4FFF51).fill(40), 1,
       "walk stopped at offset 0: the file does not begin with a JPEG 2000 signature box (it is a bare JPEG 2000 codestream)",
       "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
      {"an empty file", Bytes(), 1, "walk stopped at offset 0: the file is empty", "qzjp2: QZ_ERR_READ_FAILED [^\n]*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qzt::ToolRun r = Dump(c.file);
    EXPECT_EQ(c.exit, r.exit);
    // Without this, size() - 1 below would wrap around on empty output.
    ASSERT_FALSE(r.out.empty());
    const std::string body = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(c.lastLine, body.substr(body.rfind('\n') + 1));
    std::string err = r.err;
    // regex_match must cover the whole of stderr, and the patterns allow one newline, at the end,
    // so a second message would fail the case too.
    EXPECT_TRUE(std::regex_match(err, std::regex(std::string(c.err)))) << err;
    // The JSON form says the same.
    const qzt::ToolRun j = Dump(c.file, true);
    EXPECT_EQ(c.exit, j.exit);
    // The messages can be compared directly because Dump has replaced the two runs' different
    // temporary paths with "F".
    EXPECT_EQ(r.err, j.err);
    // The 12 is the length of "walk stopped". The check below works both ways: a stopped walk must
    // give an object with an offset under "stopped", and damage to fields alone must not.
    const bool stopped = std::string(c.lastLine).compare(0, 12, "walk stopped") == 0;
    EXPECT_EQ(stopped, j.out.find("\"stopped\": {\"offset\": ") != std::string::npos) << j.out;
  }
}

// Calls RunTool directly, as no file has to be written. Wrong arguments (no file, an unknown
// option, two files) exit with 2, while a well-formed command whose file can't be opened exits
// with 1 and names the path as it was given.
TEST(ToolDump, Usage) {
  EXPECT_EQ(2, qzt::RunTool({"dump"}).exit);
  EXPECT_EQ(2, qzt::RunTool({"dump", "--xml", "f"}).exit);
  EXPECT_EQ(2, qzt::RunTool({"dump", "a", "b"}).exit);
  const qzt::ToolRun missing = qzt::RunTool({"dump", "/nonexistent/file.jp2"});
  EXPECT_EQ(1, missing.exit);
  EXPECT_EQ("qzjp2: QZ_ERR_OPEN_FAILED (-14): opening /nonexistent/file.jp2\n", missing.err);
}

}  // namespace
