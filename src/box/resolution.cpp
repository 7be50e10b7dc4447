// resolution.cpp - "res " with its capture and display children.
#include <cmath>

#include "box/jp2header.h"

namespace qz {

namespace {
constexpr double kMetresPerInch = 0.0254;
}  // namespace

void cResolutionBox::Encode(uint32_t dpi, uint16_t* numerator, uint16_t* denominator,
                            int8_t* exponent) {
  double r = double(dpi) / kMetresPerInch;
  int e = 0;
  while (r < 1.0 && e > -128) {
    r = r * 10.0;
    --e;
  }
  while (r > 1.0 && e < 127) {
    r = r * 0.1;
    ++e;
  }
  // r now lies in (0.1, 1], so the numerator fits 16 bits.
  *numerator = uint16_t(std::trunc(r * 32768.0 + 0.5));
  *denominator = 32768;
  *exponent = int8_t(e);
}

double cResolutionBox::Ratio(uint16_t numerator, uint16_t denominator, int8_t exponent) {
  double r = double(numerator) / double(denominator);
  // Negative exponents are applied with the single-precision tenth, as files written by
  // earlier versions of this library expect when read back.
  const double tenth = double(0.1f);
  for (int i = 0; i < -int(exponent); ++i) r = r * tenth;
  for (int i = 0; i < int(exponent); ++i) r = r * 10.0;
  return r;
}

uint32_t cResolutionBox::Decode(uint16_t numerator, uint16_t denominator, int8_t exponent) {
  if (denominator == 0) return 0;
  const double v = Ratio(numerator, denominator, exponent) * kMetresPerInch + 0.5;
  // A value no dots-per-inch field can hold is as good as unknown.
  if (!(v < 4294967296.0)) return 0;
  return uint32_t(v);
}

int cResolutionBox::ReadRecord(cReaderEngine& reader, uint32_t payload, uint32_t type) {
  // A child whose LBox is 0 runs to the end of the "res " payload (where the walk has
  // narrowed the buffer); any other child of payload length 0 is empty and holds no record.
  cPayloadReader in(reader, RunsToEnd(reader, payload, type) ? reader.Remaining() : payload);
  // Bytes after the ten of the record are not ours to interpret; step over them.
  if (ParseRecord(in)) in.Skip(in.Unread());
  return in.Finish();
}

bool cResolutionBox::ParseRecord(cPayloadReader& in) {
  sRecord r = record;
  if (!in.U16(&r.VRN) || !in.U16(&r.VRD) || !in.U16(&r.HRN) || !in.U16(&r.HRD) ||
      !in.I8(&r.VRE) || !in.I8(&r.HRE))
    return false;
  record = r;
  return true;
}

template <uint32_t Type, uint32_t cResolutionBox::*Horizontal,
          uint32_t cResolutionBox::*Vertical>
cChildResult cResolutionBox::ReadDirections(cBox& parent, cReaderEngine& reader,
                                            uint32_t payload) {
  cResolutionBox& res = static_cast<cResolutionBox&>(parent);
  int status = res.ReadRecord(reader, payload, Type);
  if (status == QZ_SUCCESS) {
    res.*Horizontal = Decode(res.record.HRN, res.record.HRD, res.record.HRE);
    res.*Vertical = Decode(res.record.VRN, res.record.VRD, res.record.VRE);
  }
  return status;
}

int cResolutionBox::Read(cReaderEngine& reader, uint32_t payload) {
  // Every resc and resd is taken; the last of each kind wins.
  using R = cResolutionBox;
  static const cChildRule kRules[] = {
      {boxtype::kCaptureResolution,
       &R::ReadDirections<boxtype::kCaptureResolution, &R::uCaptureHorizontal,
                          &R::uCaptureVertical>},
      {boxtype::kDisplayResolution,
       &R::ReadDirections<boxtype::kDisplayResolution, &R::uDisplayHorizontal,
                          &R::uDisplayVertical>},
  };
  return ReadSuperbox(*this, reader, payload, kRules);
}

void cResolutionBox::Reset() {
  record = {};
  uDisplayHorizontal = uDisplayVertical = 0;
  uCaptureHorizontal = uCaptureVertical = 0;
  bPresent = 0;
}

int cResolutionBox::Prepare() {
  if (uDisplayHorizontal == 0) uDisplayHorizontal = uCaptureHorizontal;
  if (uDisplayVertical == 0) uDisplayVertical = uCaptureVertical;
  return QZ_SUCCESS;
}

void cResolutionBox::WriteRecord(cWriterEngine& writer, uint32_t type, uint32_t horizontal,
                                 uint32_t vertical) {
  Encode(horizontal, &record.HRN, &record.HRD, &record.HRE);
  Encode(vertical, &record.VRN, &record.VRD, &record.VRE);
  WriteBox(writer, type, [&](cWriterEngine& w) {
    w.PutU16(record.VRN);
    w.PutU16(record.VRD);
    w.PutU16(record.HRN);
    w.PutU16(record.HRD);
    w.PutU8(uint8_t(record.VRE));
    w.PutU8(uint8_t(record.HRE));
    return QZ_SUCCESS;
  });
}

int cResolutionBox::Write(cWriterEngine& writer) {
  if (!bPresent) return QZ_ERR_BOX_NOT_SET;
  Prepare();
  // A zero numerator is not a resolution: a child lacking either direction is left out,
  // and a box with neither child (which would be invalid) is not written at all.
  const bool capture = uCaptureHorizontal != 0 && uCaptureVertical != 0;
  const bool display = uDisplayHorizontal != 0 && uDisplayVertical != 0;
  if (!capture && !display) return QZ_SUCCESS;
  return WriteBox(writer, boxtype::kResolution, [&](cWriterEngine& w) {
    if (capture) WriteRecord(w, boxtype::kCaptureResolution, uCaptureHorizontal, uCaptureVertical);
    if (display) WriteRecord(w, boxtype::kDisplayResolution, uDisplayHorizontal, uDisplayVertical);
    return QZ_SUCCESS;
  });
}

}  // namespace qz
