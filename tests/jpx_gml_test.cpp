// GML documents in association boxes: reading every document of a file, appending
// documents to a JPX file, and releasing what a read handed out.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "jpxread_support.h"
#include "robust_ops.h"

namespace {

using jp2t::Handle;
using qzt::B;
using qzt::Bytes;
using Doc = std::pair<std::string, std::string>;  // label, document

Bytes Label(const std::string& s) { return qzt::Box("lbl ", B().str(s)); }
Bytes Xml(const std::string& s) { return qzt::Box("xml ", B().str(s)); }
Bytes Asoc(std::vector<Bytes> children) { return jpxr::Super("asoc", std::move(children)); }
// The label comes first and each document follows as an association of its own, label before XML.
// With no documents the bare label remains.
Bytes GmlBox(const std::vector<Doc>& docs, const std::string& label = "gml.data") {
  std::vector<Bytes> children{Label(label)};
  for (const Doc& d : docs) children.push_back(Asoc({Label(d.first), Xml(d.second)}));
  return Asoc(children);
}
Bytes JpxWith(std::vector<Bytes> boxes) { return jpxr::Jpx(std::move(boxes)); }

// A GML record released when it goes.
struct Gml {
  QZ_JP2_GMLDATA g{sizeof(QZ_JP2_GMLDATA), nullptr, 0};
  HJP2FILEFORMAT h;
  explicit Gml(HJP2FILEFORMAT handle) : h(handle) {}
  // The record is freed on every path, also after a read that failed, so the free must succeed on
  // a record without entries. The handle is only borrowed and must outlive the record.
  ~Gml() { EXPECT_EQ(1, Qz_Jp2FreeGMLData(h, &g)); }
  // Lengths come from the entries and not from a terminating zero, so empty documents and ones
  // holding zero bytes compare correctly.
  std::vector<Doc> docs() const {
    std::vector<Doc> out;
    for (uint32_t i = 0; i < g.uEntryCount; ++i)
      out.emplace_back(std::string(reinterpret_cast<char*>(g.pEntries[i].pLabel), g.pEntries[i].uLabelSize),
                       std::string(reinterpret_cast<char*>(g.pEntries[i].pXml), g.pEntries[i].uXmlSize));
    return out;
  }
};

// Reads the documents of the bytes through the file form and the memory form, which must
// agree; the status of both.
int ReadBoth(HJP2FILEFORMAT h, const Bytes& file, std::vector<Doc>* docs) {
  qzt::TempFile tf(".jpx");
  tf.Write(file);
  Gml fromFile(h), fromMemory(h);
  int st = Qz_Jp2ReadGMLData(h, tf.path().c_str(), &fromFile.g);
  int stMemory = Qz_Jp2ReadGMLDataMemory(h, file.data(), file.size(), &fromMemory.g);
  EXPECT_EQ(st, stMemory);
  EXPECT_EQ(fromFile.docs(), fromMemory.docs());
  *docs = fromFile.docs();
  return st;
}

struct ReadCase {
  const char* name;
  Bytes file;
  int status;
  std::vector<Doc> docs;
};

TEST(JpxGml, ReadsTheDocumentsOfEveryGmlAssociationInFileOrder) {
  const Doc a{"gml.root-instance", "<gml:FeatureCollection/>"}, b{"second", "<x>2</x>"},
      c{"third", "<y/>"};
  // A label with a final zero is the same label; any other ninth byte makes another one.
  Bytes zeroLabel = Asoc({qzt::Box("lbl ", B().str("gml.data").u8(0)), Asoc({Label(a.first), Xml(a.second)})});
  Bytes otherLabel = Asoc({qzt::Box("lbl ", B().str("gml.data").u8('X')), Asoc({Label(a.first), Xml(a.second)})});
  // Damage inside a GML box: the record stays empty.
  Bytes longChild = Asoc({Label("gml.data"), Asoc({Label(a.first), B().u32(200).fourcc("xml ").str("<a/>")})});
  // Expected documents are given for failures too, where they must be empty. The child in
  // longChild claims 200 bytes but has 12, 8 of header and 4 of XML. Cutting 5 bytes off the file
  // leaves 3 of the 8 bytes of "<x>2</x>". XML ahead of its label ends the reading of that box
  // without an error, so document c after it is not reported.
  const std::vector<ReadCase> cases = {
      {"two documents in one box", JpxWith({GmlBox({a, b})}), 1, {a, b}},
      {"two boxes, the first one's first", JpxWith({GmlBox({a}), jp2t::Xml("<z/>"), GmlBox({b, c})}), 1, {a, b, c}},
      {"label with a final zero", JpxWith({zeroLabel}), 1, {a}},
      {"label with another ninth byte", JpxWith({otherLabel}), 1, {}},
      {"association whose first child is XML", JpxWith({Asoc({Xml("<q/>"), Label("gml.data")})}), 1, {}},
      {"XML before the label ends the box", JpxWith({Asoc({Label("gml.data"), Asoc({Label(a.first), Xml(a.second)}),
                                                           Asoc({Xml(b.second), Label(b.first)}),
                                                           Asoc({Label(c.first), Xml(c.second)})})}),
       1, {a}},
      {"no GML at all", JpxWith({jp2t::Xml("<z/>")}), 1, {}},
      {"an empty association box", JpxWith({qzt::B().u32(8).fourcc("asoc"), GmlBox({a})}), 1, {a}},
      {"a child running past its box", JpxWith({longChild}), QZ_ERR_READ_FAILED, {}},
      {"a GML box cut by the end of the file",
       [&] { Bytes f = JpxWith({GmlBox({a, b})}); f.resize(f.size() - 5); return f; }(), QZ_ERR_READ_FAILED, {}},
      {"a JP2 file carries none for this operation", jp2t::Jp2({GmlBox({a})}), 1, {}},
  };
  // One handle serves all the cases, so a refused read must also leave it fit for the next one.
  Handle h;
  for (const ReadCase& rc : cases) {
    std::vector<Doc> docs;
    EXPECT_EQ(rc.status, ReadBoth(h, rc.file, &docs)) << rc.name;
    EXPECT_EQ(rc.docs, docs) << rc.name;
  }
}

TEST(JpxGml, RecordsAreCheckedAndFreeEmptiesThem) {
  Handle h;
  const Bytes file = JpxWith({GmlBox({{"n", "<d/>"}})});
  // The size has to match exactly: one byte too many is refused here, one too few in the test of
  // refused appends.
  QZ_JP2_GMLDATA wrong{sizeof(QZ_JP2_GMLDATA) + 1, nullptr, 0};
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2ReadGMLDataMemory(h, file.data(), file.size(), nullptr));
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, Qz_Jp2ReadGMLDataMemory(h, file.data(), file.size(), &wrong));
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2FreeGMLData(h, nullptr));
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, Qz_Jp2FreeGMLData(h, &wrong));
  // The pointer is null but the count says 7: the free must not follow the count, and resets it to
  // 0.
  QZ_JP2_GMLDATA none{sizeof(QZ_JP2_GMLDATA), nullptr, 7};
  EXPECT_EQ(1, Qz_Jp2FreeGMLData(h, &none));
  EXPECT_EQ(0u, none.uEntryCount);
  EXPECT_EQ(QZ_ERR_BAD_HANDLE, Qz_Jp2ReadGMLDataMemory(nullptr, file.data(), file.size(), &none));
}

// ---- appending ----

// A small JPX file of our writer, its codestream box made open-ended (LBox 0) when asked;
// *codestreamAt is where that box starts.
Bytes SavedJpx(HJP2FILEFORMAT h, bool openEnded, size_t* codestreamAt = nullptr) {
  jp2t::Bmp img;
  jp2t::MakeImage(img, 24, 16, 24);
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(1, Qz_Jp2SaveMemory(h, &block, &size, &img.b, JP2_FORMAT_JPX, 0, 0, nullptr, nullptr, nullptr));
  Bytes out(block, block + size);
  QzK_CallerFree(block, __LINE__, __FILE__);
  // The codestream box is the last one the writer puts after the headers: find it.
  size_t at = 0, last = 0;
  bool found = false;
  while (at + 8 <= out.size()) {
    const uint32_t lbox = uint32_t(out[at]) << 24 | uint32_t(out[at + 1]) << 16 | uint32_t(out[at + 2]) << 8 | out[at + 3];
    if (std::string(out.begin() + long(at) + 4, out.begin() + long(at) + 8) == "jp2c") {
      last = at;
      found = true;
    }
    // A length below 8 cannot be stepped over: 0 means up to the end of the file, and 1 a 64-bit
    // length stored after the type. Without the break a 0 would loop forever.
    if (lbox < 8) break;
    at += lbox;
  }
  EXPECT_TRUE(found);
  if (openEnded && found) {
    // Only the last box can be open-ended, because a length of 0 makes it take in everything up to
    // the end of the file.
    EXPECT_EQ(out.size(), at) << "the codestream is expected last";
    out[last] = out[last + 1] = out[last + 2] = out[last + 3] = 0;
  }
  if (codestreamAt) *codestreamAt = last;
  return out;
}

// The digest of the image the file reads to.
uint64_t ImageDigest(HJP2FILEFORMAT h, const Bytes& file) {
  jpxr::Composite c(h);
  EXPECT_EQ(1, jpxr::ReadComposite(h, file, &c.c));
  qzt::Digest d;
  for (uint32_t i = 0; i < c.c.uLayerCount; ++i) qzt::DigestBitmap(d, c[i].Image);
  return d.value();
}

Bytes AppendFile(HJP2FILEFORMAT h, const Bytes& file, const std::vector<Doc>& docs, int want = 1) {
  // The entries point into the strings of docs and copy nothing, so docs must stay unchanged until
  // both appends are done.
  std::vector<QZ_JP2_GMLENTRY> entries;
  for (const Doc& d : docs)
    entries.push_back({(unsigned char*)d.first.data(), uint32_t(d.first.size()),
                       (unsigned char*)d.second.data(), uint32_t(d.second.size())});
  QZ_JP2_GMLDATA rec{sizeof rec, entries.empty() ? nullptr : entries.data(), uint32_t(entries.size())};
  qzt::TempFile tf(".jpx");
  tf.Write(file);
  // Both forms start from the same input: this one changes the temporary file in place, while the
  // memory form returns a new block that the caller frees.
  EXPECT_EQ(want, Qz_Jp2AppendGMLData(h, tf.path().c_str(), &rec));
  unsigned char* block = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(want, Qz_Jp2AppendGMLDataMemory(h, file.data(), file.size(), &block, &size, &rec));
  Bytes fromMemory;
  if (block) {
    fromMemory.assign(block, block + size);
    QzK_CallerFree(block, __LINE__, __FILE__);
  }
  const Bytes fromFile = tf.Read();
  // A refused memory append may hand back no block, so the two results are compared only on
  // success.
  if (want == 1) {
    EXPECT_EQ(fromFile, fromMemory) << "the memory form writes what the file form writes";
  }
  return fromFile;
}

TEST(JpxGml, AppendedDocumentsReadBackAfterTheFilesOwnAndTheImageStays) {
  Handle h;
  // The 70000 bytes of b need more than a 16-bit length. The label and document of c are both
  // empty, and it must still come back as an entry of its own.
  const Doc a{"gml.root-instance", "<gml:FeatureCollection>\n</gml:FeatureCollection>"},
      b{"extra", std::string(70000, 'x')}, c{"", ""};
  for (bool openEnded : {false, true}) {
    size_t codestreamAt = 0;
    const Bytes source = SavedJpx(h, openEnded, &codestreamAt);
    const uint64_t image = ImageDigest(h, source);
    const Bytes once = AppendFile(h, source, {a});
    // The second append meets a file that already has a GML box, so the read has to join the
    // documents of two appends in order.
    const Bytes twice = AppendFile(h, once, {b, c});
    std::vector<Doc> docs;
    EXPECT_EQ(1, ReadBoth(h, twice, &docs)) << openEnded;
    EXPECT_EQ((std::vector<Doc>{a, b, c}), docs) << openEnded;
    // An open-ended codestream was closed first: it still reads, and the documents are
    // not part of it.
    EXPECT_EQ(image, ImageDigest(h, twice)) << openEnded;
    // What was there before is untouched but for the open-ended box, which now gives its
    // own length: the bytes up to the end of the source file.
    Bytes before = source;
    if (openEnded) {
      // The closed length runs from the start of the box to the end of the source and is stored
      // high byte first. A box at 200 in a file of 1000 bytes gets 800, stored as 00 00 03 20.
      const uint32_t closed = uint32_t(source.size() - codestreamAt);
      for (int i = 0; i < 4; ++i) before[codestreamAt + size_t(i)] = uint8_t(closed >> (24 - 8 * i));
    }
    ASSERT_GT(twice.size(), source.size());
    EXPECT_EQ(before, Bytes(twice.begin(), twice.begin() + long(source.size()))) << openEnded;
  }
}

TEST(JpxGml, AnAppendOfNoEntriesWritesTheLabelAlone) {
  Handle h;
  const Bytes source = SavedJpx(h, false);
  const Bytes out = AppendFile(h, source, {});
  // This comes to 24 bytes: 8 of association header, 8 of label header and the 8 characters of
  // "gml.data".
  const Bytes expected = qzt::Box("asoc", Label("gml.data"));
  ASSERT_EQ(source.size() + expected.size(), out.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + long(source.size())));
  EXPECT_TRUE(std::equal(source.begin(), source.end(), out.begin()));
}

TEST(JpxGml, RefusedAppendsLeaveTheFileAsItWas) {
  Handle h;
  // The open-ended form is used because an append has to rewrite its length field; a refusal that
  // came after that step would show as a changed file.
  const Bytes jpx = SavedJpx(h, true);
  const Bytes jp2 = jp2t::Jp2({jp2t::Jp2hFor(4, 4, 1, 8), jp2t::Xml("<a/>")});
  std::string label = "n";
  // The label is null although its length says 3, and the document beside it is valid, so the
  // label alone causes the refusal.
  QZ_JP2_GMLENTRY missing{nullptr, 3, (unsigned char*)label.data(), 1};
  struct Case {
    const char* name;
    const Bytes* file;
    QZ_JP2_GMLDATA rec;
    int status;
  } cases[] = {
      {"JP2 file", &jp2, {sizeof(QZ_JP2_GMLDATA), nullptr, 0}, QZ_ERR_WRONG_FORMAT},
      {"wrong record size", &jpx, {sizeof(QZ_JP2_GMLDATA) - 1, nullptr, 0}, QZ_ERR_STRUCT_SIZE},
      {"entries missing", &jpx, {sizeof(QZ_JP2_GMLDATA), nullptr, 2}, QZ_ERR_NULL_POINTER},
      {"a label missing", &jpx, {sizeof(QZ_JP2_GMLDATA), &missing, 1}, QZ_ERR_NULL_POINTER},
  };
  for (Case& c : cases) {
    qzt::TempFile tf(".jpx");
    tf.Write(*c.file);
    EXPECT_EQ(c.status, Qz_Jp2AppendGMLData(h, tf.path().c_str(), &c.rec)) << c.name;
    EXPECT_EQ(*c.file, tf.Read()) << c.name;
    unsigned char* block = nullptr;
    unsigned long size = 0;
    const int st = Qz_Jp2AppendGMLDataMemory(h, c.file->data(), c.file->size(), &block, &size, &c.rec);
    EXPECT_EQ(c.status, st) << c.name;
    // The memory form hands back the block as it stands: here, the input unchanged.
    if (block) {
      EXPECT_EQ(*c.file, Bytes(block, block + size)) << c.name;
      QzK_CallerFree(block, __LINE__, __FILE__);
    }
  }
  qzt::TempFile none(".jpx");
  QZ_JP2_GMLDATA rec{sizeof rec, nullptr, 0};
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2AppendGMLData(h, none.path().c_str(), nullptr));
  EXPECT_NE(1, Qz_Jp2AppendGMLData(h, (none.path() + ".missing").c_str(), &rec));
}

TEST(JpxGml, EveryFailedAllocationOfReadAndAppendAnswersAStatus) {
  Handle h;
  const Bytes source = SavedJpx(h, true);
  const Doc a{"gml.root-instance", "<a/>"}, b{"b", "<b/>"};
  const Bytes file = AppendFile(h, source, {a, b});
  std::vector<QZ_JP2_GMLENTRY> entries = {{(unsigned char*)b.first.data(), uint32_t(b.first.size()),
                                           (unsigned char*)b.second.data(), uint32_t(b.second.size())}};
  QZ_JP2_GMLDATA rec{sizeof rec, entries.data(), 1};
  qzt::TempFile tf(".jpx");
  // Pass n makes the nth allocation fail, and n grows until both calls get through, so each
  // allocation on the way has been the failing one once.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // The append of the pass before may have changed the file, so each pass starts from the same
    // two documents.
    tf.Write(file);
    QZK_STATS before{};
    // Counted before the handle exists and again after it is destroyed, so whatever either call
    // leaves behind shows as a difference.
    QzK_GetStats(&before);
    // A handle of its own, so that what the engine keeps goes with it.
    HJP2FILEFORMAT mine = Qz_Jp2Create();
    ASSERT_NE(nullptr, mine);
    // Set after the handle is made, so that its creation does not fail, and switched off before
    // the results are examined, since the checks allocate too. Nothing resets the count between
    // the read and the append.
    QzK_FailAllocationAfter(n);
    QZ_JP2_GMLDATA read{sizeof read, nullptr, 0};
    const int st = Qz_Jp2ReadGMLDataMemory(mine, file.data(), file.size(), &read);
    const int stAppend = Qz_Jp2AppendGMLData(mine, tf.path().c_str(), &rec);
    QzK_FailAllocationAfter(0);
    std::vector<Doc> docs;
    for (uint32_t i = 0; i < read.uEntryCount; ++i)
      if (read.pEntries[i].pLabel && read.pEntries[i].pXml)
        docs.emplace_back(std::string((char*)read.pEntries[i].pLabel, read.pEntries[i].uLabelSize),
                          std::string((char*)read.pEntries[i].pXml, read.pEntries[i].uXmlSize));
    EXPECT_EQ(1, Qz_Jp2FreeGMLData(mine, &read));
    Qz_Jp2Destroy(mine);
    QZK_STATS after{};
    QzK_GetStats(&after);
    EXPECT_TRUE(qzt::SameLiveCounts(before, after));
    EXPECT_TRUE(st == 1 || st == QZ_ERR_OUT_OF_MEMORY) << st;
    // With the next line this admits 1 for success and negative values for errors, and nothing
    // else.
    EXPECT_LE(stAppend, 1);
    EXPECT_NE(stAppend, 0);
    // A refused append leaves the documents the file had.
    std::vector<Doc> after_docs;
    EXPECT_EQ(1, ReadBoth(h, tf.Read(), &after_docs));
    if (stAppend == 1) {
      // The appended entry is b once more, hence b twice on success.
      EXPECT_EQ((std::vector<Doc>{a, b, b}), after_docs);
    } else {
      EXPECT_EQ((std::vector<Doc>{a, b}), after_docs);
    }
    if (st == 1) {
      EXPECT_EQ((std::vector<Doc>{a, b}), docs);
    }
    if (st == 1 && stAppend == 1) break;
    // The bound keeps the loop from running forever if some call never succeeds, and the return
    // below stops at the first n that fails a check, so one fault is not reported for every later
    // n.
    ASSERT_LT(n, 10000);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
