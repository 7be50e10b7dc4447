// Qz_Jp2ReadGMLDataMemory on arbitrary files: a status, an empty record on failure, no
// document larger than the file, little memory; when the read succeeds, the documents
// appended to the same bytes read back after the file's own.
#include <string>
#include <utility>
#include <vector>

#include "api_support.h"
#include "qzjp2/qzkernel.h"

namespace {

using Docs = std::vector<std::pair<std::string, std::string>>;

Docs Take(const QZ_JP2_GMLDATA& g, size_t limit) {
  Docs docs;
  for (uint32_t i = 0; i < g.uEntryCount; ++i) {
    const QZ_JP2_GMLENTRY& e = g.pEntries[i];
    if (e.uLabelSize > limit || e.uXmlSize > limit) qzf::Fail("a document larger than the file");
    if (!e.pLabel || !e.pXml) qzf::Fail("an entry without its blocks", long(i));
    docs.emplace_back(std::string(reinterpret_cast<char*>(e.pLabel), e.uLabelSize),
                      std::string(reinterpret_cast<char*>(e.pXml), e.uXmlSize));
  }
  return docs;
}

// Reads the documents of the bytes: the status, the documents in *docs.
int Read(HJP2FILEFORMAT h, const uint8_t* data, size_t size, Docs* docs) {
  QZ_JP2_GMLDATA g{sizeof g, nullptr, 0};
  qzf::PeakBound peak(size);
  const int st = Qz_Jp2ReadGMLDataMemory(h, data, size, &g);
  peak.Check("Qz_Jp2ReadGMLDataMemory");
  if (st > 1 || st == 0) qzf::Fail("not a status", st);
  if (st != 1 && (g.pEntries || g.uEntryCount)) qzf::Fail("a failed read filled the record", st);
  *docs = Take(g, size);
  if (Qz_Jp2FreeGMLData(h, &g) != 1) qzf::Fail("Qz_Jp2FreeGMLData");
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qzf::LiveCountGuard guard("Qz_Jp2ReadGMLDataMemory");
  qzf::Handle h;
  Docs docs;
  if (Read(h.get(), data, size, &docs) != 1 || docs.size() > 64) return 0;

  std::vector<QZ_JP2_GMLENTRY> entries;
  for (auto& d : docs)
    entries.push_back({reinterpret_cast<unsigned char*>(&d.first[0]), uint32_t(d.first.size()),
                       reinterpret_cast<unsigned char*>(&d.second[0]), uint32_t(d.second.size())});
  QZ_JP2_GMLDATA add{sizeof add, entries.empty() ? nullptr : entries.data(), uint32_t(entries.size())};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int st = Qz_Jp2AppendGMLDataMemory(h.get(), data, size, &out, &outSize, &add);
  if (st == 1) {
    Docs again;
    if (Read(h.get(), out, outSize, &again) != 1) qzf::Fail("the appended file does not read");
    Docs expected = docs;
    expected.insert(expected.end(), docs.begin(), docs.end());
    if (again != expected) qzf::Fail("the appended documents do not read back after the old", long(again.size()));
  }
  if (out) QzK_CallerFree(out, __LINE__, __FILE__);
  return 0;
}
