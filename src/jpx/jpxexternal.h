// jpxexternal.h - codestreams and header boxes whose bytes lie elsewhere: fragment tables
// and cross-references, assembled from this file, other files or URLs, then decoded or
// read into the header that names them.
#ifndef QZJP2_JPX_JPXEXTERNAL_H
#define QZJP2_JPX_JPXEXTERNAL_H

#include <cstdint>

#include "box/jpxboxes.h"
#include "stream/decoderequest.h"

namespace qz {

// The bytes of every fragment of `list`, in list order, in one block of the kernel's
// allocator that the caller frees (QZ_FREE) on every path. DR 0 is the reader's file;
// DR i the i-th location of `dataReference`, where a relative file name resolves against
// the directory of the file being read (the current one for memory input).
//
// Nothing is allocated for bytes the sources cannot deliver: every fragment must lie
// within its source (a file's size, or the size its server announces), and the fragments
// taken from one source may not add up to more than that source holds.
//
// Every location passes the call's external-data policy first (QZ_ERR_EXTERNAL_REFUSED,
// QZ_ERR_EXTERNAL_LIMIT). 1; QZ_ERR_INVALID_DATA for an empty list, a DR without its
// location, a fragment beyond its source; QZ_ERR_OPEN_FAILED for a source that cannot be
// opened or fetched in full; QZ_ERR_OUT_OF_MEMORY when the block cannot be had.
int AssembleFragments(const cFragmentListBox& list, const cDataReferenceBox* dataReference,
                      cReaderEngine& reader, uint8_t** block, uint64_t* length);

// The name a location of a data reference is opened by: a relative file name joined to
// `directory` (which ends in '/', or is null); URLs and absolute names as they stand.
// A string of the kernel's allocator (QZ_FREE), or null when it cannot be had.
char* ResolveLocation(const char* location, const char* directory);

// Reads `table` from the reader's buffer (`payload` bytes at its position; 0: the rest of
// the data held), assembles its fragments from this file (DR 0) or from the locations of
// `dataReference`, and decodes them into `bitmap` as the request says. QZ_SUCCESS,
// QZ_ERR_READ_FAILED for a damaged table, AssembleFragments' failure, or the decoder's status. The list stays in the table until
// its next Reset.
// A read of part of a codestream chooses the part from the codestream's first bytes
// (`held` of them), once they are at hand: Plan changes the request's window, and answers
// QZ_SUCCESS or the status that ends the decode.
class cCodestreamPlanner {
 public:
  virtual int Plan(const uint8_t* head, uint64_t held, sDecodeRequest* request) const = 0;

 protected:
  ~cCodestreamPlanner() = default;
};

int DecodeFragmentTable(cFragmentTableBox& table, cReaderEngine& reader, uint32_t payload,
                        const cDataReferenceBox* dataReference, const sDecodeRequest& request,
                        BITMAPHANDLE* bitmap, const cCodestreamPlanner* planner = nullptr);

// The resolver that header boxes of a file are read with (a CrossReferenceResolver): reads
// `cref`, then the box it names, assembled from its fragments, into `owner` (a jpch or jplh,
// by `ownerType`) unless the owner holds one already. A type the owner does not take
// changes nothing and fetches nothing. QZ_SUCCESS, or the status of the first failing step.
int ResolveCrossReference(cCrossReferenceBox& cref, cBox& owner, uint32_t ownerType,
                          const cDataReferenceBox* dataReference, cReaderEngine& reader,
                          uint32_t payload);

}  // namespace qz

#endif
