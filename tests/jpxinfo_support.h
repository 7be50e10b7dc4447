// Fixtures for the JPX file information tests: JPX files assembled box by box, with the
// place of every box remembered for the expected tables. The namespace is apart from the
// reading tests' jpxt: inline helpers of one name there and here would be merged by the
// linker, and the reading tests would build their files with these.
#ifndef QZJP2_TESTS_JPXINFO_SUPPORT_H
#define QZJP2_TESTS_JPXINFO_SUPPORT_H

#include <string>
#include <vector>

#include "jp2read_support.h"

namespace jpxit {

using jp2t::Loc;
using qzt::B;
using qzt::Bytes;

// The signature and a file type box listing "jpx " and "jp2 ".
inline const Bytes& JpxHead() {
  static const Bytes head = jp2t::Head("jpx ", std::vector<const char*>{"jpx ", "jp2 "});
  return head;
}

// A JPX file being assembled: the head, then boxes appended one by one.
struct JpxFile {
  Bytes bytes = JpxHead();
  std::vector<Loc> at;  // every appended box, in order

  // Appends a box whose header is `header` bytes long; its index in `at`.
  size_t Add(const Bytes& box, uint32_t header = 8) {
    const uint32_t off = uint32_t(bytes.size());
    at.push_back({off, uint32_t(box.size()), off + header, uint32_t(box.size()) - header});
    bytes.insert(bytes.end(), box.begin(), box.end());
    return at.size() - 1;
  }
  size_t Add(const char* type, const Bytes& payload) { return Add(qzt::Box(type, payload)); }
  // An empty box: LBox 8.
  size_t Empty(const char* type) { return Add(B().u32(8).fourcc(type)); }
  // A box of XLBox form.
  size_t Long(const char* type, const Bytes& payload) {
    return Add(B().u32(1).fourcc(type).u64(16 + payload.size()).raw(payload), 16);
  }
  // The last box: LBox 0, running to the end of the file.
  size_t ToEnd(const char* type, const Bytes& payload) {
    const size_t i = Add(B().u32(0).fourcc(type).raw(payload));
    return i;
  }
  // The head's entry of the Headers table.
  Loc HeadEntry() const {
    const uint32_t p = uint32_t(JpxHead().size());
    return {0, p, 0, p};
  }
};

inline Bytes Ihdr(uint32_t w, uint32_t h, uint16_t nc, uint8_t bits) {
  return jp2t::Ihdr(w, h, nc, uint8_t(bits - 1));
}
inline Bytes Colr() { return jp2t::ColrEnum(16); }
inline Bytes Jpch(std::vector<Bytes> children) {
  B b;
  for (auto& c : children) b.raw(c);
  return qzt::Box("jpch", b);
}
inline Bytes Jplh(std::vector<Bytes> children) {
  B b;
  for (auto& c : children) b.raw(c);
  return qzt::Box("jplh", b);
}
inline Bytes Cgrp() { return qzt::Box("cgrp", Colr()); }
// A creg of grid XS x YS registering the codestreams given (XR = YR = 1, no offset).
inline Bytes Creg(uint16_t xs, uint16_t ys, std::vector<uint16_t> codestreams) {
  B b;
  b.u16(xs).u16(ys);
  for (uint16_t c : codestreams) b.u16(c).u8(1).u8(1).u8(0).u8(0);
  return qzt::Box("creg", b);
}
// A palette of `columns` 8-bit columns and 4 entries.
inline Bytes Pclr(uint8_t columns) {
  B b;
  b.u16(4).u8(columns);
  for (uint8_t c = 0; c < columns; ++c) b.u8(7);
  for (int e = 0; e < 4 * columns; ++e) b.u8(uint8_t(e * 9));
  return qzt::Box("pclr", b);
}
// A component mapping: entry i maps component cmp[i] through palette column i.
inline Bytes Cmap(std::vector<uint16_t> cmp) {
  B b;
  for (size_t i = 0; i < cmp.size(); ++i) b.u16(cmp[i]).u8(1).u8(uint8_t(i));
  return qzt::Box("cmap", b);
}
// A codestream box of dummy bytes: the file information never decodes one.
inline Bytes Jp2c(size_t n = 10) { return qzt::Box("jp2c", Bytes(n, 0x55)); }

}  // namespace jpxit

#endif
