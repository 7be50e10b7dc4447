// status.cpp - names of the statuses the library, the kernel and the file library return.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// Names status codes and reports failures on stderr with whatever detail the library kept. Handles
// made by NewHandle are listed per thread; DestroyHandle takes them off the list and saves their
// last failure first. Fail can therefore still explain an error after its handle is gone, through
// LastFailure and FailureDetail. The refusal of external data is one flag for the whole process,
// applied as each handle is made.
struct sStatusName {
  int code;
  const char* name;
};

// Builds the code and its text from one token, so the two cannot disagree.
#define QZ_NAME(code) {code, #code}
const sStatusName kNames[] = {
    QZ_NAME(QZ_SUCCESS),
    QZ_NAME(QZ_ERR_OUT_OF_MEMORY),
    QZ_NAME(QZ_ERR_BITMAP_MISSING),
    QZ_NAME(QZ_ERR_WRITE_FAILED),
    QZ_NAME(QZ_ERR_READ_FAILED),
    QZ_NAME(QZ_ERR_WRONG_FORMAT),
    QZ_NAME(QZ_ERR_NO_IMAGE),
    QZ_NAME(QZ_ERR_BAD_PARAMETER),
    QZ_NAME(QZ_ERR_OPEN_FAILED),
    QZ_NAME(QZ_ERR_NOT_SUPPORTED),
    QZ_NAME(QZ_ERR_BAD_BITS_PER_PIXEL),
    QZ_NAME(QZ_ERR_BOX_NOT_SET),
    QZ_NAME(QZ_ERR_BAD_HANDLE),
    QZ_NAME(QZ_ERR_NO_BOX_HEADER),
    QZ_NAME(QZ_ERR_INVALID_DATA),
    QZ_NAME(QZ_ERR_NOT_JP2_FILE),
    QZ_NAME(QZ_ERR_UNSUPPORTED_CONTENT),
    QZ_NAME(QZ_ERR_BOX_INCOMPLETE),
    QZ_NAME(QZ_ERR_BITS_PER_PIXEL_RANGE),
    QZ_NAME(QZ_ERR_STRUCT_SIZE),
    QZ_NAME(QZ_ERR_NULL_POINTER),
    QZ_NAME(QZ_ERR_BOX_NOT_FOUND),
    QZ_NAME(QZ_ERR_NO_BITMAP_DEPTH),
    QZ_NAME(QZ_ERR_EXTERNAL_REFUSED),
    QZ_NAME(QZ_ERR_EXTERNAL_LIMIT),
    // codec modules that are missing or lack their load entry, one code per slot
    QZ_NAME(QZ_ERR_CODEC_SLOT0),
    QZ_NAME(QZ_ERR_CODEC_SLOT1),
    QZ_NAME(QZ_ERR_CODEC_SLOT2),
    QZ_NAME(QZ_ERR_CODEC_SLOT3),
    QZ_NAME(QZ_ERR_CODEC_SLOT4),
    QZ_NAME(QZ_ERR_CODEC_SLOT5),
    QZ_NAME(QZ_ERR_CODEC_SLOT6),
    QZ_NAME(QZ_ERR_CODEC_SLOT7),
    QZ_NAME(QZ_ERR_CODEC_SLOT8),
    QZ_NAME(QZ_ERR_CODEC_SLOT9),
    QZ_NAME(QZ_ERR_CODEC_SLOT10),
    // the codestream file library
    QZ_NAME(QZF_ERR_DECODE),
    QZ_NAME(QZF_ERR_ENCODE),
    QZ_NAME(QZF_ERR_NO_ROOM),
    QZ_NAME(QZF_ERR_FORMAT),
    QZ_NAME(QZF_ERR_UNSUPPORTED),
    QZ_NAME(QZF_ERR_REGION),
    QZ_NAME(QZF_ERR_REDUCE),
    QZ_NAME(QZF_ERR_COMPONENT),
};
#undef QZ_NAME

}  // namespace

const char* StatusName(int code) {
  for (const sStatusName& n : kNames)
    if (n.code == code) return n.name;
  return nullptr;
}

namespace {

// Read only in NewHandle, so it must be set before the handles it should cover are made.
bool g_noExternal = false;
// Per thread: the Python package makes handles on many threads at once.
thread_local std::vector<HJP2FILEFORMAT> t_live;  // this thread's handles, newest last
thread_local QZ_JP2_FAILURE t_kept{};             // the last failure of one destroyed since

}  // namespace

// `out` is written only when true is returned. The status must match exactly, so a handle that
// failed for another reason does not lend its detail to this code.
bool LastFailure(int code, QZ_JP2_FAILURE* out) {
  for (auto it = t_live.rbegin(); it != t_live.rend(); ++it) {
    QZ_JP2_FAILURE f{};
    f.uStructSize = sizeof f;
    if (Qz_Jp2GetLastFailure(*it, &f) == QZ_SUCCESS && f.nStatus == code) {
      *out = f;
      return true;
    }
  }
  // A cleared record has status 0, so code 0 is ruled out here or it would match an empty record.
  if (t_kept.nStatus == code && code != 0) {
    *out = t_kept;
    return true;
  }
  return false;
}

void SetNoExternal(bool refuse) { g_noExternal = refuse; }

HJP2FILEFORMAT NewHandle() {
  t_kept = QZ_JP2_FAILURE{};  // what a handle of an earlier call met is not this one's
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return h;
  if (g_noExternal) {
    // The policy is read first and one flag added, so the handle's other settings are kept.
    QZ_JP2_EXTERNAL_POLICY policy{};
    policy.uStructSize = sizeof policy;
    Qz_Jp2GetExternalPolicy(h, &policy);
    policy.uFlags |= QZ_JP2_EXTERNAL_REFUSE_ALL;
    Qz_Jp2SetExternalPolicy(h, &policy);
  }
  t_live.push_back(h);
  return h;
}

// Call this on the thread that made the handle, since only the calling thread's list is searched.
// Null is ignored.
void DestroyHandle(HJP2FILEFORMAT h) {
  if (!h) return;
  QZ_JP2_FAILURE f{};
  f.uStructSize = sizeof f;
  // The failure has to be fetched while the handle still exists. It replaces the one kept from an
  // earlier handle.
  if (Qz_Jp2GetLastFailure(h, &f) == QZ_SUCCESS) t_kept = f;
  for (auto it = t_live.begin(); it != t_live.end(); ++it)
    if (*it == h) {
      t_live.erase(it);
      break;
    }
  Qz_Jp2Destroy(h);
}

std::string FailureDetail(const QZ_JP2_FAILURE& f) {
  std::string line;
  if (f.uBoxType) {
    char type[5];
    for (int i = 0; i < 4; ++i) {
      // The box type is four characters, high byte first: 0x6674626C reads "ftbl". Unprintable
      // bytes become '?' so they cannot upset the terminal.
      const char c = char(f.uBoxType >> (24 - 8 * i));
      type[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    type[4] = 0;
    line = std::string("in box ") + type + " at " + std::to_string(f.uBoxOffset);
  }
  // Empty parts are skipped, and the joint goes in only when something precedes it, so the line
  // never starts with a separator.
  auto add = [&line](const char* text, const char* joint) {
    if (!*text) return;
    if (!line.empty()) line += joint;
    line += text;
  };
  add(f.szStep, ": ");
  // A location follows its step after a space, as in "opening external file /x"; without a step it
  // is set off by a colon.
  add(f.szLocation, f.szStep[0] ? " " : ": ");
  add(f.szMessage, ": ");
  return line;
}

// The detail line appears only when LastFailure finds this same code and the text is not empty.
int Fail(int code, const char* what) {
  const char* name = StatusName(code);
  std::fprintf(stderr, "qzjp2: %s (%d): %s\n", name ? name : "QZ_ERR_UNKNOWN", code, what);
  QZ_JP2_FAILURE f{};
  if (LastFailure(code, &f)) {
    const std::string detail = FailureDetail(f);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  }
  return kExitFailed;
}

int UsageError(const char* fmt, ...) {
  std::fputs("qzjp2: ", stderr);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputs(" (try 'qzjp2 --help')\n", stderr);
  return kExitUsage;
}

}  // namespace qzjp2tool
