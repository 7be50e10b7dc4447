// jp2header.h - the boxes that describe the decoded image: ihdr, bpcc, colr, pclr, cmap,
// cdef, "res " (with resc/resd) and the jp2h superbox that holds them.
//
// Every Read parses the payload in place from the reader's buffer and never reads past the
// bytes the payload owns; arrays are sized from fields only after the payload is known to
// hold them. A failed Read leaves the box absent (bPresent 0).
#ifndef QZJP2_BOX_JP2HEADER_H
#define QZJP2_BOX_JP2HEADER_H

#include <cstdint>

#include "box/box.h"
#include "box/metadata.h"

namespace qz {

// ihdr: image size, component count and depth.
class cImageHeaderBox : public cBox {
 public:
  cImageHeaderBox() = default;
  cImageHeaderBox(const cImageHeaderBox&) = delete;
  cImageHeaderBox& operator=(const cImageHeaderBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  // The fields as far as the payload holds them, with no length check and no reset: what
  // Read takes, and what the dump shows of a damaged box.
  void Parse(cPayloadReader& in);
  void Reset();
  int Write(cWriterEngine& writer) override;
  // From a bitmap: 8/12/16 grey, 24/48 three components, 32/64 four; QZ_ERR_BITS_PER_PIXEL_RANGE
  // otherwise.
  int Build(uint32_t width, uint32_t height, uint32_t bitsPerPixel, bool isSigned);

  uint32_t uWidth = 0;
  uint32_t uHeight = 0;
  uint16_t NC = 0;
  uint8_t BPC = 0;  // bit 7 signed, bits 0-6 depth - 1
  uint8_t C = 7;
  uint8_t UnkC = 0;
  uint8_t IPR = 0;
};

// bpcc: one depth byte per component, coded like BPC.
class cBitsPerComponentBox : public cBox {
 public:
  cBitsPerComponentBox() = default;
  ~cBitsPerComponentBox() override;
  cBitsPerComponentBox(const cBitsPerComponentBox&) = delete;
  cBitsPerComponentBox& operator=(const cBitsPerComponentBox&) = delete;

  // NC is the component count of the image header read before this box (0: none yet).
  int Read(cReaderEngine& reader, uint32_t payload, uint32_t NC);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;

  uint8_t* BPC = nullptr;
  uint32_t uLength = 0;
};

// colr: an enumerated colour space, an ICC profile or a vendor method.
class cColourSpecificationBox : public cBox {
 public:
  cColourSpecificationBox() = default;
  ~cColourSpecificationBox() override;
  cColourSpecificationBox(const cColourSpecificationBox&) = delete;
  cColourSpecificationBox& operator=(const cColourSpecificationBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;
  // Greyscale (17) for 8/12/16 bits per pixel, sRGB (16) for 24/32/48/64;
  // QZ_ERR_BITS_PER_PIXEL_RANGE otherwise.
  int Build(uint32_t bitsPerPixel);

  static constexpr uint32_t kEnumCIELab = 14;
  static constexpr uint32_t kEnumSRGB = 16;
  static constexpr uint32_t kEnumGreyscale = 17;
  static constexpr uint32_t kEnumCIEJab = 19;

  uint8_t METH = 1;
  uint8_t PREC = 0;
  uint8_t APPROX = 0;
  uint32_t EnumCS = 16;
  uint8_t* pICC = nullptr;  // methods 2 and 3
  uint32_t uIccLength = 0;
  struct {
    uint32_t RL, OL, RA, OA, RB, OB, IL;
  } lab = {};  // EnumCS 14
  struct {
    uint32_t RJ, OJ, RA, OA, RB, OB;
  } jab = {};  // EnumCS 19
  uint8_t VCLR[16] = {};  // method 4: vendor colour method
  uint8_t* pVendorParams = nullptr;
  uint32_t uVendorParamsLength = 0;
};

// pclr: the palette, entries kept as raw bytes (decoded with B by the pixel conversion).
class cPaletteBox : public cBox {
 public:
  cPaletteBox() = default;
  ~cPaletteBox() override;
  cPaletteBox(const cPaletteBox&) = delete;
  cPaletteBox& operator=(const cPaletteBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;

  uint8_t* pEntries = nullptr;
  uint32_t uEntriesLength = 0;
  uint8_t B[256] = {};       // column depths, coded like BPC
  uint32_t uColumns = 0;      // columns in use
  uint16_t NE = 0;
  uint8_t NPC = 0;
};

// cmap: how components map to channels, directly or through a palette column.
class cComponentMappingBox : public cBox {
 public:
  struct sEntry {
    uint16_t CMP;
    uint8_t MTYP;  // 1: through the palette
    uint8_t PCOL;
  };

  cComponentMappingBox() = default;
  ~cComponentMappingBox() override;
  cComponentMappingBox(const cComponentMappingBox&) = delete;
  cComponentMappingBox& operator=(const cComponentMappingBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;

  sEntry* pEntries = nullptr;
  uint32_t uCount = 0;
};

// cdef: what each channel is (colour or opacity) and which colour it belongs to.
class cChannelDefinitionBox : public cBox {
 public:
  struct sEntry {
    uint16_t Cn;
    uint16_t Typ;   // 0 colour, 1 opacity
    uint16_t Asoc;  // 0 whole image, i the i-th colour
  };

  cChannelDefinitionBox() = default;
  ~cChannelDefinitionBox() override;
  cChannelDefinitionBox(const cChannelDefinitionBox&) = delete;
  cChannelDefinitionBox& operator=(const cChannelDefinitionBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Parse(cPayloadReader& in);  // the fields the payload holds, unchecked; no reset
  void Reset();
  int Write(cWriterEngine& writer) override;
  // A default definition: count colour channels, or three colours and an opacity channel
  // for the whole image when count is 4 and alpha is set. QZ_ERR_BAD_PARAMETER for count 0 or above
  // 65535.
  int Build(uint32_t count, bool alpha);

  sEntry* pEntries = nullptr;
  uint16_t N = 0;
};

// "res ": capture and display resolution in dots per inch, coded in resc/resd children as
// numerator / denominator x 10^exponent grid points per metre.
class cResolutionBox : public cBox {
 public:
  struct sRecord {
    uint16_t VRN, VRD, HRN, HRD;
    int8_t VRE, HRE;
  };

  cResolutionBox() = default;
  cResolutionBox(const cResolutionBox&) = delete;
  cResolutionBox& operator=(const cResolutionBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  int Prepare() override;  // display values of 0 take the capture values
  int Write(cWriterEngine& writer) override;

  // The coding of one direction, exact to the bit.
  static void Encode(uint32_t dpi, uint16_t* numerator, uint16_t* denominator, int8_t* exponent);
  static double Ratio(uint16_t numerator, uint16_t denominator, int8_t exponent);
  static uint32_t Decode(uint16_t numerator, uint16_t denominator, int8_t exponent);

  sRecord record = {};  // the last values coded or decoded
  // The ten bytes of a resc or resd payload into record; false (record kept) when the
  // payload does not hold them.
  bool ParseRecord(cPayloadReader& in);
  uint32_t uDisplayHorizontal = 0;
  uint32_t uDisplayVertical = 0;
  uint32_t uCaptureHorizontal = 0;
  uint32_t uCaptureVertical = 0;

 private:
  // The rule for resc and resd: the record decoded into the two directions.
  template <uint32_t Type, uint32_t cResolutionBox::*Horizontal,
            uint32_t cResolutionBox::*Vertical>
  static cChildResult ReadDirections(cBox& parent, cReaderEngine& reader, uint32_t payload);
  int ReadRecord(cReaderEngine& reader, uint32_t payload, uint32_t type);
  void WriteRecord(cWriterEngine& writer, uint32_t type, uint32_t horizontal, uint32_t vertical);
};

// Rule for a bpcc child read with the NC of the ihdr member read before it.
template <class Parent, cImageHeaderBox Parent::*Header, cBitsPerComponentBox Parent::*Bpcc>
cChildResult ReadBpccAfterHeader(cBox& parent, cReaderEngine& reader, uint32_t payload) {
  Parent& p = static_cast<Parent&>(parent);
  cBitsPerComponentBox& bpcc = p.*Bpcc;
  if (bpcc.bPresent) return kSkipChild;
  return bpcc.Read(reader, payload, (p.*Header).NC);
}

// jp2h: the header superbox of a JP2 file (and the default header of a JPX file).
class cJP2HeaderBox : public cBox {
 public:
  cJP2HeaderBox() = default;
  ~cJP2HeaderBox() override;
  cJP2HeaderBox(const cJP2HeaderBox&) = delete;
  cJP2HeaderBox& operator=(const cJP2HeaderBox&) = delete;

  int Read(cReaderEngine& reader, uint32_t payload);
  void Reset();
  int Write(cWriterEngine& writer) override;

  cImageHeaderBox ihdr;
  cColourSpecificationBox colr;
  cResolutionBox res;
  cBitsPerComponentBox bpcc;
  cPaletteBox pclr;
  cComponentMappingBox cmap;
  cChannelDefinitionBox cdef;
  cLabelBox lbl;
  cBoxSequence<cROIBox> roid;
};

}  // namespace qz

#endif
