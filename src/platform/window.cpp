// window.cpp - the codestream window.
#include "platform/window.h"

#include <limits>

#include "qzjp2/qzjp2.h"

namespace qz {

namespace {
// The highest offset a signed 64-bit seek can carry. Comparing with it before casting or adding
// keeps the unsigned start and length from turning negative or wrapping.
constexpr uint64_t kMaxOffset = uint64_t(std::numeric_limits<int64_t>::max());
}

cCodestreamWindow::cCodestreamWindow(int fd, uint64_t start, uint64_t length)
    : fd_(fd), rawStart_(start), rawLength_(length) {}

cCodestreamWindow::~cCodestreamWindow() { Uninstall(); }

int cCodestreamWindow::Install() {
  if (installed_) return QZ_SUCCESS;
  if (rawStart_ > kMaxOffset) return QZ_ERR_BAD_PARAMETER;
  start_ = int64_t(rawStart_);
  bounded_ = rawLength_ != kWindowToEnd;
  if (bounded_) {
    // Tested as a subtraction because the sum of two 64-bit values could wrap; rawStart_ is
    // already known to be at most kMaxOffset, so the difference cannot.
    if (rawLength_ > kMaxOffset - rawStart_) return QZ_ERR_BAD_PARAMETER;
    end_ = int64_t(rawStart_ + rawLength_);
  }
  // The old record must be saved before it is replaced, since the callbacks forward through
  // saved_. While installed, mine_ points back at this object, so it has to stay alive and in
  // place.
  QzK_GetRedirectIO(&saved_);
  mine_.pfnOpen = &OpenFn;
  mine_.pfnRead = &ReadFn;
  mine_.pfnWrite = &WriteFn;
  mine_.pfnSeek = &SeekFn;
  mine_.pfnClose = &CloseFn;
  mine_.pUser = this;
  QzK_SetRedirectIO(&mine_);
  installed_ = true;
  return QZ_SUCCESS;
}

// The second call does nothing, so the destructor can follow an explicit Uninstall. Nested windows
// must come off in reverse order, since each puts back the record it found.
void cCodestreamWindow::Uninstall() {
  if (!installed_) return;
  QzK_SetRedirectIO(&saved_);
  installed_ = false;
}

int cCodestreamWindow::OpenFn(const char*, int, int, void* user) {
  auto* w = static_cast<cCodestreamWindow*>(user);
  // Nothing is opened here: the input already is, so it is moved to the window's first byte and
  // its own descriptor is handed out.
  if (QzK_SeekVia(&w->saved_, w->fd_, w->start_, QZK_SEEK_SET) != w->start_) return -1;
  return w->fd_;
}

uint32_t cCodestreamWindow::ReadFn(int fd, void* buffer, uint32_t count, void* user) {
  auto* w = static_cast<cCodestreamWindow*>(user);
  if (w->bounded_) {
    // The bytes after the codestream belong to other boxes: the decoder never sees them.
    int64_t pos = QzK_SeekVia(&w->saved_, fd, 0, QZK_SEEK_CUR);
    if (pos < 0 || pos >= w->end_) return 0;
    // With end_ at 500 and the position at 480, a request for 64 bytes is cut to 20.
    if (uint64_t(w->end_ - pos) < count) count = uint32_t(w->end_ - pos);
  }
  return QzK_ReadVia(&w->saved_, fd, buffer, count);
}

uint32_t cCodestreamWindow::WriteFn(int fd, const void* buffer, uint32_t count, void* user) {
  auto* w = static_cast<cCodestreamWindow*>(user);
  return QzK_WriteVia(&w->saved_, fd, buffer, count);
}

int64_t cCodestreamWindow::SeekFn(int fd, int64_t offset, int origin, void* user) {
  auto* w = static_cast<cCodestreamWindow*>(user);
  // Every origin becomes an absolute target, so a seek before the window's first byte
  // fails without moving the input, as a seek before the start of a file would.
  int64_t base;
  switch (origin) {
    case QZK_SEEK_SET:
      base = w->start_;
      break;
    case QZK_SEEK_CUR:
      base = QzK_SeekVia(&w->saved_, fd, 0, QZK_SEEK_CUR);
      break;
    case QZK_SEEK_END:
      if (w->bounded_) {
        base = w->end_;
      } else {
        int64_t here = QzK_SeekVia(&w->saved_, fd, 0, QZK_SEEK_CUR);
        base = QzK_SeekVia(&w->saved_, fd, 0, QZK_SEEK_END);
        // Finding the end moved the input; it goes back first, so that a target refused below
        // leaves the position unchanged.
        if (here >= 0 && QzK_SeekVia(&w->saved_, fd, here, QZK_SEEK_SET) != here) return -1;
      }
      break;
    default:
      return -1;
  }
  if (base < 0) return -1;
  // With start_ at 100 and base at 150, an offset of -60 gives 90 and is refused, while -50 gives
  // 100, which is returned as 0.
  if (offset > 0 ? offset > std::numeric_limits<int64_t>::max() - base : base + offset < w->start_)
    return -1;
  int64_t result = QzK_SeekVia(&w->saved_, fd, base + offset, QZK_SEEK_SET);
  return result < 0 ? -1 : result - w->start_;
}

// The descriptor belongs to whoever made the window and is still needed after the call, for
// instance by SeekPastWindow.
int cCodestreamWindow::CloseFn(int, void*) { return 0; }

int SeekPastWindow(int fd, uint64_t start, uint64_t length) {
  int64_t r;
  if (length == kWindowToEnd) {
    r = QzK_Seek(fd, 0, QZK_SEEK_END);
  } else {
    if (start > kMaxOffset || length > kMaxOffset - start) return QZ_ERR_READ_FAILED;
    r = QzK_Seek(fd, int64_t(start + length), QZK_SEEK_SET);
  }
  return r < 0 ? QZ_ERR_READ_FAILED : QZ_SUCCESS;
}

}  // namespace qz

