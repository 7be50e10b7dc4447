// Merging JP2 files and JPX layers into one JPX file, by copy and by link: every frame reads
// as its input did, the codestreams are the inputs' own bytes (in the file, or where the
// fragment tables point), each input's XML is associated with its layer (as glymur reads
// the associations), and a refused input is named and leaves no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpx_writer_support.h"
#include "openjpeg_files.h"

using namespace qzt;

namespace {

// A scratch folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qzjp2-merge-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) RunCommand("rm -rf '" + path_ + "'");
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Bytes WithXml(Bytes file, const std::string& xml) {
  const Bytes box = Box("xml ", B().str(xml));
  file.insert(file.end(), box.begin(), box.end());
  return file;
}

int Merge(HJP2FILEFORMAT h, const std::string& out, const std::vector<QZ_JP2_MERGE_INPUT>& in,
          bool link, const char* base = nullptr, unsigned* failed = nullptr) {
  QZ_JP2_MERGE_OPTIONS o{};
  o.uStructSize = sizeof o;
  o.uFlags = link ? QZ_JP2_MERGE_LINK : 0;
  o.pszBaseUrl = base;
  return Qz_Jp2MergeFrames(h, out.c_str(), in.data(), unsigned(in.size()), &o, failed);
}

std::vector<QZ_JP2_MERGE_INPUT> Inputs(const std::vector<std::string>& files) {
  std::vector<QZ_JP2_MERGE_INPUT> in;
  for (const std::string& f : files) in.push_back(QZ_JP2_MERGE_INPUT{f.c_str(), 0});
  return in;
}

struct Read {
  BITMAPHANDLE bmp{};
  int status = 0;
  Read() { bmp.uStructSize = sizeof bmp; }
  ~Read() {
    if (bmp.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&bmp);
  }
};

// The library's read of a JP2 file, and of frame k of a JPX file.
void ReadJp2(HJP2FILEFORMAT h, const std::string& path, Read* r) {
  r->status = Qz_Jp2Read(h, path.c_str(), &r->bmp, 0, QZK_ORDER_BGR_OR_GRAY, nullptr, nullptr,
                         nullptr, nullptr);
}
int ReadFrame(HJP2FILEFORMAT h, const std::string& path, unsigned k, Read* r) {
  QZ_JP2_JPXCOMPOSITE c{};
  c.uStructSize = sizeof c;
  unsigned frames[1] = {k};
  r->status = Qz_Jp2ReadFrames(h, path.c_str(), &c, frames, 1, 0, QZK_ORDER_BGR_OR_GRAY, nullptr,
                               nullptr, nullptr, nullptr);
  if (r->status == QZ_SUCCESS && c.uLayerCount == 1) {
    r->bmp = c.pLayers[0].Image;
    c.pLayers[0].Image = BITMAPHANDLE();
  }
  Qz_Jp2FreeComposite(h, &c);
  return r->status;
}

void ExpectFrameIsInput(HJP2FILEFORMAT h, const std::string& merged, unsigned k,
                        const std::string& input) {
  Read want, got;
  ReadJp2(h, input, &want);
  ASSERT_EQ(want.status, QZ_SUCCESS) << input;
  ASSERT_EQ(ReadFrame(h, merged, k, &got), QZ_SUCCESS) << "frame " << k;
  ExpectSameImage(want.bmp, got.bmp);
}

// The url entries of a dtbl box (after its count): version and flags, then the location
// and its NUL.
std::vector<std::string> Locations(const Bytes& file, const BoxRef& dtbl) {
  std::vector<std::string> out;
  for (const BoxRef& u : TopBoxes(file, dtbl.payload + 2, dtbl.payload + dtbl.size)) {
    const Bytes p = Payload(file, u);
    out.push_back(p.size() > 4 ? std::string(p.begin() + 4, p.end() - 1) : std::string());
  }
  return out;
}

// The bytes a linked codestream's fragment table points at, read by the test: flst entries
// (offset, length, reference) and dtbl's url entries, a relative name against the folder.
Bytes LinkedCodestream(const Bytes& file, size_t k, const std::string& folder) {
  const std::vector<BoxRef> top = TopBoxes(file);
  std::vector<std::string> names;
  for (const BoxRef& d : OfType(top, "dtbl")) names = Locations(file, d);
  const std::vector<BoxRef> tables = OfType(top, "ftbl");
  if (k >= tables.size()) return {};
  const Bytes list = ChildPayload(file, tables[k], "flst");
  Bytes out;
  const size_t nf = size_t(list[0]) << 8 | list[1];
  for (size_t f = 0; f < nf; ++f) {
    const uint8_t* e = list.data() + 2 + f * 14;
    uint64_t off = 0;
    for (int i = 0; i < 8; ++i) off = off << 8 | e[i];
    const uint32_t len = uint32_t(e[8]) << 24 | uint32_t(e[9]) << 16 | uint32_t(e[10]) << 8 | e[11];
    const size_t dr = size_t(e[12]) << 8 | e[13];
    if (dr == 0 || dr > names.size()) return {};
    const std::string& name = names[dr - 1];
    const Bytes source = ReadFile(name[0] == '/' ? name : folder + "/" + name);
    if (off + len > source.size()) return {};
    out.insert(out.end(), source.begin() + long(off), source.begin() + long(off + len));
  }
  return out;
}

// glymur's reading of the associations: per asoc box, its number list and its XML
// documents' root tags and text, one line each.
std::string GlymurAssociations(const std::string& path) {
  TempFile script(".py");
  script.Write(B().str(
      "import sys, warnings\n"
      "warnings.simplefilter('error')\n"
      "import glymur\n"
      "j = glymur.Jp2k(sys.argv[1])\n"
      "for b in j.box:\n"
      "    if b.box_id != 'asoc': continue\n"
      "    nums = ' '.join('%08x' % n for n in b.box[0].associations)\n"
      "    xml = ' '.join(x.xml.getroot().tag + '=' + (x.xml.getroot().text or '').strip() for x in b.box[1:])\n"
      "    print(nums + ': ' + xml)\n"));
  return RunText(std::string(kPython) + " " + script.path() + " " + path + " 2>&1");
}

// The lines of glymur's output, the exit line checked and left out.
std::vector<std::string> AssociationLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  lines.push_back(out.substr(at));
  EXPECT_EQ(lines.back(), "exit 0") << out;
  lines.pop_back();
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The inputs of the form table: colour, a palette, opacity, 16-bit grey, 12-bit colour.
struct Forms {
  TempDir dir;
  std::vector<std::string> files;
  Forms() {
    const Bytes rgba = OpenJpegJp2({{8}, {8}, {8}, {8, 1, 1, true}}, OPJ_CLRSPC_SRGB, 40, 24);
    const Bytes grey16 = OpenJpegJp2({{16}}, OPJ_CLRSPC_GRAY, 33, 17);
    const Bytes rgb12 = OpenJpegJp2({{12}, {12}, {12}}, OPJ_CLRSPC_SRGB, 21, 30);
    const std::vector<std::pair<std::string, Bytes>> made = {
        {"colour.jp2", WithXml(ReadFile(Corpus("conformance/file1.jp2")), "<frame>0</frame>")},
        {"palette.jp2", ReadFile(Corpus("valid/palettedImage.jp2"))},
        {"opacity.jp2", WithXml(rgba, "<frame>2</frame>")},
        {"grey 16.jp2", WithXml(grey16, "<frame>3</frame>")},
        {"colour12.jp2", rgb12},
    };
    for (const auto& m : made) {
      files.push_back(dir / m.first);
      WriteBytes(files.back(), m.second);
    }
  }
};

TEST(JpxMerge, EveryFrameReadsAsItsInputByCopyAndByLink) {
  Forms forms;
  Handle h;
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "copy");
    const std::string out = forms.dir / (link ? "linked.jpx" : "copied.jpx");
    ASSERT_EQ(Merge(h, out, Inputs(forms.files), link), QZ_SUCCESS);
    for (unsigned k = 0; k < forms.files.size(); ++k) {
      SCOPED_TRACE(forms.files[k]);
      ExpectFrameIsInput(h, out, k, forms.files[k]);
    }
    const Bytes merged = ReadFile(out);
    for (size_t k = 0; k < forms.files.size(); ++k) {
      const Bytes own = Codestreams(ReadFile(forms.files[k]))[0];
      EXPECT_EQ(link ? LinkedCodestream(merged, k, forms.dir.path()) : Codestreams(merged)[k], own)
          << "codestream " << k;
    }
    // The whole file's structure as glymur reads it, and no warning.
    const std::string parsed = GlymurParse(merged);
    EXPECT_EQ(parsed.find("warning"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("jP  ,ftyp,rreq,jp2h[ihdr,colr],jpch"), 0u) << parsed;
    EXPECT_NE(parsed.find(link ? "dtbl," : "jp2c,jp2c,jp2c,jp2c,jp2c"), std::string::npos) << parsed;
  }
}

TEST(JpxMerge, EachInputsXmlIsAssociatedWithItsLayer) {
  Forms forms;
  Handle h;
  const std::string out = forms.dir / "movie.jpx";
  ASSERT_EQ(Merge(h, out, Inputs(forms.files), true), QZ_SUCCESS);
  // Inputs 0, 2 and 3 carry our XML, the palette file its own, colour12 none; each asoc
  // names codestream k and layer k.
  const std::vector<std::string> lines = AssociationLines(GlymurAssociations(out));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("01000000 02000000: "), 0u);
  EXPECT_NE(lines[0].find("frame=0"), std::string::npos);
  EXPECT_EQ(lines[1].find("01000001 02000001: meta="), 0u);
  EXPECT_EQ(lines[2], "01000002 02000002: frame=2");
  EXPECT_EQ(lines[3], "01000003 02000003: frame=3");
}

TEST(JpxMerge, ALayerOfAJpxFileIsAnInputWithItsOwnHeaders) {
  Forms forms;
  Handle h;
  const std::string first = forms.dir / "first.jpx";
  ASSERT_EQ(Merge(h, first, Inputs(forms.files), false), QZ_SUCCESS);
  // Layers 3, 1 and 2 of the merged file, then a JP2 file: headers and XML follow the layer.
  const std::string again = forms.dir / "again.jpx";
  std::vector<QZ_JP2_MERGE_INPUT> in = {{first.c_str(), 3}, {first.c_str(), 1}, {first.c_str(), 2},
                                        {forms.files[0].c_str(), 0}};
  ASSERT_EQ(Merge(h, again, in, true), QZ_SUCCESS);
  const unsigned from[] = {3, 1, 2, 0};
  for (unsigned k = 0; k < 4; ++k) ExpectFrameIsInput(h, again, k, forms.files[from[k]]);
  const std::vector<std::string> lines = AssociationLines(GlymurAssociations(again));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "01000000 02000000: frame=3");
  EXPECT_EQ(lines[1].find("01000001 02000001: meta="), 0u);
  EXPECT_EQ(lines[2], "01000002 02000002: frame=2");
  EXPECT_EQ(lines[3].find("01000003 02000003: "), 0u);
  EXPECT_NE(lines[3].find("frame=0"), std::string::npos);
  // One data reference for the three layers of one file.
  const Bytes linked = ReadFile(again);
  const std::vector<BoxRef> dtbl = OfType(TopBoxes(linked), "dtbl");
  ASSERT_EQ(dtbl.size(), 1u);
  EXPECT_EQ(Locations(linked, dtbl[0]), (std::vector<std::string>{"first.jpx", "colour.jp2"}));
}

TEST(JpxMerge, LayersOfALinkedFileStayLinkedOrAreGatheredIn) {
  Forms forms;
  Handle h;
  const std::string movie = forms.dir / "movie.jpx";
  ASSERT_EQ(Merge(h, movie, Inputs(forms.files), true), QZ_SUCCESS);
  ASSERT_EQ(RunCommand("mkdir '" + (forms.dir / "sub") + "'").status, 0);
  const std::vector<QZ_JP2_MERGE_INPUT> in = {{movie.c_str(), 4}, {movie.c_str(), 0}};
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "copy");
    const std::string out = forms.dir / (link ? "sub/relinked.jpx" : "sub/gathered.jpx");
    ASSERT_EQ(Merge(h, out, in, link), QZ_SUCCESS);
    ExpectFrameIsInput(h, out, 0, forms.files[4]);
    ExpectFrameIsInput(h, out, 1, forms.files[0]);
    const Bytes merged = ReadFile(out);
    const std::vector<BoxRef> dtbl = OfType(TopBoxes(merged), "dtbl");
    if (!link) {
      // Self-contained: the codestreams are the original inputs' own.
      EXPECT_TRUE(dtbl.empty());
      EXPECT_EQ(Codestreams(merged)[0], Codestreams(ReadFile(forms.files[4]))[0]);
      continue;
    }
    // The links point at the frames themselves, named from the new file's folder; the
    // movie the layers came from holds nothing of them and is not named.
    ASSERT_EQ(dtbl.size(), 1u);
    EXPECT_EQ(Locations(merged, dtbl[0]), (std::vector<std::string>{"../colour12.jp2", "../colour.jp2"}));
    EXPECT_EQ(LinkedCodestream(merged, 1, forms.dir / "sub"), Codestreams(ReadFile(forms.files[0]))[0]);
  }
}

TEST(JpxMerge, AMovedInputFailsItsFrameAloneAndTheOthersStayReadable) {
  Forms forms;
  Handle h;
  const std::string out = forms.dir / "movie.jpx";
  ASSERT_EQ(Merge(h, out, Inputs(forms.files), true), QZ_SUCCESS);
  ASSERT_EQ(std::rename(forms.files[1].c_str(), (forms.dir / "moved.jp2").c_str()), 0);
  Read lost;
  EXPECT_EQ(ReadFrame(h, out, 1, &lost), QZ_ERR_OPEN_FAILED);
  // The failure names the file the frame's codestream was to come from.
  QZ_JP2_FAILURE failure{};
  failure.uStructSize = sizeof failure;
  ASSERT_EQ(Qz_Jp2GetLastFailure(h, &failure), QZ_SUCCESS);
  EXPECT_NE(std::string(failure.szLocation).find("palette.jp2"), std::string::npos) << failure.szLocation;
  for (unsigned k : {0u, 2u, 3u, 4u}) ExpectFrameIsInput(h, out, k, forms.files[k]);
}

TEST(JpxMerge, ExtractingTheFramesOfALinkedFileGathersThemIn) {
  Forms forms;
  Handle h;
  const std::string linked = forms.dir / "linked.jpx", whole = forms.dir / "whole.jpx";
  ASSERT_EQ(Merge(h, linked, Inputs(forms.files), true), QZ_SUCCESS);
  unsigned frames[] = {0, 1, 2, 3, 4};
  ASSERT_EQ(Qz_Jp2ExtractFrames(h, linked.c_str(), whole.c_str(), frames, 5), QZ_SUCCESS);
  const Bytes extracted = ReadFile(whole);
  EXPECT_TRUE(OfType(TopBoxes(extracted), "ftbl").empty());
  EXPECT_EQ(Codestreams(extracted).size(), 5u);
  // Self-contained: the inputs gone, every frame still equals its input's read.
  TempDir keep;
  for (size_t k = 0; k < forms.files.size(); ++k)
    ASSERT_EQ(std::rename(forms.files[k].c_str(), (keep / std::to_string(k)).c_str()), 0);
  for (unsigned k = 0; k < 5; ++k) ExpectFrameIsInput(h, whole, k, keep / std::to_string(k));
}

TEST(JpxMerge, AThousandInputs) {
  TempDir dir;
  Handle h;
  const Bytes base = OpenJpegJp2({{8}}, OPJ_CLRSPC_GRAY, 16, 16);
  ASSERT_FALSE(base.empty());
  std::vector<std::string> files;
  for (int k = 0; k < 1000; ++k) {
    files.push_back(dir / ("f" + std::to_string(k) + ".jp2"));
    WriteBytes(files.back(), WithXml(base, "<frame>" + std::to_string(k) + "</frame>"));
  }
  for (bool link : {false, true}) {
    const std::string out = dir / (link ? "linked.jpx" : "copied.jpx");
    ASSERT_EQ(Merge(h, out, Inputs(files), link), QZ_SUCCESS);
    QZ_JP2_FILEINFO info{};
    info.uStructSize = sizeof info;
    ASSERT_EQ(Qz_Jp2GetFileInfo(h, out.c_str(), &info), QZ_SUCCESS);
    EXPECT_EQ(info.uFrameCount, 1000u);
    EXPECT_EQ(info.Associations.uCount, 1000u);
    Qz_Jp2FreeFileInfo(h, &info);
    for (unsigned k : {0u, 517u, 999u}) ExpectFrameIsInput(h, out, k, files[k]);
  }
  const std::string assoc = GlymurAssociations(dir / "linked.jpx");
  EXPECT_NE(assoc.find("010003e7 020003e7: frame=999\n"), std::string::npos);
}

TEST(JpxMerge, RefusedInputsAreNamedAndLeaveNoFile) {
  Forms forms;
  Handle h;
  const std::string good = forms.files[0];
  const std::string missing = forms.dir / "missing.jp2";
  struct Case {
    std::string file;
    unsigned layer;
    int status;
  };
  const std::vector<Case> cases = {
      {missing, 0, QZ_ERR_OPEN_FAILED},
      {Corpus("malformed/is_jpeg.jp2"), 0, QZ_ERR_NOT_JP2_FILE},
      {Corpus("malformed/empty.jp2"), 0, QZ_ERR_NOT_JP2_FILE},
      // jp2h's last box cut short: the header cannot be taken apart.
      {Corpus("malformed/bitwiser-headerbox-corrupted-boxlength-22181.jp2"), 0, QZ_ERR_INVALID_DATA},
      // Boxes that fit, with a resolution box whose children do not: a read refuses it.
      {std::string(QZ_SOURCE_DIR) + "/fuzz/regressions/merge/damaged-resolution-box", 0, QZ_ERR_READ_FAILED},
      {good, 1, QZ_ERR_BAD_PARAMETER},                      // a JP2 file has one layer
      {Corpus("valid/is_jpx.jp2"), 1, QZ_ERR_BAD_PARAMETER},  // a layer the file lacks
  };
  const std::string out = forms.dir / "out.jpx";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::remove(out.c_str());
    std::vector<QZ_JP2_MERGE_INPUT> in = {{good.c_str(), 0}, {c.file.c_str(), c.layer}};
    unsigned failed = 99;
    EXPECT_EQ(Merge(h, out, in, false, nullptr, &failed), c.status);
    EXPECT_EQ(failed, 1u);
    EXPECT_FALSE(Exists(out));
  }
  // A file already there is left as it was.
  WriteBytes(out, B().str("keep"));
  std::vector<QZ_JP2_MERGE_INPUT> in = {{missing.c_str(), 0}};
  EXPECT_EQ(Merge(h, out, in, true), QZ_ERR_OPEN_FAILED);
  EXPECT_EQ(ReadFile(out), B().str("keep").bytes());
  // The output as one of its own inputs.
  in = {{good.c_str(), 0}, {out.c_str(), 0}};
  unsigned failed = 99;
  EXPECT_EQ(Merge(h, out, in, false, nullptr, &failed), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(Qz_Jp2MergeFrames(h, out.c_str(), in.data(), 0, nullptr, nullptr), QZ_ERR_BAD_PARAMETER);
  QZ_JP2_MERGE_OPTIONS wrong{};
  EXPECT_EQ(Qz_Jp2MergeFrames(h, out.c_str(), in.data(), 1, &wrong, nullptr), QZ_ERR_STRUCT_SIZE);
}

TEST(JpxMerge, TheToolMergesAndLinksUnderABaseUrl) {
  Forms forms;
  const std::string out = forms.dir / "movie.jpx";
  std::string cmd = std::string(QZ_TOOL_PATH) + " merge '" + out + "'";
  for (const std::string& f : forms.files) cmd += " '" + f + "'";
  EXPECT_EQ(RunText(cmd + " --link --base https://archive.example/frames 2>&1"), "\nexit 0");
  const Bytes merged = ReadFile(out);
  const std::vector<BoxRef> dtbl = OfType(TopBoxes(merged), "dtbl");
  ASSERT_EQ(dtbl.size(), 1u);
  const std::vector<std::string> urls = Locations(merged, dtbl[0]);
  ASSERT_EQ(urls.size(), 5u);
  EXPECT_EQ(urls[0], "https://archive.example/frames/colour.jp2");
  EXPECT_EQ(urls[3], "https://archive.example/frames/grey%2016.jp2");
  // A JPX file stands for all its layers; FILE:N for one.
  const std::string copied = forms.dir / "copied.jpx", again = forms.dir / "again.jpx";
  std::string copy = std::string(QZ_TOOL_PATH) + " merge '" + copied + "'";
  for (const std::string& f : forms.files) copy += " '" + f + "'";
  EXPECT_EQ(RunText(copy + " 2>&1"), "\nexit 0");
  EXPECT_EQ(RunText(std::string(QZ_TOOL_PATH) + " merge '" + again + "' '" + copied + "' '" +
                    forms.files[0] + "' '" + copied + ":2' 2>&1"),
            "\nexit 0");
  Handle h;
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  ASSERT_EQ(Qz_Jp2GetFileInfo(h, again.c_str(), &info), QZ_SUCCESS);
  EXPECT_EQ(info.uFrameCount, 7u);
  Qz_Jp2FreeFileInfo(h, &info);
  // The failure names the input refused.
  const std::string refused = RunText(std::string(QZ_TOOL_PATH) + " merge '" + again + "' '" +
                                      forms.files[0] + "' '" + Corpus("malformed/is_jpeg.jp2") + "' 2>&1");
  EXPECT_NE(refused.find("QZ_ERR_NOT_JP2_FILE"), std::string::npos) << refused;
  EXPECT_NE(refused.find("is_jpeg.jp2"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("exit 0"), std::string::npos) << refused;
}

}  // namespace
