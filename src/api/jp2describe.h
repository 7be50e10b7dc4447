// jp2describe.h - what a handle keeps of the last file it described codestreams of: where
// the codestreams lie, so that describing each codestream of a file walks its boxes once.
#ifndef QZJP2_API_JP2DESCRIBE_H
#define QZJP2_API_JP2DESCRIBE_H

#include "qzjp2/qzjp2.h"
#include "stream/tileindex.h"

namespace qz {

class cDescribedFile {
 public:
  cDescribedFile();
  virtual ~cDescribedFile();
  cDescribedFile(const cDescribedFile&) = delete;
  cDescribedFile& operator=(const cDescribedFile&) = delete;

  // The format and the Codestreams and DataReferences tables of the file `id`, or null
  // when another file (or this one before it changed on disk) was kept.
  const QZ_JP2_FILEINFO* Find(const sFileIdentity& id) const;
  // Takes those tables over from `info` for `id`, in place of what was kept.
  void Keep(const sFileIdentity& id, QZ_JP2_FILEINFO& info);
  void Clear();

 private:
  bool kept_ = false;
  sFileIdentity id_;
  QZ_JP2_FILEINFO info_{};
};

}  // namespace qz

#endif
