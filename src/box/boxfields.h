// boxfields.h - the fields of a box as the tool's dump shows them: each kind's printer
// parses the payload with the box's own class and tells a sink what the object holds.
//
// The dump must show a damaged box as far as it parses, so a printer takes the class's
// Parse, which keeps what it read before a failure, not its Read, which clears the box
// and refuses what the library would not use.
#ifndef QZJP2_BOX_BOXFIELDS_H
#define QZJP2_BOX_BOXFIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz {

class cPayloadReader;

// Where a printer puts the fields, in the order they are shown. Inside a list, values
// have no key (null).
class cFieldSink {
 public:
  virtual ~cFieldSink() = default;
  virtual void Int(const char* key, int64_t value) = 0;
  virtual void Bytes(const char* key, const char* text, size_t size) = 0;  // shown as text
  virtual void BeginList(const char* key, uint64_t total) = 0;  // total: entries in the file
  virtual void BeginEntry() = 0;  // a group of keyed values, as one entry of a list
  virtual void End() = 0;         // of the last list or entry begun
  virtual void Damage(const char* what) = 0;
  void Text(const char* key, const char* text) { Bytes(key, text, std::strlen(text)); }
};

struct sFieldPrinter {
  // The fields of a payload of `payload` bytes (of a superbox: of its own fields before
  // its children), of which `in` spans the part the dump holds; false when they run past
  // it.
  bool (*print)(cPayloadReader& in, uint64_t payload, cFieldSink& out);
  uint32_t minimum;  // the payload's least length for its fields
  uint32_t looks = UINT32_MAX;  // the most payload bytes the fields need to be held
};

// A depth byte in words: "8 unsigned", "12 signed", or "varies" for 255.
void DepthText(uint8_t depth, char (&text)[16]);

// The fields of `payload` bytes of which the first `held` are at `bytes`, by the kind's
// printer; false when they run past the held bytes or no memory was left to hold them.
bool PrintFields(const sFieldPrinter& printer, const uint8_t* bytes, uint32_t held,
                 uint64_t payload, cFieldSink& out);

extern const sFieldPrinter kFileTypeFields;
extern const sFieldPrinter kCrossReferenceFields;  // a superbox: the fields before its children
extern const sFieldPrinter kDataReferenceFields;   // a superbox too
extern const sFieldPrinter kNumberListFields;
extern const sFieldPrinter kReaderRequirementsFields;
extern const sFieldPrinter kUUIDListFields;
extern const sFieldPrinter kResolutionFields;  // resc and resd
extern const sFieldPrinter kPaletteFields;
extern const sFieldPrinter kChannelDefinitionFields;
extern const sFieldPrinter kFragmentListFields;
extern const sFieldPrinter kROIFields;
extern const sFieldPrinter kBitsPerComponentFields;
extern const sFieldPrinter kColourFields;
extern const sFieldPrinter kXMLFields;
extern const sFieldPrinter kLabelFields;
extern const sFieldPrinter kSizeFields;  // a payload shown by its length
extern const sFieldPrinter kImageHeaderFields;
extern const sFieldPrinter kComponentMappingFields;
extern const sFieldPrinter kUUIDFields;
extern const sFieldPrinter kBinaryFilterFields;
extern const sFieldPrinter kURLFields;
extern const sFieldPrinter kDigitalSignatureFields;
extern const sFieldPrinter kOpacityFields;
extern const sFieldPrinter kRegistrationFields;
extern const sFieldPrinter kCompositionOptionsFields;
extern const sFieldPrinter kInstructionSetFields;

}  // namespace qz

#endif
