// boxfields.h - the fields of a box as the tool's dump shows them: each kind's printer
// parses the payload with the box's own class and tells a sink what the object holds.
//
// The dump must show a damaged box as far as it parses, so a printer takes the class's
// Parse, which keeps what it read before a failure, not its Read, which clears the box.
#ifndef QZJP2_BOX_BOXFIELDS_H
#define QZJP2_BOX_BOXFIELDS_H

#include <cstdint>

namespace qz {

class cReaderEngine;

// Where a printer puts the fields, in the order they are shown.
class cFieldSink {
 public:
  virtual ~cFieldSink() = default;
  virtual void Int(const char* key, int64_t value) = 0;
  virtual void Text(const char* key, const char* text) = 0;
};

struct sFieldPrinter {
  // The fields of the payload at the reader's position (the buffer may hold less of it
  // than `payload`); false when they run past what is held.
  bool (*print)(cReaderEngine& reader, uint32_t payload, cFieldSink& out);
  uint32_t minimum;  // the payload's least length for its fields
};

// A depth byte in words: "8 unsigned", "12 signed", or "varies" for 255.
void DepthText(uint8_t depth, char (&text)[16]);

// The fields of `payload` bytes of which the first `held` are at `bytes`, by the kind's
// printer; false when they run past the held bytes or cannot be parsed (no memory).
bool PrintFields(const sFieldPrinter& printer, const uint8_t* bytes, uint32_t held,
                 uint32_t payload, cFieldSink& out);

extern const sFieldPrinter kImageHeaderFields;
extern const sFieldPrinter kCompositionOptionsFields;

}  // namespace qz

#endif
