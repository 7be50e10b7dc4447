/*
 * Empties the JPX box store through one routine, which the destructor and an append reusing the
 * engine both run.
 */
#include "jpx/jpxformat.h"

namespace qz {

cJpxBoxStore::cJpxBoxStore() = default;
cJpxBoxStore::~cJpxBoxStore() { ResetJpx(); }

cJpxFormat::cJpxFormat() = default;
cJpxFormat::~cJpxFormat() = default;

void cJpxBoxStore::ResetJpx() {
  // Set only appends runs in rising frame order, so leftovers would break At's binary search for
  // the next description.
  describedForms.Clear();
  rreq.Reset();
  jp2h.Reset();
  jp2i.Reset();
  drep.Reset();
  comp.Reset();
  dtbl.Reset();
  xml.Clear();
  uuid.Clear();
  uinf.Clear();
  mp7b.Clear();
  mdat.Clear();
  freeBoxes.Clear();
  bfil.Clear();
  roid.Clear();
  jpch.Clear();
  jplh.Clear();
  chck.Clear();
  asoc.Clear();
}

}  // namespace qz
