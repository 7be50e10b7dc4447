// GML documents and fragmenting through the tool, and GML with GDAL: documents of GDAL's georeferenced files
// read byte for byte, and GML appended by us read by GDAL as GDAL's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "jpx_writer_support.h"
#include "jpxread_support.h"
#include "tool_run.h"

namespace {

using qzt::B;
using qzt::Bytes;

// A scratch directory removed with what is in it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/qzjp2-gml-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() { qzt::RunText("rm -rf '" + path + "'"); }
};

Bytes Label(const std::string& s) { return qzt::Box("lbl ", B().str(s)); }
Bytes Xml(const std::string& s) { return qzt::Box("xml ", B().str(s)); }
Bytes Asoc(std::vector<Bytes> c) { return jpxr::Super("asoc", std::move(c)); }

// lstat looks at the name itself and not at what a link points to, so a link counts as existing
// even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(GmlTool, ReadListsAndWritesEachDocumentUnderASafeName) {
  TempDir dir;
  const std::string file = dir.path + "/in.jpx";
  // Used as they stand, these labels would leave the output directory or hide the file, and two of
  // them are equal. The documents are 4, 5 and 6 bytes long, so the sizes tell the equal labels
  // apart.
  const Bytes jpx = jpxr::Jpx({Asoc({Label("gml.data"),
                                     Asoc({Label("../../evil"), Xml("<a/>")}),
                                     Asoc({Label(".hidden/x"), Xml("<bb/>")}),
                                     Asoc({Label("../../evil"), Xml("<ccc/>")})})});
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(jpx.data(), 1, jpx.size(), f);
  std::fclose(f);

  qzt::ToolRun list = qzt::RunTool({"gml", "read", file});
  EXPECT_EQ(0, list.exit) << list.err;
  // Without a directory the tool only lists: index, the label exactly as stored, and the size of
  // the document, separated by tabs.
  EXPECT_EQ("0\t../../evil\t4 bytes\n1\t.hidden/x\t5 bytes\n2\t../../evil\t6 bytes\n", list.out);

  const std::string out = dir.path + "/out";
  ASSERT_EQ(0, mkdir(out.c_str(), 0755));
  qzt::ToolRun written = qzt::RunTool({"gml", "read", file, out});
  EXPECT_EQ(0, written.exit) << written.err;
  // Every document lands inside the directory, none under a leading dot, none lost.
  EXPECT_EQ("<a/>", qzt::RunText("cat '" + out + "/___.._evil.xml'").substr(0, 4));
  // Leading dots and slashes turn into underscores while inner dots stay: "../../evil" becomes
  // "___.._evil" and ".hidden/x" becomes "_hidden_x".
  EXPECT_TRUE(Exists(out + "/_hidden_x.xml"));
  // The third document has the first one's label, so its name gets "-2" before the extension
  // instead of replacing the first file.
  EXPECT_TRUE(Exists(out + "/___.._evil-2.xml"));
  // Joined unchanged to the output directory, "../../evil" would climb two levels and end here,
  // beside the scratch directory.
  EXPECT_FALSE(Exists(dir.path + "/../evil.xml"));
  // RunText puts the exit status after the output, so only the leading characters are compared.
  // Plain ls leaves out names with a leading dot, so a count of three also shows that no document
  // is hidden.
  EXPECT_EQ("3\n", qzt::RunText("ls '" + out + "' | wc -l").substr(0, 2));

  // An existing file is kept unless asked.
  qzt::ToolRun again = qzt::RunTool({"gml", "read", file, out});
  EXPECT_EQ(1, again.exit);
  EXPECT_NE(std::string::npos, again.err.find("QZ_ERR_OPEN_FAILED")) << again.err;
  EXPECT_NE(std::string::npos, again.err.find("--force")) << again.err;
  // The file is changed first, since otherwise a forced run that skipped it would leave the old
  // content and still match.
  ASSERT_EQ(0, std::system(("printf changed > '" + out + "/_hidden_x.xml'").c_str()));
  qzt::ToolRun forced = qzt::RunTool({"gml", "read", file, out, "--force"});
  EXPECT_EQ(0, forced.exit) << forced.err;
  EXPECT_EQ("<bb/>", qzt::RunText("cat '" + out + "/_hidden_x.xml'").substr(0, 5));
  // A link in the way is not followed, forced or not.
  const std::string target = dir.path + "/target";
  ASSERT_EQ(0, std::system(("printf keep > '" + target + "' && rm '" + out + "/___.._evil.xml' && ln -s '" +
                            target + "' '" + out + "/___.._evil.xml'").c_str()));
  // The first document's name is now a link to a file holding "keep". A write that followed it
  // would put "<a/>" into that file, so both the exit status and the target's content are checked.
  EXPECT_EQ(1, qzt::RunTool({"gml", "read", file, out, "--force"}).exit);
  EXPECT_EQ("keep", qzt::RunText("cat '" + target + "'").substr(0, 4));

  EXPECT_EQ(2, qzt::RunTool({"gml"}).exit);
  EXPECT_EQ(2, qzt::RunTool({"gml", "read"}).exit);
  EXPECT_EQ(2, qzt::RunTool({"gml", "append", file, "no-equals-sign"}).exit);
}

TEST(GmlTool, ReadMakesAMissingOutputDirectory) {
  TempDir dir;
  const std::string file = dir.path + "/in.jpx";
  const Bytes jpx = jpxr::Jpx({Asoc({Label("gml.data"), Asoc({Label("doc"), Xml("<a/>")})})});
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(jpx.data(), 1, jpx.size(), f);
  std::fclose(f);

  // One level is made, with the mode mkdir gives it.
  const mode_t mask = umask(022);
  // umask can be read only by setting it, so the call above sets 022 and this one puts the old
  // mask back before the tool starts and inherits it.
  umask(mask);
  const std::string out = dir.path + "/out";
  qzt::ToolRun made = qzt::RunTool({"gml", "read", file, out});
  EXPECT_EQ(0, made.exit) << made.err;
  EXPECT_EQ("0\tdoc\t4 bytes\t" + out + "/doc.xml\n", made.out);
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The expected mode follows whatever mask the test runs under: 022 gives 0755, 077 gives 0700.
  EXPECT_EQ(0777u & ~unsigned(mask), unsigned(st.st_mode & 0777));
  EXPECT_EQ("<a/>", qzt::RunText("cat '" + out + "/doc.xml'").substr(0, 4));

  struct Case {
    std::string in, outdir;
    const char* err;  // the start of the line
  } cases[] = {
      {file, dir.path + "/a/b", "qzjp2: QZ_ERR_OPEN_FAILED (-14): creating the directory "},
      {file, file, "qzjp2: QZ_ERR_OPEN_FAILED (-14): writing into "},
      {dir.path + "/missing.jpx", dir.path + "/never", "qzjp2: QZ_ERR_OPEN_FAILED (-14): reading the GML data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outdir);
    qzt::ToolRun r = qzt::RunTool({"gml", "read", c.in, c.outdir});
    EXPECT_EQ(1, r.exit);
    // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
    // rest of the message, such as a path, open.
    EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << r.err;
    EXPECT_EQ("", r.out);
  }
  EXPECT_FALSE(Exists(dir.path + "/a"));  // not made for a path deeper than one level
  EXPECT_FALSE(Exists(dir.path + "/never"));  // nor for a file that could not be read
  // The second case named the input itself as the output directory, so its size is checked to show
  // that it was not truncated.
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(off_t(jpx.size()), st.st_size);
}

TEST(GmlTool, AppendThenReadGivesTheDocuments) {
  TempDir dir;
  const std::string png = dir.path + "/in.png", jpx = dir.path + "/out.jpx", doc = dir.path + "/d.xml";
  ASSERT_EQ(0, std::system(("printf '<gml:FeatureCollection/>' > '" + doc + "'").c_str()));
  // A small image of the tool's own making.
  ASSERT_EQ(0, std::system((std::string(qzt::kPython) + " -c \"from PIL import Image; Image.new('RGB',(8,6),(1,2,3)).save('" +
                            png + "')\"").c_str()));
  ASSERT_EQ(0, qzt::RunTool({"encode", png, jpx, "--jpx"}).exit);
  qzt::ToolRun app = qzt::RunTool({"gml", "append", jpx, "gml.root-instance=" + doc, "second=" + doc});
  EXPECT_EQ(0, app.exit) << app.err;
  qzt::ToolRun list = qzt::RunTool({"gml", "read", jpx});
  EXPECT_EQ("0\tgml.root-instance\t24 bytes\n1\tsecond\t24 bytes\n", list.out);
  // A JP2 file takes none.
  const std::string jp2 = dir.path + "/out.jp2";
  ASSERT_EQ(0, qzt::RunTool({"encode", png, jp2}).exit);
  qzt::ToolRun refused = qzt::RunTool({"gml", "append", jp2, "n=" + doc});
  EXPECT_EQ(1, refused.exit);
  EXPECT_NE(std::string::npos, refused.err.find("QZ_ERR_WRONG_FORMAT")) << refused.err;
}

// ---- GDAL ----

// GDAL writes a georeferenced JPEG 2000 file with its GML (and nothing else to
// georeference it) into dir/geo.jp2, and prints each GML document it holds as found by a
// walk of the boxes of its own: label and document in hexadecimal, one pair a line.
std::string GdalGeoFile(const std::string& dir) {
  qzt::TempFile script(".py");
  // In the walk a length of 1 means that the real length is in the 8 bytes after the type, and 0
  // that the box reaches the end of its range. Where an association starts with the label
  // gml.data, each further child gives one line from its own first two children, taken as label
  // and document. Hexadecimal keeps newlines inside the XML from splitting a line.
  script.Write(B().str(
      "import sys, struct\n"
      "from osgeo import gdal, osr\n"
      "import numpy as np\n"
      "gdal.UseExceptions()\n"
      "d = gdal.GetDriverByName('GTiff').Create(sys.argv[1] + '/geo.tif', 64, 48, 3, gdal.GDT_Byte)\n"
      "d.SetGeoTransform((440720.0, 30.0, 0.0, 3751320.0, 0.0, -30.0))\n"
      "s = osr.SpatialReference(); s.ImportFromEPSG(32611); d.SetProjection(s.ExportToWkt())\n"
      "for b in range(3):\n"
      "    d.GetRasterBand(b + 1).WriteArray((np.arange(64 * 48).reshape(48, 64) * (b + 1) % 256).astype('uint8'))\n"
      "d = None\n"
      "gdal.Translate(sys.argv[1] + '/geo.jp2', sys.argv[1] + '/geo.tif', format='JP2OpenJPEG',\n"
      "               creationOptions=['GMLJP2=YES', 'GeoJP2=NO'])\n"
      "data = open(sys.argv[1] + '/geo.jp2', 'rb').read()\n"
      "def boxes(buf, start, end):\n"
      "    at = start\n"
      "    while at + 8 <= end:\n"
      "        l, t = struct.unpack('>I4s', buf[at:at + 8])\n"
      "        h = 8\n"
      "        if l == 1:\n"
      "            l = struct.unpack('>Q', buf[at + 8:at + 16])[0]; h = 16\n"
      "        elif l == 0:\n"
      "            l = end - at\n"
      "        yield t, at + h, at + l\n"
      "        at += l\n"
      "for t, s0, e0 in boxes(data, 0, len(data)):\n"
      "    if t != b'asoc': continue\n"
      "    kids = list(boxes(data, s0, e0))\n"
      "    if not kids or kids[0][0] != b'lbl ' or data[kids[0][1]:kids[0][2]].rstrip(b'\\0') != b'gml.data': continue\n"
      "    for t1, s1, e1 in kids[1:]:\n"
      "        inner = list(boxes(data, s1, e1))\n"
      "        print(data[inner[0][1]:inner[0][2]].hex(), data[inner[1][1]:inner[1][2]].hex())\n"));
  return qzt::RunText(std::string(qzt::kPython) + " " + script.path() + " " + dir + " 2>&1");
}

// GDAL's geotransform and coordinate system of a file, as it reports them.
std::string GdalGeoreference(const std::string& file) {
  qzt::TempFile script(".py");
  script.Write(B().str(
      "import sys\n"
      "from osgeo import gdal\n"
      "gdal.UseExceptions()\n"
      "d = gdal.Open(sys.argv[1])\n"
      "print(d.GetGeoTransform())\n"
      "print(d.GetProjection())\n"));
  return qzt::RunText(std::string(qzt::kPython) + " " + script.path() + " " + file + " 2>&1");
}

// Lower case with the high four bits first, as Python's hex() prints, because the two texts are
// compared directly: the byte 0x3C becomes "3c".
std::string Hex(const unsigned char* p, uint32_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(GmlGdal, GdalsDocumentsReadByteForByteAndOurAppendIsWhatGdalReads) {
  TempDir dir;
  const std::string walked = GdalGeoFile(dir.path);
  ASSERT_NE(std::string::npos, walked.find("\nexit 0")) << walked;
  // The exit line alone is far shorter than 100 characters, so this tells a walk that found
  // nothing from one that found documents.
  ASSERT_GT(walked.size(), 100u) << "GDAL wrote no GML: " << walked;

  jp2t::Handle h;
  QZ_JP2_GMLDATA gml{sizeof gml, nullptr, 0};
  const std::string geo = dir.path + "/geo.jp2";
  ASSERT_EQ(1, Qz_Jp2ReadGMLData(h, geo.c_str(), &gml));
  std::string ours;
  for (uint32_t i = 0; i < gml.uEntryCount; ++i)
    ours += Hex(gml.pEntries[i].pLabel, gml.pEntries[i].uLabelSize) + " " +
            Hex(gml.pEntries[i].pXml, gml.pEntries[i].uXmlSize) + "\n";
  EXPECT_GE(gml.uEntryCount, 1u);
  // The cut falls at the newline that opens the exit line. The newline after the last pair comes
  // before it and stays, to match the one the loop adds.
  EXPECT_EQ(walked.substr(0, walked.find("\nexit ")), ours);

  // The same documents appended to a JPX file of ours of the same size.
  jp2t::Bmp img;
  jp2t::MakeImage(img, 64, 48, 24);
  const std::string jpx = dir.path + "/ours.jpx";
  ASSERT_EQ(1, Qz_Jp2Save(h, jpx.c_str(), &img.b, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr, nullptr));
  // The record from the read is passed on as it is, so its entries may be freed only after the
  // append.
  EXPECT_EQ(1, Qz_Jp2AppendGMLData(h, jpx.c_str(), &gml));
  EXPECT_EQ(1, Qz_Jp2FreeGMLData(h, &gml));

  const std::string theirs = GdalGeoreference(geo), mine = GdalGeoreference(jpx);
  // Checked on GDAL's own file first, because two equal error texts would also satisfy the
  // comparison at the end.
  EXPECT_NE(std::string::npos, theirs.find("(440720.0, 30.0, 0.0, 3751320.0, 0.0, -30.0)")) << theirs;
  EXPECT_NE(std::string::npos, theirs.find("UTM zone 11N")) << theirs;
  EXPECT_EQ(theirs, mine);
}

}  // namespace

namespace {

TEST(FragmentTool, MovedCodestreamsAreWrittenWhereTheOutputReadsThem) {
  TempDir dir;
  const std::string a = dir.path + "/a.png", b = dir.path + "/b.png", src = dir.path + "/src.jpx",
                    out = dir.path + "/out.jpx";
  // The two pictures differ in size and content, so codestreams put in each other's place would
  // show up when the layers are compared.
  ASSERT_EQ(0, std::system((std::string(qzt::kPython) + " -c \"from PIL import Image; "
                            "Image.new('RGB',(9,7),(1,2,3)).save('" + a + "'); "
                            "Image.radial_gradient('L').resize((12,10)).convert('RGB').save('" + b + "')\"").c_str()));
  ASSERT_EQ(0, qzt::RunTool({"encode", a, b, src}).exit);
  const std::string abs = dir.path + "/abs.bin";
  // Each --codestream opens a group with its own --location and --offset. The groups come in the
  // order 1, 0, so they have to be matched by number and not by position. One location is
  // relative, the other a file URL.
  qzt::ToolRun run = qzt::RunTool({"fragment", src, out, "--codestream", "1", "--location", "parts.bin",
                                   "--offset", "10", "--codestream", "0", "--location", "file://" + abs,
                                   "--offset", "0"});
  ASSERT_EQ(0, run.exit) << run.err;
  EXPECT_TRUE(Exists(dir.path + "/parts.bin"));
  EXPECT_TRUE(Exists(abs));
  // Every layer decodes as from the source.
  ASSERT_EQ(0, qzt::RunTool({"decode", src, dir.path + "/s.png", "--all"}).exit);
  qzt::ToolRun dec = qzt::RunTool({"decode", out, dir.path + "/o.png", "--all"});
  ASSERT_EQ(0, dec.exit) << dec.err;
  // With --all the decoder writes one PNG for each layer, with the layer's index before the
  // extension; cmp -s answers 0 only for identical bytes.
  for (const char* i : {"0", "1"})
    EXPECT_EQ(0, std::system(("cmp -s '" + dir.path + "/s-" + i + ".png' '" + dir.path + "/o-" + i + ".png'").c_str())) << i;

  // Without the data, only the file is rewritten.
  const std::string bare = dir.path + "/bare.jpx";
  ASSERT_EQ(0, qzt::RunTool({"fragment", src, bare, "--codestream", "0", "--location", "elsewhere.bin",
                             "--offset", "0", "--no-write-data"}).exit);
  EXPECT_TRUE(Exists(bare));
  EXPECT_FALSE(Exists(dir.path + "/elsewhere.bin"));
  // Refusals: usage, and the library's.
  EXPECT_EQ(2, qzt::RunTool({"fragment", src, bare}).exit);
  EXPECT_EQ(2, qzt::RunTool({"fragment", src, bare, "--codestream", "0", "--offset", "0"}).exit);
  EXPECT_EQ(2, qzt::RunTool({"fragment", src, bare, "--location", "x", "--codestream", "0"}).exit);
  // Naming one codestream twice is a well-formed command line that the library refuses, hence exit
  // 1 and not the 2 of a usage error.
  qzt::ToolRun twice = qzt::RunTool({"fragment", src, bare, "--codestream", "0", "--location", "x", "--offset", "0",
                                     "--codestream", "0", "--location", "y", "--offset", "9"});
  EXPECT_EQ(1, twice.exit);
  EXPECT_NE(std::string::npos, twice.err.find("QZ_ERR_BAD_PARAMETER")) << twice.err;
  // The refusal has to come before the first group's data is written.
  EXPECT_FALSE(Exists(dir.path + "/x"));
  EXPECT_EQ(2, qzt::RunTool({"fragment", src, bare, "--codestream", "0", "--location", src, "--offset", "0"}).exit);
}

}  // namespace
