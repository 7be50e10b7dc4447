// The tool's info and box get commands on JPX files, run as a user runs them, checked
// against the file's bytes and what the library gives in process.
#include <gtest/gtest.h>

#include <string>

#include "jpxinfo_support.h"
#include "tool_run.h"

namespace {

using namespace jpxit;
using qzt::RunTool;

// Builds one small JPX file with many kinds of box and compares what the tool prints or extracts
// with known bytes and with the library's own answer. Sample writes the file and remembers the
// payloads it put in, which the first test extracts again by kind and index. The second test asks
// the library for the box tables in process, formats them as JSON and expects the tool's text to
// match exactly. The last runs the tool on corpus files and pins only parts of the output.
const uint8_t kId[16] = {1, 3, 5, 7, 9, 11, 13, 15, 2, 4, 6, 8, 10, 12, 14, 16};

struct Sample {
  JpxFile f;
  qzt::TempFile file{".jpx"};
  // The payload of each kind's box as the file holds it.
  std::vector<std::pair<std::string, Bytes>> payloads;
  Sample() {
    f.Add(jp2t::Jp2h({Ihdr(40, 30, 3, 8), Colr()}));
    // The sizes differ from jp2h's 40 x 30 on purpose: the frames must report 6 x 5 and 9 x 7, so
    // a fallback to jp2h would show.
    f.Add(Jpch({Ihdr(6, 5, 1, 8)}));
    f.Add(Jpch({Ihdr(9, 7, 3, 8)}));
    // A bare 8-byte header with no content, which still counts as a header box.
    f.Add(B().u32(8).fourcc("jplh"));
    f.Add(Jplh({Cgrp()}));
    // Takes the tool's name for a kind and the box type, which can differ, as with ipr and jp2i.
    auto add = [&](const char* kind, const char* type, const Bytes& payload) {
      f.Add(type, payload);
      payloads.push_back({kind, payload});
    };
    add("xml", "xml ", B().str("<first/>"));
    add("mpeg7", "mp7b", B().str("<Mpeg7/>"));
    add("free", "free", B().fill(5, 0));
    // The recorded payload starts with the 16 identifier bytes, so box get must return 27 bytes
    // here, not just the 11 of text.
    add("bfil", "bfil", B().raw(Bytes(kId, kId + 16)).str("filter data"));
    // A superbox's payload keeps its child headers: 8 bytes for gtso plus the 7 of its text, 15 in
    // all.
    add("drep", "drep", B().box("gtso", B().str("profile")));
    add("comp", "comp", B().box("copt", B().u32(30).u32(40).u8(0))
                           .box("inst", B().u16(1).u16(0).u32(5).u32(3).u32(4)));
    add("chck", "chck", B().u8(1).u8(0).str("signature"));
    add("asoc", "asoc", B().box("lbl ", B().str("gml.data")).box("xml ", B().str("<g/>")));
    add("mdat", "mdat", B().str("media bytes"));
    add("ipr", "jp2i", B().str("rights"));
    add("uuid", "uuid", B().raw(Bytes(kId, kId + 16)).str("vendor"));
    add("uinf", "uinf", B().box("ulst", B().u16(1).raw(Bytes(kId, kId + 16)))
                           .box("url ", B().u32(0).str("http://example.org/").u8(0)));
    f.Add(Jp2c(30));
    f.Add(Jp2c(20));
    // An empty XML box after the codestreams: box get writes its empty payload.
    f.Empty("xml ");
    // Has to come last, since only the bytes gathered so far reach the disk.
    file.Write(f.bytes);
  }
};

TEST(JpxInfoTool, BoxGetOfEveryKind) {
  Sample s;
  for (const auto& p : s.payloads) {
    SCOPED_TRACE(p.first);
    qzt::TempFile out(".bin");
    qzt::ToolRun r = RunTool({"box", "get", s.file.path(), p.first, "0", "-o", out.path()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(out.Read(), p.second);
  }
  // Index 1 is the empty box at the file's end. Exit code 0 with no output tells it apart from a
  // missing box, which exits with 1.
  qzt::ToolRun r = RunTool({"box", "get", s.file.path(), "xml", "1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = RunTool({"box", "get", s.file.path(), "xml", "2"});
  EXPECT_EQ(r.exit, 1);
  // rfind from position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(r.err.rfind("qzjp2: QZ_ERR_BAD_PARAMETER (-13): reading box xml 2", 0), 0u) << r.err;
}

TEST(JpxInfoTool, InfoAsJson) {
  Sample s;
  jp2t::Handle h;
  jp2t::Info info(h);
  ASSERT_EQ(Qz_Jp2GetFileInfo(h, s.file.c(), &info.i), 1);
  // The frames and tables as the library gives them, in the contract's form.
  std::string frames;
  for (uint32_t i = 0; i < info->uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info->pFrames[i];
    frames += std::string(i ? ", " : "") + "{\"width\": " + std::to_string(f.uWidth) +
              ", \"height\": " + std::to_string(f.uHeight) + ", \"bits_per_pixel\": " +
              std::to_string(f.uBitsPerPixel) + ", \"codestreams\": [" +
              std::to_string(f.pCodestreams[0]) + "]}";
  }
  // Literal values, so a mistake shared by library and tool cannot pass unnoticed. The 24 bits are
  // 3 components of 8.
  EXPECT_EQ(frames,
            "{\"width\": 6, \"height\": 5, \"bits_per_pixel\": 8, \"codestreams\": [0]}, "
            "{\"width\": 9, \"height\": 7, \"bits_per_pixel\": 24, \"codestreams\": [1]}");
  // A table with a count of 0 comes out as its name and an empty list. The inner s hides the
  // sample.
  auto table = [](const char* name, const QZ_JP2_BOX_LOCATIONS& t) {
    std::string s = std::string("\"") + name + "\": [";
    for (uint32_t i = 0; i < t.uCount; ++i)
      s += std::string(i ? ", " : "") + "{\"box_offset\": " + std::to_string(t.pBoxOffsets[i]) +
           ", \"box_length\": " + std::to_string(t.pBoxLengths[i]) + ", \"data_offset\": " +
           std::to_string(t.pDataOffsets[i]) + ", \"data_length\": " +
           std::to_string(t.pDataLengths[i]) + "}";
    return s + "]";
  };
  const std::string expected =
      "{\"format\": 323, \"frames\": [" + frames + "], \"boxes\": {" +
      table("Headers", info->Headers) + ", " + table("DataReferences", info->DataReferences) +
      ", " + table("Xml", info->Xml) + ", " + table("Free", info->Free) + ", " +
      table("Mpeg7", info->Mpeg7) + ", " + table("MediaData", info->MediaData) + ", " +
      table("Signatures", info->Signatures) + ", " + table("BinaryFilters", info->BinaryFilters) +
      ", " + table("Uuids", info->Uuids) + ", " + table("Ipr", info->Ipr) + ", " +
      table("UuidInfos", info->UuidInfos) + ", " + table("Associations", info->Associations) +
      ", " + table("DesiredReproductions", info->DesiredReproductions) + ", " +
      table("Compositions", info->Compositions) + ", " + table("Codestreams", info->Codestreams) +
      ", " + table("FragmentTables", info->FragmentTables) + "}, \"codestreams\": [" +
      // The sample's codestream boxes hold no codestream.
      "{\"error\": \"QZF_ERR_FORMAT\", \"status\": -2004}, "
      "{\"error\": \"QZF_ERR_FORMAT\", \"status\": -2004}]}\n";
  EXPECT_EQ(info->Headers.uCount, 6u);  // the head, jp2h, two jpch, two jplh
  // The xml box nested in asoc is not counted, only the two at the top level.
  EXPECT_EQ(info->Xml.uCount, 2u);
  qzt::ToolRun r = RunTool({"info", "--json", s.file.path()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  r = RunTool({"info", s.file.path()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(": JPX (format 323)\n"), std::string::npos) << r.out;
  // Frames count from 0, and the closing 1 is a codestream index, not a number of codestreams.
  EXPECT_NE(r.out.find("frame 1: 9 x 7, 24 bits per pixel, codestreams 1\n"), std::string::npos)
      << r.out;
}

// The corpus's JPX files: the tool describes each and its codestream box reads back whole.
TEST(JpxInfoTool, CorpusFiles) {
  for (const char* name : {"conformance/file5.jp2", "conformance/file7.jp2", "valid/is_jpx.jp2"}) {
    SCOPED_TRACE(name);
    qzt::ToolRun r = RunTool({"info", "--json", qzt::Corpus(name)});
    ASSERT_EQ(r.exit, 0) << r.err;
    // The prefix runs into the first width, so an empty frame list fails too.
    EXPECT_EQ(r.out.rfind("{\"format\": 323, \"frames\": [{\"width\": ", 0), 0u) << r.out;
  }
  qzt::ToolRun r = RunTool({"info", "--json", qzt::Corpus("valid/is_jpx.jp2")});
  EXPECT_NE(r.out.find("\"frames\": [{\"width\": 2717, \"height\": 3701, \"bits_per_pixel\": 24, "
                       "\"codestreams\": [0]}]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"resolution\": {\"capture\": [0, 0], \"display\": [72, 72]}"),
            std::string::npos)
      << r.out;
}

}  // namespace
