// boxfields.cpp - the field printers of the box kinds, over their classes' parses.
#include "box/boxfields.h"

#include <cstdio>
#include <cstring>

#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "stream/stream.h"

namespace qz {

namespace {

const char* CompressionName(uint8_t c) {
  static const char* const names[] = {"uncompressed", "MH",        "MR",    "MMR",
                                      "JBIG bi-level", "JPEG",     "JPEG-LS", "JPEG 2000",
                                      "JBIG2",        "JBIG"};
  return c < sizeof names / sizeof names[0] ? names[c] : "unknown";
}

bool PrintImageHeader(cReaderEngine& reader, uint32_t payload, cFieldSink& out) {
  cImageHeaderBox box;
  cPayloadReader in(reader, payload);
  box.Parse(in);
  if (!in.Ok()) return false;
  char depth[16];
  DepthText(box.BPC, depth);
  out.Int("height", box.uHeight);
  out.Int("width", box.uWidth);
  out.Int("components", box.NC);
  out.Text("depth", depth);
  out.Int("compression", box.C);
  out.Text("compression_name", CompressionName(box.C));
  out.Int("unknown_colourspace", box.UnkC);
  out.Int("ipr", box.IPR);
  return true;
}

bool PrintCompositionOptions(cReaderEngine& reader, uint32_t payload, cFieldSink& out) {
  cCompositionOptionsBox box;
  cPayloadReader in(reader, payload);
  box.Parse(in);
  if (!in.Ok()) return false;
  out.Int("height", box.HEIGHT);
  out.Int("width", box.WIDTH);
  out.Int("loop", box.LOOP);
  return true;
}

}  // namespace

void DepthText(uint8_t depth, char (&text)[16]) {
  if (depth == 255)
    std::snprintf(text, sizeof text, "varies");
  else
    std::snprintf(text, sizeof text, "%d %s", (depth & 0x7F) + 1,
                  (depth & 0x80) ? "signed" : "unsigned");
}

bool PrintFields(const sFieldPrinter& printer, const uint8_t* bytes, uint32_t held,
                 uint32_t payload, cFieldSink& out) {
  cBuffer buffer;
  if (buffer.Allocate(held) != QZ_SUCCESS) return false;
  if (held) std::memcpy(buffer.data, bytes, held);
  buffer.length = held;
  cReaderEngine reader;
  reader.AttachBuffer(&buffer);
  const bool ok = printer.print(reader, payload, out);
  return ok;
}

const sFieldPrinter kImageHeaderFields = {&PrintImageHeader, 14};
const sFieldPrinter kCompositionOptionsFields = {&PrintCompositionOptions, 9};

}  // namespace qz
