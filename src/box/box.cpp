#include "box/box.h"

namespace qz {

cBox::~cBox() = default;

int cBox::Prepare() { return 1; }

int cBox::Write(cWriterEngine&) { return 1; }

int WalkSuperbox(cBox& parent, cReaderEngine& reader, uint32_t payload, const cChildRule* rules,
                 size_t ruleCount) {
  const uint32_t start = reader.Position();
  while (reader.Position() - start < payload) {
    uint32_t lbox, tbox, childPayload;
    uint64_t xlbox;
    if (reader.ReadBoxHeader(&lbox, &tbox, &xlbox, &childPayload) != 1) break;
    int status = kSkipChild;
    for (size_t i = 0; i < ruleCount; ++i) {
      if (rules[i].type == tbox) {
        status = rules[i].read(parent, reader, childPayload);
        break;
      }
    }
    if (status == kSkipChild) {
      // A skipped child of length 0 runs to the end of the data held; one that
      // claims more than is held cannot fit its superbox.
      if (childPayload == 0)
        reader.SetPosition(reader.Position() + reader.Remaining());
      else if (!reader.Skip(childPayload))
        return -7;
    } else if (status != 1) {
      return status;
    }
  }
  return reader.Position() - start == payload ? 1 : -7;
}

}  // namespace qz
