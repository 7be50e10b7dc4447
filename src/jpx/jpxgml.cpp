// jpxgml.cpp - cGMLInfo (read, built from the caller's record, written), and the reading of
// the GML documents of a JPX file.
#include "jpx/jpxgml.h"

#include <algorithm>
#include <cstring>

#include "jp2/filewalk.h"
#include "jpx/jpxformat.h"
#include "platform/memory.h"

namespace qz {

namespace {

struct sChild {
  uint32_t type = 0;
  uint32_t size = 0;  // payload bytes
};

// The next child header of the payload being read. A child of LBox 0 runs to the end of
// the enclosing data. 1; QZ_ERR_READ_FAILED when the header is cut or its payload is not
// all held.
int NextChild(cReaderEngine& reader, sChild* child) {
  uint32_t lbox = 0, payload = 0;
  uint64_t xlbox = 0;
  int status = reader.ReadBoxHeader(&lbox, &child->type, &xlbox, &payload);
  if (status != QZ_SUCCESS) return status;
  child->size = lbox == 0 ? reader.Remaining() : payload;
  return child->size <= reader.Remaining() ? QZ_SUCCESS : QZ_ERR_READ_FAILED;
}

// A new box of `Box`'s kind holding the child's payload, appended to `list` (QZ_SUCCESS), or the
// failure with nothing kept. The reader moves past the payload.
template <class Box>
int TakeChild(cReaderEngine& reader, const sChild& child, Box** out) {
  *out = QZ_NEW(Box);
  if (!*out) return QZ_ERR_OUT_OF_MEMORY;
  int status = (*out)->Build(reader.Here(), child.size);
  if (status == QZ_SUCCESS && !reader.Skip(child.size)) status = QZ_ERR_READ_FAILED;
  if (status != QZ_SUCCESS) {
    QZ_DELETE(*out);
    *out = nullptr;
  }
  return status;
}

}  // namespace

bool IsGmlLabel(const uint8_t* data, uint32_t n) {
  if (n != kGmlLabelSize && n != kGmlLabelSize + 1) return false;
  if (std::memcmp(data, kGmlLabel, kGmlLabelSize) != 0) return false;
  return n == kGmlLabelSize || data[kGmlLabelSize] == 0;
}

cGMLInfo::~cGMLInfo() { Reset(); }

void cGMLInfo::Reset() {
  names.Clear();
  documents.Clear();
  bPresent = 0;
}

int cGMLInfo::Read(cReaderEngine& reader, uint32_t payload) {
  const uint32_t start = reader.Position();
  int status = QZ_SUCCESS;
  {
    cPayloadReader in(reader, payload);
    sChild label;
    // Anything but a GML label first makes an association box of some other kind.
    if (NextChild(reader, &label) == QZ_SUCCESS && label.type == boxtype::kLabel &&
        IsGmlLabel(reader.Here(), label.size)) {
      reader.Skip(label.size);
      status = ReadEntries(reader, start, payload);
    }
  }
  reader.SetPosition(start + payload);
  bPresent = status == QZ_SUCCESS;
  return status;
}

// The inner associations: each is taken as exactly a label and an XML box, read from the
// headers that follow the inner asoc header. Something else ends the box's documents.
int cGMLInfo::ReadEntries(cReaderEngine& reader, uint32_t start, uint32_t payload) {
  while (reader.Position() - start < payload) {
    uint32_t lbox = 0, type = 0, inner = 0;
    uint64_t xlbox = 0;
    int status = reader.ReadBoxHeader(&lbox, &type, &xlbox, &inner);
    if (status != QZ_SUCCESS) return status;
    if (type != boxtype::kAssociation) return QZ_SUCCESS;

    sChild child;
    status = NextChild(reader, &child);
    if (status != QZ_SUCCESS) return status;
    if (child.type != boxtype::kLabel) return QZ_SUCCESS;
    cLabelBox* name = nullptr;
    status = TakeChild(reader, child, &name);
    if (status != QZ_SUCCESS) return status;

    status = NextChild(reader, &child);
    if (status != QZ_SUCCESS || child.type != boxtype::kXML) {
      QZ_DELETE(name);
      return status;
    }
    cXMLBox* document = nullptr;
    status = TakeChild(reader, child, &document);
    if (status == QZ_SUCCESS) status = names.Append(name);
    if (status != QZ_SUCCESS) {
      QZ_DELETE(name);
      if (document) QZ_DELETE(document);
      return status;
    }
    status = documents.Append(document);
    if (status != QZ_SUCCESS) {
      // The name stays without its document; the pair count ignores it.
      QZ_DELETE(document);
      return status;
    }
  }
  return reader.Position() - start == payload ? QZ_SUCCESS : QZ_ERR_READ_FAILED;
}

int cGMLInfo::Add(const void* label, uint32_t labelSize, const void* xml, uint32_t xmlSize) {
  if ((labelSize && !label) || (xmlSize && !xml)) return QZ_ERR_NULL_POINTER;
  cLabelBox* name = QZ_NEW(cLabelBox);
  cXMLBox* document = QZ_NEW(cXMLBox);
  int status = name && document ? QZ_SUCCESS : QZ_ERR_OUT_OF_MEMORY;
  if (status == QZ_SUCCESS) status = name->Build(label, labelSize);
  if (status == QZ_SUCCESS) status = document->Build(xml, xmlSize);
  if (status == QZ_SUCCESS) status = names.Append(name);
  if (status == QZ_SUCCESS) {
    name = nullptr;
    status = documents.Append(document);
    // A name left without its document is no entry: the pair count ignores it, and the
    // failure ends the operation.
    if (status == QZ_SUCCESS) document = nullptr;
  }
  if (name) QZ_DELETE(name);
  if (document) QZ_DELETE(document);
  return status;
}

int cGMLInfo::Write(cWriterEngine& writer) {
  return WriteBox(writer, boxtype::kAssociation, [this](cWriterEngine& outer) {
    cLabelBox label;
    int status = label.Build(kGmlLabel, kGmlLabelSize);
    if (status == QZ_SUCCESS) status = label.Write(outer);
    const uint32_t n = Count();
    for (uint32_t i = 0; status == QZ_SUCCESS && i < n; ++i) {
      status = WriteBox(outer, boxtype::kAssociation, [&](cWriterEngine& inner) {
        int s = names[i]->Write(inner);
        if (s == QZ_SUCCESS) s = documents[i]->Write(inner);
        return s;
      });
    }
    return status == QZ_SUCCESS ? outer.target->status : status;
  });
}

int cGMLInfo::Build(const QZ_JP2_GMLDATA& record) {
  Reset();
  if (record.uEntryCount && !record.pEntries) return QZ_ERR_NULL_POINTER;
  for (uint32_t i = 0; i < record.uEntryCount; ++i) {
    const QZ_JP2_GMLENTRY& e = record.pEntries[i];
    int status = Add(e.pLabel, e.uLabelSize, e.pXml, e.uXmlSize);
    if (status != QZ_SUCCESS) return status;
  }
  bPresent = 1;
  return QZ_SUCCESS;
}

// ---- reading a file's documents ----

namespace {

// Whether the association box begins with the GML label. Only such boxes are brought into
// memory: a large association of another kind costs a peek at its first child.
bool StartsWithGmlLabel(cReaderEngine& reader, const sTopBox& box) {
  uint8_t head[8 + kGmlLabelSize + 1] = {};
  const uint32_t want = box.payload < sizeof head ? uint32_t(box.payload) : uint32_t(sizeof head);
  const uint32_t got = ReadFileAt(*reader.file, box.dataOffset, head, want);
  const uint32_t lbox = LoadBe32(head);
  return got >= 8 + kGmlLabelSize && LoadBe32(head + 4) == boxtype::kLabel && lbox >= 8 &&
         IsGmlLabel(head + 8, std::min(lbox - 8, got - 8));
}

// The documents of every GML association box from the reader's position on, into `gml`.
int GatherGml(cReaderEngine& reader, cGMLInfo& gml) {
  cTopLevelWalk walk(reader);
  sTopBox box;
  int status = QZ_SUCCESS;
  while (status == QZ_SUCCESS && walk.Next(&box) == QZ_SUCCESS) {
    if (box.tbox == boxtype::kAssociation && box.payload > 0 && StartsWithGmlLabel(reader, box)) {
      uint32_t held = 0;
      status = walk.ReadPayload(box, &held);
      if (status == QZ_SUCCESS) status = gml.Read(reader, held);
    }
    if (status == QZ_SUCCESS) walk.Skip(box);
  }
  return status;
}

// A copy of n bytes in a new block; an empty block is still a block, so that a set pointer
// always means a document. Null when it cannot be had.
unsigned char* CopyOf(const uint8_t* data, uint32_t n) {
  auto* block = static_cast<unsigned char*>(QZ_ALLOC(n ? n : 1, 1));
  if (block && n) std::memcpy(block, data, n);
  return block;
}

// The entries of `gml` copied into the caller's record, which owns what it is given even
// when a later copy fails.
int HandOver(const cGMLInfo& gml, QZ_JP2_GMLDATA* record) {
  const uint32_t n = gml.Count();
  record->uEntryCount = 0;
  record->pEntries = nullptr;
  if (n == 0) return QZ_SUCCESS;
  auto* entries = static_cast<QZ_JP2_GMLENTRY*>(QZ_ALLOC(n, sizeof(QZ_JP2_GMLENTRY)));
  if (!entries) return QZ_ERR_OUT_OF_MEMORY;
  record->pEntries = entries;
  record->uEntryCount = n;
  for (uint32_t i = 0; i < n; ++i) {
    const cLabelBox& name = *gml.names[i];
    const cXMLBox& document = *gml.documents[i];
    entries[i].pLabel = CopyOf(name.Data(), name.Size());
    if (!entries[i].pLabel) return QZ_ERR_OUT_OF_MEMORY;
    entries[i].uLabelSize = name.Size();
    entries[i].pXml = CopyOf(document.Data(), document.Size());
    if (!entries[i].pXml) return QZ_ERR_OUT_OF_MEMORY;
    entries[i].uXmlSize = document.Size();
  }
  return QZ_SUCCESS;
}

}  // namespace

int cJpxFormat::ReadGmlJpx(cReaderEngine& reader, QZ_JP2_GMLDATA* record) {
  if (!record) return QZ_ERR_NULL_POINTER;
  if (record->uStructSize != sizeof(QZ_JP2_GMLDATA)) return QZ_ERR_STRUCT_SIZE;
  ResetJpx();
  cGMLInfo gml;
  const int status = GatherGml(reader, gml);
  return status == QZ_SUCCESS ? HandOver(gml, record) : status;
}

}  // namespace qz
