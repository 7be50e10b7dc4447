// jpxboxes_read.h - reading helpers shared by the JPX box sources.
#ifndef QZJP2_BOX_JPXBOXES_READ_H
#define QZJP2_BOX_JPXBOXES_READ_H

#include <cstdint>

#include "stream/stream.h"

namespace qz {
namespace jpx {

// Narrows the reader's valid bytes to the next `payload` bytes while it lives, so that a
// box, and every child it walks, parses only bytes its payload owns; the old limit comes
// back at the end. Holds() tells whether the reader had all payload bytes.
class cReadWindow {
 public:
  cReadWindow(cReaderEngine& reader, uint32_t payload) : buffer_(reader.buffer) {
    if (!buffer_) return;
    saved_ = buffer_->length;
    const uint32_t pos = buffer_->position;
    const uint32_t held = pos < saved_ ? saved_ - pos : 0;
    holds_ = payload <= held;
    if (holds_) buffer_->length = pos + payload;
  }
  ~cReadWindow() {
    if (buffer_) buffer_->length = saved_;
  }
  cReadWindow(const cReadWindow&) = delete;
  cReadWindow& operator=(const cReadWindow&) = delete;

  bool Holds() const { return holds_; }

 private:
  cBuffer* buffer_;
  uint32_t saved_ = 0;
  bool holds_ = false;
};

// `count` entries of `bytes` each fit in what the reader still holds.
inline bool Fits(const cReaderEngine& reader, uint64_t count, uint64_t bytes) {
  return count * bytes <= reader.Remaining();
}

}  // namespace jpx
}  // namespace qz

#endif
