// boxfields.cpp - the field printers of the box kinds, over their classes' parses.
#include "box/boxfields.h"

#include <cstdio>

#include "box/filetype.h"
#include "box/jp2header.h"
#include "box/jpxboxes.h"
#include "box/metadata.h"
#include "stream/stream.h"

namespace qz {

namespace {

// Caps how much of a table is printed, not the count announced for it: BeginList is given the full
// number even when the loop after it stops here. Some printers scale it, to 8 palette rows or 32
// standard features.
constexpr uint32_t kShownEntries = 16;  // entries of a table shown before "more"
constexpr size_t kShownText = 200;      // characters of a text shown

// The code is the index into the table, so the order of the names matters. The bound comes from
// the table's own size: 7 gives "JPEG 2000", while 10 and above give "unknown".
const char* CompressionName(uint8_t c) {
  static const char* const names[] = {"uncompressed", "MH",        "MR",    "MMR",
                                      "JBIG bi-level", "JPEG",     "JPEG-LS", "JPEG 2000",
                                      "JBIG2",        "JBIG"};
  return c < sizeof names / sizeof names[0] ? names[c] : "unknown";
}

// The values have gaps, hence a switch and not a table: 2, 5 to 8 and 10 fall to "unknown", as
// does anything above 24.
const char* EnumCSName(uint32_t cs) {
  switch (cs) {
    case 0: return "bi-level";
    case 1: return "YCbCr(1)";
    case 3: return "YCbCr(2)";
    case 4: return "YCbCr(3)";
    case 9: return "PhotoYCC";
    case 11: return "CMY";
    case 12: return "CMYK";
    case 13: return "YCCK";
    case 14: return "CIELab";
    case 15: return "bi-level(2)";
    case 16: return "sRGB";
    case 17: return "greyscale";
    case 18: return "sYCC";
    case 19: return "CIEJab";
    case 20: return "e-sRGB";
    case 21: return "ROMM-RGB";
    case 22: return "YPbPr(1125/60)";
    case 23: return "YPbPr(1250/50)";
    case 24: return "e-sYCC";
    default: return "unknown";
  }
}

// `id` must point at 16 bytes. Each step writes two digits and a NUL that the next step
// overwrites; the last NUL lands in text[32], which is why the array has 33 places while 32 are
// handed on.
void Hex(cFieldSink& out, const char* key, const uint8_t* id) {
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", id[i]);
  out.Bytes(key, text, 32);
}

// A text up to its first NUL (or its end), shortened.
void ShownText(cFieldSink& out, const char* key, const uint8_t* text, size_t size) {
  // The search is skipped for size 0 because the pointer may then be null: an empty array is not
  // allocated.
  const void* nul = size ? std::memchr(text, 0, size) : nullptr;
  if (nul) size = size_t(static_cast<const uint8_t*>(nul) - text);
  // Room for the cut text and its three dots, with no NUL, since the sink is given a length. 200
  // characters are shown whole; 201 become the first 200 plus "...", 203 in all.
  char shown[kShownText + 3];
  if (size <= kShownText) {
    out.Bytes(key, reinterpret_cast<const char*>(text), size);
    return;
  }
  std::memcpy(shown, text, kShownText);
  std::memcpy(shown + kShownText, "...", 3);
  out.Bytes(key, shown, sizeof shown);
}

// `payload` is the size the box declares, while `in` covers just the bytes held, which may be
// fewer. Sizes and list counts come from the first, values from the second. The 8 bytes of brand
// and minor version must be there, as payload - 8 is unsigned and would wrap.
bool PrintFileType(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cFileTypeBox box;
  box.Parse(in);
  const char brand[4] = {char(box.BR >> 24), char(box.BR >> 16), char(box.BR >> 8), char(box.BR)};
  out.Bytes("brand", brand, 4);
  out.Int("minor_version", box.MinV);
  if ((payload - 8) % 4) out.Damage("compatibility list is not a whole number of brands");
  // A payload of 20 announces (20 - 8) / 4 = 3 brands. The loop goes by the count the box parsed
  // and stops after 32.
  out.BeginList("compatibility", (payload - 8) / 4);
  for (uint32_t i = 0; i < box.NCL && i < 32; ++i) {
    const uint32_t c = box.CL[i];
    const char name[4] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
    out.Bytes(nullptr, name, 4);
  }
  out.End();
  return true;
}

// All or nothing: with one field cut off, nothing is printed and the answer is false. Most
// printers here show what they have before they answer false.
bool PrintImageHeader(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cImageHeaderBox box;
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

// Entries take 4 bytes. A payload of 10 is reported as damaged and still announces 10 / 4 = 2
// channels.
bool PrintComponentMapping(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cComponentMappingBox box;
  box.Parse(in);
  if (payload % 4) out.Damage("the payload is not a whole number of entries");
  out.BeginList("channels", payload / 4);
  for (uint32_t i = 0; i < box.uCount && i < kShownEntries; ++i) {
    out.BeginEntry();
    out.Int("CMP", box.pEntries[i].CMP);
    out.Int("MTYP", box.pEntries[i].MTYP);
    out.Int("PCOL", box.pEntries[i].PCOL);
    out.End();
  }
  out.End();
  return true;
}

// Shared by the boxes that are a 16-byte identifier followed by opaque data. The data is given by
// its size only, counted from the declared payload, so the figure holds when just the start of the
// box is at hand. The payload must be at least 16.
template <class Box>
bool PrintIdentified(cPayloadReader& in, uint64_t payload, cFieldSink& out, const char* key) {
  Box box;
  box.Parse(in);
  Hex(out, key, box.ID);
  out.Int("data_size", int64_t(payload - 16));
  return true;
}

bool PrintUUID(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  return PrintIdentified<cUUIDBox>(in, payload, out, "uuid");
}

bool PrintBinaryFilter(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  return PrintIdentified<cBinaryFilterBox>(in, payload, out, "filter");
}

bool PrintURL(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cDataEntryURLBox box;
  const uint32_t held = in.Payload();
  box.Parse(in);
  out.Int("version", box.VERS);
  // The three flag bytes form one big-endian number: 0, 1, 2 gives 258.
  out.Int("flags", int64_t(box.FLAG[0]) << 16 | int64_t(box.FLAG[1]) << 8 | box.FLAG[2]);
  const uint32_t size = box.uLocationSize;
  // The terminator is judged only when the whole payload is held; in a partly held box it may lie
  // past the held bytes. A location of no bytes counts as unterminated, and the size test also
  // keeps memchr away from a null pointer.
  if (held == payload && (!size || !std::memchr(box.pLocation, 0, size)))
    out.Damage("the location has no terminating NUL");
  ShownText(out, "location", box.pLocation, size);
  return true;
}

// Offset and length are shown for pointer type 1 alone. They end at byte 18 (2 type bytes and two
// 8-byte numbers), so fewer consumed bytes mean that one was cut off, and neither is shown.
bool PrintDigitalSignature(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cDigitalSignatureBox box;
  box.Parse(in);
  out.Int("signature_type", box.STYP);
  out.Int("pointer_type", box.PTYP);
  if (box.PTYP != 1) return true;
  if (in.Consumed() < 18) return false;
  out.Int("offset", int64_t(box.OFF));
  out.Int("length", int64_t(box.LEN));
  return true;
}

bool PrintOpacity(cPayloadReader& in, uint64_t, cFieldSink& out) {
  static const char* const names[] = {"last channel is opacity",
                                      "last channel is premultiplied opacity", "chroma key"};
  cOpacityBox box;
  box.Parse(in);
  out.Int("type", box.OTYP);
  // The comparison guards the table index: the type is a byte from the file and may exceed 2.
  out.Text("type_name", box.OTYP < 3 ? names[box.OTYP] : "unknown");
  if (box.OTYP != cOpacityBox::kChromaKey) return true;
  // The channel count is the second byte. Without this test a box cut after its type would show a
  // count that was not read.
  if (in.Consumed() < 2) return false;
  out.Int("channels", box.NCH);
  return true;
}

// Two 2-byte grid sizes come first, then entries of 6 bytes: a 2-byte codestream number and four
// single bytes. A payload of 16 announces (16 - 4) / 6 = 2 entries. The payload must be at least
// 4.
bool PrintRegistration(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cCodeStreamRegistrationBox box;
  box.Parse(in);
  out.Int("XS", box.XS);
  out.Int("YS", box.YS);
  if ((payload - 4) % 6) out.Damage("the payload is not a whole number of entries");
  out.BeginList("codestreams", (payload - 4) / 6);
  for (uint32_t i = 0; i < box.uCount && i < kShownEntries; ++i) {
    const sRegistration& e = box.pEntries[i];
    out.BeginEntry();
    out.Int("CDN", e.CDN);
    out.Int("XR", e.XR);
    out.Int("YR", e.YR);
    out.Int("XO", e.XO);
    out.Int("YO", e.YO);
    out.End();
  }
  out.End();
  return true;
}

bool PrintCompositionOptions(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cCompositionOptionsBox box;
  box.Parse(in);
  // Height and width take 4 bytes each and the loop count 1. With fewer than 9 consumed, none is
  // shown, not even those that were read.
  if (in.Consumed() < 9) return false;
  out.Int("height", box.HEIGHT);
  out.Int("width", box.WIDTH);
  out.Int("loop", box.LOOP);
  return true;
}

// The instructions are given by size only: what the payload declares beyond the 8 fixed bytes.
bool PrintInstructionSet(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cInstructionsSetBox box;
  box.Parse(in);
  if (in.Consumed() < 8) return false;
  out.Int("ITyp", box.ITYP);
  out.Int("REPT", box.REPT);
  out.Int("TICK", box.TICK);
  out.Int("instruction_bytes", int64_t(payload - 8));
  return true;
}

bool PrintBitsPerComponent(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cBitsPerComponentBox box;
  box.Parse(in);
  // One byte per component, so the payload size is itself the number of depths.
  out.BeginList("depths", payload);
  char depth[16];
  for (uint32_t i = 0; i < box.uLength && i < kShownEntries; ++i) {
    DepthText(box.BPC[i], depth);
    out.Text(nullptr, depth);
  }
  out.End();
  return true;
}

// The first three bytes are common to all methods; the method then decides how the rest is read. A
// method other than 1 to 4 shows those three fields and still answers true.
bool PrintColour(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cColourSpecificationBox box;
  box.Parse(in);
  out.Int("method", box.METH);
  // The precedence is a signed byte: 255 is shown as -1.
  out.Int("precedence", int8_t(box.PREC));
  out.Int("approximation", box.APPROX);
  if (box.METH == 1) {
    // The 3 common bytes and a 4-byte colourspace number make 7; anything beyond them is reported
    // as parameter bytes.
    if (in.Consumed() < 7) return false;
    out.Int("colourspace", box.EnumCS);
    out.Text("colourspace_name", EnumCSName(box.EnumCS));
    if (payload > 7) out.Int("parameter_bytes", int64_t(payload - 7));
  } else if (box.METH == 2 || box.METH == 3) {
    out.Int("profile_size", int64_t(payload - 3));
    // The profile header names its device class and colour space.
    if (box.uIccLength >= 20) {
      out.Bytes("profile_class", reinterpret_cast<const char*>(box.pICC + 12), 4);
      out.Bytes("profile_colourspace", reinterpret_cast<const char*>(box.pICC + 16), 4);
    }
  } else if (box.METH == 4) {
    // 3 common bytes and a 16-byte identifier make 19. A cut identifier is shown as an empty text,
    // so the key still appears in the output.
    if (in.Consumed() < 19) {
      out.Text("vendor_colour", "");
      return false;
    }
    Hex(out, "vendor_colour", box.VCLR);
  }
  return true;
}

// The first line of the document, after a byte order mark and blank lines.
bool PrintXML(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cXMLBox box;
  box.payload.Read(in);
  const uint8_t* text = box.payload.pData;
  // Only the first 4096 bytes are searched, which bounds the work on a large document. If they are
  // all blank, the line shown is empty.
  size_t size = box.payload.uDataSize < 4096 ? box.payload.uDataSize : 4096;
  // For a byte order mark, a newline, "<a>" and a newline, `start` goes to 3, then 4, and `end`
  // stops at 7: "<a>" is shown. Tabs are not skipped.
  size_t start = size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  while (start < size && (text[start] == '\r' || text[start] == '\n' || text[start] == ' ')) ++start;
  size_t end = start;
  while (end < size && text[end] != '\r' && text[end] != '\n') ++end;
  ShownText(out, "first_line", text + start, end - start);
  return true;
}

bool PrintLabel(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cLabelBox box;
  box.payload.Read(in);
  ShownText(out, "label", box.payload.pData, box.payload.uDataSize);
  return true;
}

// Boxes shown by their size alone: nothing of the payload is parsed.
bool PrintSize(cPayloadReader&, uint64_t payload, cFieldSink& out) {
  out.Int("data_size", int64_t(payload));
  return true;
}

// The layout is 3 fixed bytes, one depth byte per column, then the rows, whose width follows from
// the depths. Nothing past the depths can be located until all of them are held. `held` must be at
// least 3, or held - 3 wraps.
bool PrintPalette(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cPaletteBox box;
  const uint32_t held = in.Payload();
  box.Parse(in);
  const uint32_t npc = box.NPC;
  out.Int("entries", box.NE);
  out.Int("columns", npc);
  const uint32_t columns = held - 3 < npc ? held - 3 : npc;  // the depths held
  uint8_t bytes[256];
  uint64_t entryBytes = 0;
  char depth[16];
  out.BeginList("depths", npc);
  for (uint32_t i = 0; i < columns; ++i) {
    // The low 7 bits are the bit depth less one, rounded up here to whole bytes: 7 (8 bits) gives
    // 15 / 8 = 1, 8 (9 bits) gives 2, and 127 (128 bits) gives 16.
    bytes[i] = uint8_t(((box.B[i] & 0x7F) + 8) / 8);
    entryBytes += bytes[i];
    DepthText(box.B[i], depth);
    if (i < kShownEntries) out.Text(nullptr, depth);
  }
  out.End();
  // With a depth missing, the row width is unknown, so neither the size check nor the rows can
  // follow.
  if (columns < npc) return false;
  // With 256 entries of three 8-bit columns the payload must be 3 + 3 + 256 * 3 = 774.
  if (payload != 3 + uint64_t(npc) + uint64_t(box.NE) * entryBytes) {
    char what[64];
    std::snprintf(what, sizeof what, "the payload does not hold %u entries", unsigned(box.NE));
    out.Damage(what);
  }
  out.BeginList("palette", box.NE);
  const uint8_t* at = box.pEntries;
  for (uint32_t e = 0; e < box.NE && e < kShownEntries / 2; ++e) {
    // A row is read only when all its bytes remain, so the inner loop needs no check of its own.
    if (uint64_t(box.pEntries + box.uEntriesLength - at) < entryBytes) break;
    out.BeginList(nullptr, npc);
    for (uint32_t k = 0; k < npc; ++k) {
      uint64_t v = 0;  // wider columns keep their low 64 bits
      // `at` moves through every column, including those past the 16 shown; otherwise the next row
      // would start in the wrong place.
      for (uint8_t b = 0; b < bytes[k]; ++b) v = v << 8 | *at++;
      if (k < kShownEntries) out.Int(nullptr, int64_t(v));
    }
    out.End();
  }
  out.End();
  return true;
}

// A table counted by its payload's first two bytes: the damage when the payload is not
// exactly the count's entries, then the entries the held bytes cover.
template <class PrintEntry>
void PrintCounted(cFieldSink& out, uint64_t payload, uint32_t held, uint32_t n, uint32_t entryBytes,
                  const char* key, const char* noun, PrintEntry entry) {
  if (payload != 2 + uint64_t(entryBytes) * n) {
    char what[64];
    std::snprintf(what, sizeof what, "the payload does not hold %u %s", n, noun);
    out.Damage(what);
  }
  // KeepPartial lets the entry array be made for the full count, with zeros where bytes are
  // missing; this limit keeps those zeros from being shown as entries. With 15 bytes held and
  // 6-byte entries, (15 - 2) / 6 = 2 are printed, while the list still announces `n`. `held` must
  // be at least 2.
  const uint32_t shown = (held - 2) / entryBytes;
  out.BeginList(key, n);
  for (uint32_t i = 0; i < n && i < shown && i < kShownEntries; ++i) entry(i);
  out.End();
}

bool PrintChannelDefinition(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cChannelDefinitionBox box;
  const uint32_t held = in.Payload();
  box.Parse(in);
  // An entry is three 2-byte fields, hence 6.
  PrintCounted(out, payload, held, box.N, 6, "channels", "channels", [&](uint32_t i) {
    out.BeginEntry();
    out.Int("Cn", box.pEntries[i].Cn);
    out.Int("Typ", box.pEntries[i].Typ);
    out.Int("Asoc", box.pEntries[i].Asoc);
    out.End();
  });
  return true;
}

bool PrintFragmentList(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cFragmentListBox box;
  const uint32_t held = in.Payload();
  box.Parse(in);
  // An entry is an 8-byte offset, a 4-byte length and a 2-byte data reference, hence 14.
  PrintCounted(out, payload, held, box.NF, 14, "fragments", "fragments", [&](uint32_t i) {
    out.BeginEntry();
    out.Int("OFF", int64_t(box.pFragments[i].OFF));
    out.Int("LEN", box.pFragments[i].LEN);
    out.Int("DR", box.pFragments[i].DR);
    out.End();
  });
  return true;
}

bool PrintROI(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cROIBox box;
  box.Parse(in);
  out.Int("regions", box.NR);
  // One count byte and 19 bytes per region: 2 regions need 39. The regions themselves are not
  // printed.
  if (payload != 1 + 19 * uint64_t(box.NR)) {
    char what[64];
    std::snprintf(what, sizeof what, "the payload does not hold %u regions", unsigned(box.NR));
    out.Damage(what);
  }
  return true;
}

bool PrintUUIDList(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cUUIDListBox box;
  const uint32_t held = in.Payload();
  box.Parse(in);
  // No identifiers at all when there was no memory for them.
  const uint32_t n = box.NU;
  // Passing 2 as the held size makes the number of entries shown (2 - 2) / 16 = 0, so Id is not
  // called without its array.
  PrintCounted(out, payload, box.IDs ? held : 2, n, 16, "uuids", "identifiers",
               [&](uint32_t i) { Hex(out, nullptr, box.Id(uint16_t(i))); });
  return true;
}

// Grid points per metre: numerator / denominator x 10^exponent.
bool PrintResolution(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cResolutionBox box;
  // The record is taken whole or not at all, so no ratio is shown with a part missing. A list of
  // 118, 1, 2 reads as 118 / 1 x 10^2 = 11800 points per metre.
  if (!box.ParseRecord(in)) return false;
  const cResolutionBox::sRecord& r = box.record;
  out.BeginList("vertical", 3);
  out.Int(nullptr, r.VRN);
  out.Int(nullptr, r.VRD);
  out.Int(nullptr, r.VRE);
  out.End();
  out.BeginList("horizontal", 3);
  out.Int(nullptr, r.HRN);
  out.Int(nullptr, r.HRD);
  out.Int(nullptr, r.HRE);
  out.End();
  return true;
}

// `at` retraces the file layout beside the parse, to tell which counts the held bytes really
// contain. With a mask length of 1 and 4 standard features, the masks end at 3, the feature count
// at 5, the features at 17 and the vendor count at 19; one vendor feature of 16 + 1 bytes then
// makes a payload of 36.
bool PrintReaderRequirements(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cReaderRequirementsBox box;
  const uint32_t held = in.Payload();
  box.Parse(in);
  const uint32_t ml = box.ML;
  out.Int("mask_length", ml);
  uint64_t at = 1 + 2 * uint64_t(ml);  // past the masks
  if (at + 2 > held) return false;
  const uint32_t nsf = box.NSF;
  at += 2;
  const uint64_t whole = (held - at) / (2 + ml);  // features the held bytes cover
  // No array, no features shown, whatever the held bytes cover. Otherwise the smaller of the two
  // counts: 12 bytes held with a mask length of 1 cover (12 - 5) / 3 = 2.
  const uint32_t read = box.pStandardFeatures ? uint32_t(whole < nsf ? whole : nsf) : 0;
  out.BeginList("standard_features", nsf);
  for (uint32_t i = 0; i < read && i < 2 * kShownEntries; ++i)
    out.Int(nullptr, box.pStandardFeatures[i].SF);
  out.End();
  // The vendor count lies behind all the standard features, so it cannot be held when one of those
  // is missing.
  if (read < nsf) return false;
  at += uint64_t(nsf) * (2 + ml);
  if (at + 2 > held) return false;
  out.Int("vendor_features", box.NVF);
  if (payload != at + 2 + uint64_t(box.NVF) * (16 + ml))
    out.Damage("the payload does not hold its vendor features");
  return true;
}

// What a number of a number list names.
void NumberName(uint32_t n, char (&text)[40]) {
  // The top byte is the kind and the low 24 bits the index: 0x01000002 is "codestream 2",
  // 0x02000000 "compositing layer 0" and 0 "rendered result". With kind 0, any other index is
  // reserved, as are kinds above 2.
  const uint32_t index = n & 0xFFFFFFu;
  const uint32_t kind = n >> 24;
  if (kind == 1)
    std::snprintf(text, sizeof text, "codestream %u", index);
  else if (kind == 2)
    std::snprintf(text, sizeof text, "compositing layer %u", index);
  else if (kind == 0 && index == 0)
    std::snprintf(text, sizeof text, "rendered result");
  else
    std::snprintf(text, sizeof text, "reserved %u", n);
}

bool PrintNumberList(cPayloadReader& in, uint64_t payload, cFieldSink& out) {
  cNumberListBox box;
  box.Parse(in);
  if (payload % 4) out.Damage("the payload is not a whole number of entries");
  char name[40];
  out.BeginList("numbers", payload / 4);
  for (uint32_t i = 0; i < box.uCount && i < kShownEntries; ++i) {
    NumberName(box.pNumbers[i], name);
    out.Text(nullptr, name);
  }
  out.End();
  return true;
}

// The fields of superboxes before their children.
bool PrintCrossReference(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cCrossReferenceBox box;
  // ParseFields and not a full read: the child boxes are not walked here. The type is printed even
  // when it was cut off, and the result then tells that it is incomplete.
  box.ParseFields(in);
  const uint32_t t = box.Tcref;
  const char type[4] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
  out.Bytes("box_type", type, 4);
  return in.Ok();
}

bool PrintDataReference(cPayloadReader& in, uint64_t, cFieldSink& out) {
  cDataReferenceBox box;
  box.ParseFields(in);
  out.Int("references", box.NDR);
  return in.Ok();
}

}  // namespace

// 255 is tested first, as it would otherwise come out as "128 signed". The low 7 bits hold the
// depth less one and the top bit the sign: 0x07 is "8 unsigned", 0x87 "8 signed". The longest
// text, "128 unsigned", fits the 16 places with its NUL.
void DepthText(uint8_t depth, char (&text)[16]) {
  if (depth == 255)
    std::snprintf(text, sizeof text, "varies");
  else
    std::snprintf(text, sizeof text, "%d %s", (depth & 0x7F) + 1,
                  (depth & 0x80) ? "signed" : "unsigned");
}

// Runs a printer on a private copy of the held bytes. `held` limits what can be read, while
// `payload`, the declared size, is passed on for counts and damage checks. False comes from a
// failed allocation as well as from a printer that lacked bytes.
bool PrintFields(const sFieldPrinter& printer, const uint8_t* bytes, uint32_t held,
                 uint64_t payload, cFieldSink& out) {
  cBuffer buffer;
  if (buffer.Allocate(held) != QZ_SUCCESS) return false;
  // `bytes` may be null when nothing is held.
  if (held) std::memcpy(buffer.data, bytes, held);
  buffer.length = held;
  cReaderEngine reader;
  reader.AttachBuffer(&buffer);
  // Made after the buffer is attached, since its constructor narrows that buffer. Being declared
  // last, it is destroyed first and restores the limit while reader and buffer still exist.
  cPayloadReader in(reader, held);
  // Must come before the printer runs: without it an entry table that is not fully held would fail
  // before its array is made, and nothing of it could be shown.
  in.KeepPartial();
  return printer.print(in, payload, out);
}

// The number in each row is the count of leading bytes its printer relies on, such as 8 before the
// brands or 3 before the palette depths. PrintFields does not compare it with `held` or `payload`,
// so a shorter box has to be kept out before the call: with 1 byte held, held - 2 would wrap to
// 4294967295. Change a printer's fixed part and its number together.
const sFieldPrinter kFileTypeFields = {&PrintFileType, 8};
const sFieldPrinter kCrossReferenceFields = {&PrintCrossReference, 4};
const sFieldPrinter kDataReferenceFields = {&PrintDataReference, 2};
const sFieldPrinter kNumberListFields = {&PrintNumberList, 0};
const sFieldPrinter kReaderRequirementsFields = {&PrintReaderRequirements, 1};
const sFieldPrinter kUUIDListFields = {&PrintUUIDList, 2};
const sFieldPrinter kResolutionFields = {&PrintResolution, 10};
const sFieldPrinter kPaletteFields = {&PrintPalette, 3};
const sFieldPrinter kChannelDefinitionFields = {&PrintChannelDefinition, 2};
const sFieldPrinter kFragmentListFields = {&PrintFragmentList, 2};
const sFieldPrinter kROIFields = {&PrintROI, 1};
const sFieldPrinter kBitsPerComponentFields = {&PrintBitsPerComponent, 0};
const sFieldPrinter kColourFields = {&PrintColour, 3};
const sFieldPrinter kXMLFields = {&PrintXML, 0};
const sFieldPrinter kLabelFields = {&PrintLabel, 0};
const sFieldPrinter kSizeFields = {&PrintSize, 0, 0};
const sFieldPrinter kImageHeaderFields = {&PrintImageHeader, 14};
const sFieldPrinter kComponentMappingFields = {&PrintComponentMapping, 0};
const sFieldPrinter kUUIDFields = {&PrintUUID, 16};
const sFieldPrinter kBinaryFilterFields = {&PrintBinaryFilter, 16};
const sFieldPrinter kURLFields = {&PrintURL, 4};
const sFieldPrinter kDigitalSignatureFields = {&PrintDigitalSignature, 2};
const sFieldPrinter kOpacityFields = {&PrintOpacity, 1};
const sFieldPrinter kRegistrationFields = {&PrintRegistration, 4};
const sFieldPrinter kCompositionOptionsFields = {&PrintCompositionOptions, 9};
const sFieldPrinter kInstructionSetFields = {&PrintInstructionSet, 8};

}  // namespace qz
