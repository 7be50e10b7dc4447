#include "box/box.h"

namespace qz {

cBox::~cBox() = default;

int cBox::Prepare() { return QZ_SUCCESS; }

int cBox::Write(cWriterEngine&) { return QZ_SUCCESS; }

int WalkSuperbox(cBox& parent, cPayloadReader& in, const cChildRule* rules, size_t ruleCount) {
  cReaderEngine& reader = in.Engine();
  while (in.Ok() && in.Unread() > 0) {
    uint32_t lbox, tbox, childPayload;
    uint64_t xlbox;
    // Bytes too few for a header are a damaged superbox, not its end.
    if (in.Unread() < 8 || reader.ReadBoxHeader(&lbox, &tbox, &xlbox, &childPayload) != QZ_SUCCESS)
      return in.Fail(QZ_ERR_READ_FAILED);
    // A child that passes the end of its superbox is not read at all.
    if (childPayload > in.Unread()) return in.Fail(QZ_ERR_READ_FAILED);
    cChildResult result = kSkipChild;
    for (size_t i = 0; i < ruleCount; ++i) {
      if (rules[i].uType == tbox) {
        result = rules[i].pfnRead(parent, reader, childPayload);
        break;
      }
    }
    if (result.Skipped()) {
      // A skipped child of length 0 runs to the end of its superbox's data; an empty
      // box (LBox 8) has nothing to skip.
      const bool empty = lbox == 8 || (lbox == 1 && xlbox == 16);
      if (childPayload == 0 && !empty)
        reader.SetPosition(UINT32_MAX);  // the end of the narrowed buffer
      else if (!in.Skip(childPayload))
        return in.Finish();
    } else if (result.Status() != QZ_SUCCESS) {
      return in.Fail(result.Status());
    }
  }
  return in.Finish();
}

}  // namespace qz
