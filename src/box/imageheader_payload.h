// imageheader_payload.h - field reads confined to one box payload.
#ifndef QZJP2_BOX_IMAGEHEADER_PAYLOAD_H
#define QZJP2_BOX_IMAGEHEADER_PAYLOAD_H

#include <cstdint>

#include "stream/stream.h"

namespace qz {

// Reads fields of one payload: a field is taken only when all its bytes lie inside the
// payload and in the reader's valid bytes, otherwise it keeps its value, the position stays
// and the payload is marked short. Finish() is the leaf length check: 1 when every field
// was held and exactly the payload was consumed, else -7.
class cPayloadCursor {
 public:
  cPayloadCursor(cReaderEngine& reader, uint32_t payload)
      : reader_(reader), start_(reader.Position()), payload_(payload) {}

  uint32_t Consumed() const { return reader_.Position() - start_; }
  // Bytes of the payload not yet consumed, whether held or not.
  uint32_t Unread() const {
    uint32_t consumed = Consumed();
    return consumed < payload_ ? payload_ - consumed : 0;
  }
  // Bytes of the payload not yet consumed that the reader actually holds.
  uint32_t Left() const {
    uint32_t left = Unread();
    uint32_t held = reader_.Remaining();
    return left < held ? left : held;
  }
  bool Fits(uint32_t n) {
    if (n <= Left()) return true;
    short_ = true;
    return false;
  }

  bool U8(uint8_t* v) { return Fits(1) && reader_.ReadU8(v); }
  bool I8(int8_t* v) {
    uint8_t u;
    if (!U8(&u)) return false;
    *v = int8_t(u);
    return true;
  }
  bool U16(uint16_t* v) { return Fits(2) && reader_.ReadU16(v); }
  bool U32(uint32_t* v) { return Fits(4) && reader_.ReadU32(v); }
  bool Bytes(void* dst, uint32_t n) {
    return n == 0 || (Fits(n) && reader_.ReadBytes(dst, n) == n);
  }

  int Finish() const { return !short_ && Consumed() == payload_ ? 1 : -7; }

 private:
  cReaderEngine& reader_;
  uint32_t start_;
  uint32_t payload_;
  bool short_ = false;
};

}  // namespace qz

#endif
