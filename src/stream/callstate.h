// callstate.h - what one operation on a handle may fetch from elsewhere, and what it met
// when it failed.
//
// An operation on a handle runs inside a cCallScope on the caller's thread. The layers
// that reach outside the file (the location reader), walk its boxes or decode note what
// they meet in the scope's state; the scope turns that into the handle's failure record
// when the operation ends. Code that runs outside any scope meets the default policy and
// records nothing.
#ifndef QZJP2_STREAM_CALLSTATE_H
#define QZJP2_STREAM_CALLSTATE_H

#include <cstdint>

#include "qzjp2/qzjp2.h"

namespace qz {

// A new handle's policy.
QZ_JP2_EXTERNAL_POLICY DefaultExternalPolicy();

struct sCallState {
  QZ_JP2_EXTERNAL_POLICY policy;
  uint64_t fetched = 0;  // bytes fetched from external locations so far
  int64_t deadline = 0;  // steady-clock milliseconds; 0: none
  QZ_JP2_FAILURE* failure = nullptr;
  // The top-level box the last walk is in; type 0 when the walk ran to the end.
  uint32_t boxType = 0;
  uint64_t boxOffset = 0;

  void InBox(uint32_t type, uint64_t offset) {
    boxType = type;
    boxOffset = offset;
  }
  void WalkEnded() { boxType = 0; }
};

// The state of the operation running on this thread; null outside every scope.
sCallState* CurrentCall();

class cCallScope {
 public:
  // `failure` is cleared (its uStructSize kept); `refuseExternal` adds REFUSE_ALL to the
  // policy for this operation. A scope opened inside another on the same record (an
  // operation built on another) leaves the outer one in charge.
  cCallScope(QZ_JP2_FAILURE* failure, const QZ_JP2_EXTERNAL_POLICY& policy, bool refuseExternal);
  ~cCallScope();
  cCallScope(const cCallScope&) = delete;
  cCallScope& operator=(const cCallScope&) = delete;

  // The operation's status, recorded in the failure record when it is not QZ_SUCCESS.
  int End(int status);

 private:
  sCallState state_;
  sCallState* outer_ = nullptr;
  bool active_ = false;
};

// Notes the step that failed, the external location involved and the system's or codec's
// message (each may be null). The first note of an operation is the one kept: it is the
// innermost, nearest the cause.
void NoteFailure(const char* step, const char* location, const char* message);

// The policy's say on opening `location`, whose scheme is one of QZ_JP2_SCHEME_*:
// QZ_SUCCESS, QZ_ERR_EXTERNAL_REFUSED, or QZ_ERR_EXTERNAL_LIMIT when the time is up; noted.
int AdmitLocation(const char* location, uint32_t scheme);
// Room for `n` more bytes within the byte limit: QZ_SUCCESS or QZ_ERR_EXTERNAL_LIMIT (noted
// for `location`). With `take` the bytes count as fetched.
int TakeBytes(const char* location, uint64_t n, bool take = true);
// Milliseconds left of the time limit: -1 without one, 0 when it has passed.
int64_t TimeLeft();

// The steady clock in milliseconds.
int64_t NowMs();

}  // namespace qz

#endif
