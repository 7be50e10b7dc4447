/*
 * Keeps the limits and the failure record of the operation running on a thread. A cCallScope
 * publishes its state through a thread-local pointer, so lower layers reach it without being
 * passed it. AdmitLocation is asked before a location is opened and TakeBytes counts what is
 * fetched; both note a refusal in the record through NoteFailure. End must be called before the
 * scope is destroyed, because it completes the record with the status, the box and the codec's
 * message.
 */
#include "stream/callstate.h"

#include <chrono>
#include <cstring>

#include "platform/qzfile.h"

namespace qz {

namespace {

thread_local sCallState* t_call = nullptr;

void CopyText(char* dst, size_t room, const char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  // Longer text is cut to leave room for the zero: with room 8, ten characters become seven. The
  // room must be at least 1.
  if (n >= room) n = room - 1;
  std::memcpy(dst, text, n);
  dst[n] = 0;
}

void Clear(QZ_JP2_FAILURE* failure) {
  const uint32_t size = failure->uStructSize;
  std::memset(failure, 0, sizeof *failure);
  failure->uStructSize = size;
}

}  // namespace

QZ_JP2_EXTERNAL_POLICY DefaultExternalPolicy() {
  QZ_JP2_EXTERNAL_POLICY p{};
  p.uStructSize = sizeof p;
  p.uSchemes = QZ_JP2_SCHEMES_DEFAULT;
  return p;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sCallState* CurrentCall() { return t_call; }

cCallScope::cCallScope(QZ_JP2_FAILURE* failure, const QZ_JP2_EXTERNAL_POLICY& policy,
                       bool refuseExternal) {
  outer_ = t_call;
  // The inner scope stays inactive, so the outer policy, deadline and byte count go on applying
  // and the policy passed here is ignored. Two null records count as the same one.
  if (outer_ && outer_->failure == failure) return;
  active_ = true;
  state_.policy = policy;
  if (refuseExternal) state_.policy.uFlags |= QZ_JP2_EXTERNAL_REFUSE_ALL;
  if (policy.uTimeoutMs) state_.deadline = NowMs() + int64_t(policy.uTimeoutMs);
  state_.failure = failure;
  if (failure) Clear(failure);
  // Otherwise End could take a codec message left by an earlier operation for this one's.
  QzF_ClearLastMessage();
  t_call = &state_;
}

cCallScope::~cCallScope() {
  if (active_) t_call = outer_;
}

int cCallScope::End(int status) {
  QZ_JP2_FAILURE* f = state_.failure;
  if (!active_ || !f) return status;
  // A step may have failed and been recovered from; its note must not outlive a successful
  // operation.
  if (status == QZ_SUCCESS) {
    Clear(f);
    return status;
  }
  f->nStatus = status;
  if (!f->uBoxType && state_.boxType) {
    f->uBoxType = state_.boxType;
    f->uBoxOffset = state_.boxOffset;
  }
  // A decode that failed without a note of its own (through a codec module)
  // still leaves the codec's words.
  const char* codec = QzF_LastMessage();
  if (!f->szMessage[0] && codec && *codec) {
    if (!f->szStep[0]) CopyText(f->szStep, sizeof f->szStep, "decoding the codestream");
    CopyText(f->szMessage, sizeof f->szMessage, codec);
  }
  return status;
}

void NoteFailure(const char* step, const char* location, const char* message) {
  sCallState* call = t_call;
  if (!call || !call->failure || call->failure->szStep[0]) return;
  QZ_JP2_FAILURE* f = call->failure;
  // A non-empty szStep marks the record as taken, so a missing step is stored as "?" to stop later
  // notes from replacing this one.
  CopyText(f->szStep, sizeof f->szStep, step && *step ? step : "?");
  CopyText(f->szLocation, sizeof f->szLocation, location);
  CopyText(f->szMessage, sizeof f->szMessage, message);
}

int64_t TimeLeft() {
  const sCallState* call = t_call;
  if (!call || !call->deadline) return -1;
  const int64_t left = call->deadline - NowMs();
  // A passed deadline is held at 0, since a negative result means that there is no limit.
  return left > 0 ? left : 0;
}

int AdmitLocation(const char* location, uint32_t scheme) {
  const sCallState* call = t_call;
  const QZ_JP2_EXTERNAL_POLICY policy = call ? call->policy : DefaultExternalPolicy();
  if (policy.uFlags & QZ_JP2_EXTERNAL_REFUSE_ALL) {
    NoteFailure("opening external location", location, "external data is refused");
    return QZ_ERR_EXTERNAL_REFUSED;
  }
  if (!(policy.uSchemes & scheme)) {
    NoteFailure("opening external location", location, "the scheme is not allowed");
    return QZ_ERR_EXTERNAL_REFUSED;
  }
  if (TimeLeft() == 0) {
    NoteFailure("opening external location", location, "the time limit was reached");
    return QZ_ERR_EXTERNAL_LIMIT;
  }
  return QZ_SUCCESS;
}

int TakeBytes(const char* location, uint64_t n, bool take) {
  sCallState* call = t_call;
  if (!call || !call->policy.uMaxBytes) return QZ_SUCCESS;
  const uint64_t max = call->policy.uMaxBytes;
  // The first test keeps the subtraction from wrapping. With a limit of 1000 and 900 fetched, 100
  // more bytes pass and 101 are refused.
  if (call->fetched > max || n > max - call->fetched) {
    call->fetched = max + 1;  // every later fetch of the call is refused too
    NoteFailure("fetching external data", location, "the byte limit was reached");
    return QZ_ERR_EXTERNAL_LIMIT;
  }
  // Without take this is only a question: ReadSpans asks for its total first, then the bytes are
  // counted as they are read.
  if (take) call->fetched += n;
  return QZ_SUCCESS;
}

}  // namespace qz
