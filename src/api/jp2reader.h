// jp2reader.h - the start of every operation that reads a file, for the handle's engine
// and the operations built on it (box reading, frames, appends, the filter).
#ifndef QZJP2_API_JP2READER_H
#define QZJP2_API_JP2READER_H

#include <cstdint>

#include "api/jp2fileformat.h"

namespace qz {

// Drops every box the engine holds and opens the named file as the reader's input.
// QZ_SUCCESS, QZ_ERR_OPEN_FAILED or the out-of-memory code; on failure the reader is closed.
int OpenInputDroppingBoxes(cJp2FileFormat& engine, const char* name);

// OpenInputDroppingBoxes, then the signature and file type boxes into engine.fileType:
// QZ_SUCCESS, QZ_ERR_OPEN_FAILED, QZ_ERR_NOT_JP2_FILE or QZ_ERR_OUT_OF_MEMORY. On failure the reader is
// closed; on success it stands right after the file type box.
int OpenAndIdentify(cJp2FileFormat& engine, const char* name);

// The file-information operation. `extra` is an output word only the JPX side sets (may
// be null). The reader is closed on return.
int GetFileInfoOf(cJp2FileFormat& engine, const char* name, QZ_JP2_FILEINFO* info,
                  uint32_t* extra);

// The frames asked for checked against the file information (each below the frame
// count, none twice) and a byte per codestream of the file, set for those they use (the
// caller frees it with QZ_FREE). QZ_SUCCESS, QZ_ERR_BAD_PARAMETER, QZ_ERR_INVALID_DATA (a frame naming
// a codestream the file lacks) or QZ_ERR_OUT_OF_MEMORY.
int MarkFramesOf(const QZ_JP2_FILEINFO& info, const unsigned* frames, unsigned count,
                 uint8_t** marks);

}  // namespace qz

#endif
