// jpxgml.h - GML documents of a JPX file: association boxes labelled "gml.data", each
// holding one association of a name (label box) and a document (XML box) per document.
#ifndef QZJP2_JPX_JPXGML_H
#define QZJP2_JPX_JPXGML_H

#include <cstdint>

#include "box/box.h"
#include "box/metadata.h"

namespace qz {

// The label that marks an association box as GML data (written without a final zero; a
// 9-byte form with one is read too).
constexpr char kGmlLabel[] = "gml.data";
constexpr uint32_t kGmlLabelSize = 8;

// True when the payload bytes at `data` (`n` of them) are a GML label.
bool IsGmlLabel(const uint8_t* data, uint32_t n);

// The GML documents gathered from a file or to be appended: entry i is names[i] with
// documents[i]. Reads accumulate in file order until Reset. Each read or append of GML
// data has one of its own.
class cGMLInfo : public cBox {
 public:
  cGMLInfo() = default;
  ~cGMLInfo() override;
  cGMLInfo(const cGMLInfo&) = delete;
  cGMLInfo& operator=(const cGMLInfo&) = delete;

  // One asoc payload held in the reader's buffer. An association box that is not GML
  // data adds nothing and answers QZ_SUCCESS; one whose children run past its payload answers
  // QZ_ERR_READ_FAILED, keeping the documents read before the damage. The reader ends at
  // the end of the payload.
  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  // The outer asoc with the GML label and one inner asoc per entry; the sink's status.
  int Write(cWriterEngine& writer) override;
  // A copy of one entry, appended. QZ_SUCCESS, QZ_ERR_NULL_POINTER or QZ_ERR_OUT_OF_MEMORY.
  int Add(const void* label, uint32_t labelSize, const void* xml, uint32_t xmlSize);
  // Copies of the caller's entries in place of what it held; present. QZ_SUCCESS,
  // QZ_ERR_NULL_POINTER or QZ_ERR_OUT_OF_MEMORY.
  int Build(const QZ_JP2_GMLDATA& record);

  uint32_t Count() const {
    return names.Count() < documents.Count() ? names.Count() : documents.Count();
  }

  cBoxSequence<cLabelBox> names;
  cBoxSequence<cXMLBox> documents;

 private:
  int ReadEntries(cReaderEngine& reader, uint32_t start, uint32_t payload);
};

}  // namespace qz

#endif
