// Operations of the engine that are not built yet: each answers QZ_ERR_NOT_SUPPORTED.
// Whoever builds one removes it here and defines it beside the rest of its work.
#include "api/jp2fileformat.h"

namespace qz {

int cJp2FileFormat::ExtractFrames(const char* file, const char* outFile, unsigned int* frames,
                                  unsigned int frameCount) {
  return QZ_ERR_NOT_SUPPORTED;
}
int cJp2FileFormat::ExtractFramesBuffer(const char* file, unsigned char** outBuffer,
                                        unsigned long* outSize, unsigned int* frames,
                                        unsigned int frameCount) {
  return QZ_ERR_NOT_SUPPORTED;
}
int cJp2FileFormat::ExtractFramesBufferMemory(const unsigned char* buffer, unsigned long size,
                                              unsigned char** outBuffer, unsigned long* outSize,
                                              unsigned int* frames, unsigned int frameCount) {
  return QZ_ERR_NOT_SUPPORTED;
}

}  // namespace qz
