#include "box/box.h"

namespace qz {

cBox::~cBox() = default;

int cBox::Prepare() { return 1; }

int cBox::Write(cWriterEngine&) { return 1; }

int WalkSuperbox(cBox& parent, cReaderEngine& reader, uint32_t payload, const cChildRule* rules,
                 size_t ruleCount) {
  const uint32_t start = reader.Position();
  const uint64_t end = uint64_t(start) + payload;
  while (reader.Position() - start < payload) {
    uint32_t lbox, tbox, childPayload;
    uint64_t xlbox;
    if (end - reader.Position() < 8) return -7;  // a header would reach past the superbox
    // Bytes too few for a header are a damaged superbox, not its end.
    if (reader.ReadBoxHeader(&lbox, &tbox, &xlbox, &childPayload) != 1) return -7;
    // A child that passes the end of its superbox is not read at all.
    if (reader.Position() + uint64_t(childPayload) > end) return -7;
    int status = kSkipChild;
    for (size_t i = 0; i < ruleCount; ++i) {
      if (rules[i].type == tbox) {
        status = rules[i].read(parent, reader, childPayload);
        break;
      }
    }
    if (status == kSkipChild) {
      // A skipped child of length 0 runs to the end of its superbox's data; an empty
      // box (LBox 8) has nothing to skip.
      const bool empty = lbox == 8 || (lbox == 1 && xlbox == 16);
      if (childPayload == 0 && !empty)
        reader.SetPosition(end < UINT32_MAX ? uint32_t(end) : UINT32_MAX);
      else if (!reader.Skip(childPayload))
        return -7;
    } else if (status != 1) {
      return status;
    }
  }
  return reader.Position() - start == payload ? 1 : -7;
}

}  // namespace qz
