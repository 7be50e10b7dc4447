// What a file's description says is what its reads build: for hand-built JP2 and JPX files
// of many header shapes (their codestreams coded by OpenJPEG) and for every file of the
// test data, each frame's size, bits per pixel and palette are those of the images the
// reads and the filter build, and a page loaded through the filter has the rows of the
// engine's read.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "describe_agree.h"
#include "jpxread_support.h"

namespace {

using jpxr::B;
using jpxr::Bytes;

// A case: its name, the file, and the form the description must give its frames (the
// read's form, worked out here from the boxes; {} leaves it to the property).
struct Case {
  std::string name;
  Bytes file;
  std::vector<qzagree::Frame> want = {};
};

// The property on one file, strict (every codestream decodes).
void ExpectAgreement(const Case& c) {
  SCOPED_TRACE(c.name);
  qzt::TempFile f(".jpx");
  f.Write(c.file);
  qzagree::cAgreement a(c.file.data(), c.file.size(), f.c(), true);
  bool described = false;
  EXPECT_EQ(a.Check(&described), "");
  EXPECT_TRUE(described);
}

const Bytes& CodestreamOf(const std::vector<int>& depths, int w = 6, int h = 5) {
  static std::map<std::vector<int>, Bytes> made;
  std::vector<int> key = depths;
  key.push_back(w);
  key.push_back(h);
  auto it = made.find(key);
  if (it == made.end())
    it = made.emplace(key, jpxr::EncodeJ2KOnly(jpxr::Pattern(w, h, depths, int(made.size())))).first;
  return it->second;
}

// The image header (and a bpcc when the depths differ) of components of these depths.
std::vector<Bytes> SizeBoxes(const std::vector<int>& depths, int w = 6, int h = 5) {
  const bool mixed = std::any_of(depths.begin(), depths.end(), [&](int d) { return d != depths[0]; });
  std::vector<Bytes> out = {jp2t::Ihdr(uint32_t(w), uint32_t(h), uint16_t(depths.size()),
                                       mixed ? 0xFF : uint8_t(depths[0] - 1))};
  if (mixed) {
    std::vector<uint8_t> coded;
    for (int d : depths) coded.push_back(uint8_t(d - 1));
    out.push_back(jp2t::Bpcc(coded));
  }
  return out;
}

Bytes Jp2File(const std::vector<int>& depths, std::vector<Bytes> more) {
  std::vector<Bytes> header = SizeBoxes(depths);
  header.insert(header.end(), more.begin(), more.end());
  return jp2t::Jp2({jp2t::Jp2h(header), qzt::Box("jp2c", CodestreamOf(depths))});
}

using Cdef = std::vector<std::vector<uint16_t>>;

// The channel definitions worth trying on n components.
std::vector<std::pair<std::string, Cdef>> ChannelDefinitions(size_t n) {
  std::vector<std::pair<std::string, Cdef>> out = {{"no cdef", {}}};
  Cdef colours;
  for (uint16_t i = 0; i < n; ++i) colours.push_back({i, 0, uint16_t(i + 1)});
  out.push_back({"colours in order", colours});
  if (n >= 2) {
    Cdef opacity = colours;
    opacity.back() = {uint16_t(n - 1), 1, 0};
    out.push_back({"last channel the opacity", opacity});
    Cdef own = colours;
    own.back() = {uint16_t(n - 1), 1, 1};
    out.push_back({"last channel the opacity of colour 1", own});
    Cdef premultiplied = colours;
    premultiplied.back() = {uint16_t(n - 1), 2, 0};
    out.push_back({"last channel premultiplied", premultiplied});
    Cdef none = colours;
    none.back() = {uint16_t(n - 1), 0, 65535};
    out.push_back({"last channel unassociated", none});
  }
  if (n >= 3) {
    Cdef reversed;
    for (uint16_t i = 0; i < n; ++i) reversed.push_back({i, 0, uint16_t(n - i)});
    out.push_back({"colours reversed", reversed});
  }
  return out;
}

const std::vector<std::vector<int>> kDepths = {
    {8}, {12}, {16}, {4}, {8, 8}, {8, 8, 8}, {16, 16, 16}, {8, 16, 8}, {8, 8, 8, 8},
    {12, 12, 12, 12}, {8, 8, 8, 8, 8}};

std::string Name(const std::vector<int>& depths) {
  std::string s;
  for (int d : depths) s += (s.empty() ? "" : "+") + std::to_string(d);
  return s;
}

// A palette of 16 colours (three 8-bit columns), or of 16 greys.
Bytes Palette(bool grey) {
  std::vector<std::vector<uint8_t>> rows;
  for (int i = 0; i < 16; ++i)
    rows.push_back(grey ? std::vector<uint8_t>{uint8_t(i), uint8_t(i), uint8_t(i)}
                        : std::vector<uint8_t>{uint8_t(i * 16), uint8_t(255 - i * 9), uint8_t(i * 5)});
  return jpxr::Pclr(rows);
}

}  // namespace

// JP2 files: every component set with every colour space and channel definition, and the
// palettes.
TEST(DescribeAgree, Jp2HeaderShapes) {
  std::vector<Case> cases;
  for (const auto& depths : kDepths)
    for (uint32_t cs : {17u, 16u, 18u})
      for (const auto& [what, cdef] : ChannelDefinitions(depths.size())) {
        std::vector<Bytes> more = {jp2t::ColrEnum(cs)};
        if (!cdef.empty()) more.push_back(jp2t::Cdef(cdef));
        cases.push_back({Name(depths) + ", colour space " + std::to_string(cs) + ", " + what,
                         Jp2File(depths, more)});
      }
  for (bool grey : {false, true})
    cases.push_back({grey ? "grey palette" : "colour palette",
                     Jp2File({4}, {Palette(grey), jpxr::Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}),
                                   jp2t::ColrEnum(16)})});
  cases.push_back({"a palette of 16-bit columns",
                   Jp2File({4}, {qzt::Box("pclr", B().u16(2).u8(3).u8(15).u8(15).u8(15).raw(Bytes(12, 0x40))),
                                 jpxr::Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}), jp2t::ColrEnum(16)})});
  // The read refuses a file without a colour space: no frame.
  cases.push_back({"no colr", Jp2File({8, 8, 8}, {})});
  for (const Case& c : cases) ExpectAgreement(c);
}

// JPX files of one codestream per layer: without layer headers, and with layer headers
// holding a colour space, a channel definition or an opacity box.
TEST(DescribeAgree, JpxSingleCodestreamLayers) {
  std::vector<Case> cases;
  for (const auto& depths : kDepths) {
    std::vector<Bytes> size = SizeBoxes(depths);
    const Bytes& cs = CodestreamOf(depths);
    std::vector<Bytes> withColr = size;
    withColr.push_back(jp2t::ColrEnum(depths.size() >= 3 ? 16 : 17));
    cases.push_back({"no jplh, " + Name(depths),
                     jpxr::Jpx({jp2t::Jp2h(withColr), qzt::Box("jp2c", cs), qzt::Box("jp2c", cs)})});
    cases.push_back({"no jplh, no colr, " + Name(depths),
                     jpxr::Jpx({jp2t::Jp2h(size), jpxr::Super("jpch", {size[0]}), qzt::Box("jp2c", cs)})});
    for (uint32_t space : {17u, 16u})
      cases.push_back({"jplh colour space " + std::to_string(space) + ", " + Name(depths),
                       jpxr::Jpx({jp2t::Jp2h(size), jpxr::Super("jplh", {jpxr::Cgrp(space)}),
                                  qzt::Box("jp2c", cs)})});
    for (const auto& [what, cdef] : ChannelDefinitions(depths.size()))
      if (!cdef.empty())
        cases.push_back({"jplh " + what + ", " + Name(depths),
                         jpxr::Jpx({jp2t::Jp2h(withColr),
                                    jpxr::Super("jplh", {jpxr::Cgrp(depths.size() >= 3 ? 16 : 17),
                                                         jp2t::Cdef(cdef)}),
                                    qzt::Box("jp2c", cs)})});
    for (uint8_t otyp : {0, 1})
      cases.push_back({"opct " + std::to_string(otyp) + ", " + Name(depths),
                       jpxr::Jpx({jp2t::Jp2h(withColr),
                                  jpxr::Super("jplh", {jpxr::Cgrp(depths.size() >= 3 ? 16 : 17),
                                                       jpxr::Opct(otyp)}),
                                  qzt::Box("jp2c", cs)})});
    // A chroma key of the pattern's first pixel.
    Bytes keys;
    const jpxr::Planes p = jpxr::Pattern(6, 5, depths, 0);
    for (size_t c = 0; c < depths.size(); ++c)
      for (int b = (depths[c] + 7) / 8 - 1; b >= 0; --b) keys.push_back(uint8_t(p.at(int(c), 0, 0) >> (8 * b)));
    cases.push_back({"chroma key, " + Name(depths),
                     jpxr::Jpx({jp2t::Jp2h(withColr),
                                jpxr::Super("jplh", {jpxr::Cgrp(depths.size() >= 3 ? 16 : 17),
                                                     jpxr::Opct(2, uint8_t(depths.size()), keys)}),
                                qzt::Box("jp2c", cs)})});
  }
  // A palette codestream as a layer of its own.
  const std::vector<Bytes> palette = {Palette(false), jpxr::Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}})};
  std::vector<Bytes> jpch = SizeBoxes({4});
  jpch.insert(jpch.end(), palette.begin(), palette.end());
  cases.push_back({"a palette in the jpch",
                   jpxr::Jpx({jp2t::Jp2h({SizeBoxes({8})[0], jp2t::ColrEnum(16)}), jpxr::Super("jpch", jpch),
                              jpxr::Super("jplh", {jpxr::Cgrp(16)}), qzt::Box("jp2c", CodestreamOf({4}))})});
  for (const Case& c : cases) ExpectAgreement(c);
}

// Layers composed through a registration from several codestreams, among them the shapes
// whose description once differed from the read.
TEST(DescribeAgree, JpxComposedLayers) {
  const Bytes grey = CodestreamOf({8}), grey16 = CodestreamOf({16}), rgb = CodestreamOf({8, 8, 8});
  auto jpch = [](const std::vector<int>& depths) { return jpxr::Super("jpch", SizeBoxes(depths)); };
  auto jplh = [](std::vector<Bytes> children) { return jpxr::Super("jplh", children); };
  const Bytes jp2hGrey = jp2t::Jp2h({SizeBoxes({8})[0], jp2t::ColrEnum(17)});
  const Bytes jp2hRgb = jp2t::Jp2h({SizeBoxes({8, 8, 8})[0], jp2t::ColrEnum(16)});
  std::vector<Case> cases = {
      {"grey and the opacity of colour 1",
       jpxr::Jpx({jp2hGrey, jplh({jpxr::Cgrp(17), jp2t::Cdef({{0, 0, 1}, {1, 1, 1}}), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}, {1, 1, 1, 0, 0}})}),
                  qzt::Box("jp2c", grey), qzt::Box("jp2c", grey)}),
       {{6, 5, 8}}},
      {"three 8-bit colours and a 16-bit fourth channel",
       jpxr::Jpx({jp2hRgb, jpch({8, 8, 8}), jpch({16}),
                  jplh({jpxr::Cgrp(16), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}, {1, 1, 1, 0, 0}})}),
                  qzt::Box("jp2c", rgb), qzt::Box("jp2c", grey16)}),
       {{6, 5, 32}}},
      {"three grey codestreams as colours",
       jpxr::Jpx({jp2hGrey, jplh({jpxr::Cgrp(16), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {2, 1, 1, 0, 0}})}),
                  qzt::Box("jp2c", grey), qzt::Box("jp2c", grey), qzt::Box("jp2c", grey)})},
      {"a grid twice the codestream, offset",
       jpxr::Jpx({jp2hGrey, jplh({jpxr::Cgrp(17), jpxr::Creg(12, 10, {{0, 2, 2, 1, 1}})}), qzt::Box("jp2c", grey)})},
      {"a grid wider than the codestreams reach",
       jpxr::Jpx({jp2hGrey, jplh({jpxr::Cgrp(17), jpxr::Creg(30, 5, {{0, 1, 1, 0, 0}})}), qzt::Box("jp2c", grey)})},
      {"a layer naming a codestream the file lacks",
       jpxr::Jpx({jp2hGrey, jplh({jpxr::Cgrp(17), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}})}),
                  jplh({jpxr::Cgrp(17), jpxr::Creg(6, 5, {{3, 1, 1, 0, 0}})}), qzt::Box("jp2c", grey)})},
      {"a chroma key on a composed layer",
       jpxr::Jpx({jp2hRgb, jplh({jpxr::Cgrp(16), jpxr::Opct(2, 3, Bytes{1, 2, 3}), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}})}),
                  qzt::Box("jp2c", rgb)})},
      {"an opacity box over four channels",
       jpxr::Jpx({jp2hRgb, jpch({8, 8, 8}), jpch({8}),
                  jplh({jpxr::Cgrp(16), jpxr::Opct(0), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}, {1, 1, 1, 0, 0}})}),
                  qzt::Box("jp2c", rgb), qzt::Box("jp2c", grey)})},
  };
  std::vector<Bytes> palette = SizeBoxes({4});
  palette.push_back(Palette(false));
  palette.push_back(jpxr::Cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}));
  cases.push_back({"a palette codestream composed",
                   jpxr::Jpx({jp2hRgb, jpxr::Super("jpch", palette),
                              jplh({jpxr::Cgrp(16), jpxr::Creg(6, 5, {{0, 1, 1, 0, 0}})}),
                              qzt::Box("jp2c", CodestreamOf({4}))})});
  for (const Case& c : cases) {
    ExpectAgreement(c);
    if (c.want.empty()) continue;
    SCOPED_TRACE(c.name);
    jp2t::Handle h;
    jp2t::Info info(h);
    ASSERT_EQ(Qz_Jp2GetFileInfoMemory(h, c.file.data(), c.file.size(), &info.i), 1);
    ASSERT_EQ(info->uFrameCount, c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(info->pFrames[i].uBitsPerPixel, c.want[i].bpp);
  }
}

// Every file of the test data: what a read builds of it is what its description says.
// Damaged codestreams may fail to decode: only what is built is compared.
class DescribeAgreeFile : public ::testing::TestWithParam<std::string> {};

std::vector<std::string> TestDataFiles() {
  std::vector<std::string> files;
  for (const char* folder : {"valid", "conformance", "malformed"}) {
    DIR* dir = opendir(qzt::Corpus(folder).c_str());
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(std::string(folder) + "/" + e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
  }
  return files;
}

TEST_P(DescribeAgreeFile, ReadsBuildWhatIsDescribed) {
  const std::string path = qzt::Corpus(GetParam());
  const Bytes file = qzt::ReadFile(path);
  qzagree::cAgreement a(file.data(), file.size(), path.c_str(), false);
  EXPECT_EQ(a.Check(), "");
}

TEST(DescribeAgree, TestDataIsThere) { EXPECT_GT(TestDataFiles().size(), 50u); }

INSTANTIATE_TEST_SUITE_P(TestData, DescribeAgreeFile, ::testing::ValuesIn(TestDataFiles()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string name;
                           for (char c : p.param) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name + "_" + std::to_string(p.index);
                         });
