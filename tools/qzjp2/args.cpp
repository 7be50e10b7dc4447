// args.cpp - the arguments of every command: options by name, their values checked as
// they are met, the positionals in order, the coding options the dispatcher takes out,
// and whether help is asked for.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool.h"

namespace qzjp2tool {

// Reads a plain decimal number from 0 to max. The first character must be a digit because strtoul
// would skip blanks and accept a sign, turning "-1" into a huge value. With max 256, "256" passes
// while "257", "12x" and an empty text fail, and a failure leaves *value as it was.
bool ParseCount(const char* text, unsigned long max, unsigned long* value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // On overflow strtoul returns the largest unsigned long, which can equal max where that type has
  // 32 bits, so errno must be checked besides the range.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// Unlike ParseCount this lets strtol take leading blanks and a sign. The range lo to hi must lie
// within int, since the result is cast after the check.
bool ParseInt(const char* text, long lo, long hi, int* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *value = int(v);
  return true;
}

// Words after "--" are operands, so a "--help" there does not ask for help.
bool WantsHelp(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// The null `needs` is what tells Scan that the option takes no value. *set is written only when
// the option is met, so the caller's initial value is the default.
cArgs& cArgs::Flag(const char* name, bool* set) {
  options_.push_back({name, nullptr, [set](const char*) {
                        *set = true;
                        return kExitOk;
                      }});
  return *this;
}

// Any result of `take` other than kExitOk ends the scan and becomes its result.
cArgs& cArgs::Value(const char* name, const char* needs, std::function<int(const char*)> take) {
  options_.push_back({name, needs, std::move(take)});
  return *this;
}

// Keeps the pointer to the word in argv, not a copy; when the option is repeated, the last one
// wins.
cArgs& cArgs::Text(const char* name, const char* needs, const char** value) {
  return Value(name, needs, [value](const char* v) {
    *value = v;
    return kExitOk;
  });
}

// The callback holds `this` for its error message, so the object must stay in place until the scan
// is done.
cArgs& cArgs::Count(const char* name, const char* needs, unsigned long max, const char* takes,
                    unsigned long* value) {
  return Value(name, needs, [this, name, max, takes, value](const char* v) {
    return ParseCount(v, max, value) ? kExitOk : Error("%s takes %s, not '%s'", name, takes, v);
  });
}

cArgs& cArgs::Positionals(size_t least, size_t most, const char* missing,
                          std::vector<const char*>* into) {
  least_ = least;
  most_ = most;
  missing_ = missing;
  positionals_ = into;
  return *this;
}

// Formats twice, first to measure and then to write. The first pass uses up its va_list, hence the
// copy. The finished text goes through "%s", so a percent sign in a user's word is not read as a
// format.
int cArgs::Error(const char* fmt, ...) const {
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string message(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&message[0], size_t(n) + 1, fmt, again);
  va_end(again);
  return UsageError("%s: %s", command_, message.c_str());
}

const cArgs::sOption* cArgs::Find(const char* name) const {
  for (const sOption& o : options_)
    if (std::strcmp(o.name, name) == 0) return &o;
  return nullptr;
}

// With `all` set, every word must be an option or a positional. Without it, known options are
// removed and the rest moves to the front: "x --threads 4 y" becomes "x y" with *argc 2. On an
// error *argc keeps its old value.
int cArgs::Scan(int* argc, char** argv, bool all) {
  int kept = 0;
  bool options = !options_.empty();  // a command without options takes every word as it is
  for (int i = 0; i < *argc; ++i) {
    const char* a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
      // When only taking options out, "--" stays in argv, so that a later Parse still knows where
      // the options end.
      if (all) continue;
    }
    const sOption* o = options ? Find(a) : nullptr;
    if (o) {
      const char* value = nullptr;
      if (o->needs) {
        if (i + 1 >= *argc) return Error("%s needs %s", a, o->needs);
        // The next word is the value whatever it looks like, even "--" or another option's name.
        value = argv[++i];
      }
      const int taken = o->take(value);
      if (taken != kExitOk) return taken;
    } else if (!all) {
      argv[kept++] = argv[i];
    } else if (options && a[0] == '-' && a[1]) {
      // A lone "-" is not an option and goes on to the positionals.
      return Error("unknown option '%s'", a);
    } else if (!positionals_ || positionals_->size() >= most_) {
      return Error("unexpected argument '%s'", a);
    } else {
      positionals_->push_back(a);
    }
  }
  if (!all) {
    *argc = kept;
    return kExitOk;
  }
  const size_t given = positionals_ ? positionals_->size() : 0;
  return given < least_ ? Error("%s", missing_) : kExitOk;
}

int cArgs::Parse(int argc, char** argv) { return Scan(&argc, argv, true); }

int cArgs::TakeOut(int* argc, char** argv) { return Scan(argc, argv, false); }

namespace {
int g_threads = 0;  // --threads, 0: every core
}  // namespace

// To be called before CodingLoadOptions and CodingSaveOptions, which copy g_threads. A successful
// call without "--threads" sets it back to 0; a failed one leaves it alone.
int TakeCodingOptions(const char* command, int* argc, char** argv) {
  unsigned long threads = 0;
  cArgs args(command);
  args.Count("--threads", "a value", 256, "0 (every core) to 256", &threads);
  const int taken = args.TakeOut(argc, argv);
  if (taken == kExitOk) g_threads = int(threads);
  return taken;
}

int TakeReadingOptions(const char* command, int* argc, char** argv) {
  bool noExternal = false;
  cArgs args(command);
  args.Flag("--no-external", &noExternal);
  const int taken = args.TakeOut(argc, argv);
  if (taken == kExitOk) SetNoExternal(noExternal);
  return taken;
}

LOADFILEOPTION CodingLoadOptions() {
  LOADFILEOPTION o;
  std::memset(&o, 0, sizeof o);
  o.uStructSize = sizeof o;
  o.Threads = g_threads;
  return o;
}

SAVEFILEOPTION CodingSaveOptions() {
  SAVEFILEOPTION o;
  std::memset(&o, 0, sizeof o);
  o.uStructSize = sizeof o;
  o.PageNumber = 1;
  o.Threads = g_threads;
  return o;
}

int ParseJsonFile(const char* command, int argc, char** argv, bool* json, const char** file) {
  std::vector<const char*> files;
  cArgs args(command);
  args.Flag("--json", json).Positionals(1, 1, "a FILE is needed", &files);
  const int usage = args.Parse(argc, argv);
  // At least one positional is certain here, so files[0] exists; on a usage error *file is not
  // written.
  if (usage == kExitOk) *file = files[0];
  return usage;
}

}  // namespace qzjp2tool
