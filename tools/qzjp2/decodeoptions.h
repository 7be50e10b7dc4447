// decodeoptions.h - the options of the commands that decode images into files (decode and
// frames read): the part of the image to decode and how the files are written.
#ifndef QZJP2_TOOL_DECODEOPTIONS_H
#define QZJP2_TOOL_DECODEOPTIONS_H

#include <cstdint>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

struct sDecodeOptions {
  uint32_t reduce = 0;
  bool region = false;
  uint32_t x = 0, y = 0, width = 0, height = 0;  // full-resolution image coordinates
  std::vector<uint32_t> components;
  uint32_t qualityLayers = 0;  // 0: all
  bool formatGiven = false;
  sOutput output;
};

// Declares the options on `args`, each value checked as it is met.
void DeclareDecodeOptions(cArgs& args, sDecodeOptions* options);

// The format of `out`: --format, else its extension, else PNG. "-" (standard output) needs
// --format, and takes one image: kExitOk or the usage error.
int ChooseOutput(const cArgs& args, sDecodeOptions* options, const char* out, bool oneImage);

// The request into the load options; `load` points into `options` (its components).
void ApplyDecodeOptions(const sDecodeOptions& options, LOADFILEOPTION* load);

}  // namespace qzjp2tool

#endif
