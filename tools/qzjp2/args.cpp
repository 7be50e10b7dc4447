// args.cpp - argument helpers shared by the subcommands.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace qzjp2tool {

// Parses decimal counts strictly and takes --threads out of a subcommand's arguments.
// TakeCodingOptions stores the value in a file-level variable that CodingLoadOptions and
// CodingSaveOptions copy into the structures they return, so it has to run before them for the
// option to take effect.
bool ParseCount(const char* text, unsigned long max, unsigned long* value) {
  // Tested first because strtoul itself would skip leading blanks and accept a sign.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

namespace {
int g_threads = 0;  // --threads, 0: every core
}  // namespace

// Compacts argv in place; *argc changes only on success. A "--" ends the search and stays in argv.
int TakeCodingOptions(const char* command, int* argc, char** argv) {
  int kept = 0;
  bool options = true;
  for (int i = 0; i < *argc; ++i) {
    if (options && std::strcmp(argv[i], "--") == 0) options = false;
    if (!options || std::strcmp(argv[i], "--threads") != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    unsigned long n = 0;
    if (i + 1 >= *argc) return UsageError("%s: --threads needs a value", command);
    if (!ParseCount(argv[++i], 256, &n))
      return UsageError("%s: --threads takes 0 (every core) to 256, not '%s'", command, argv[i]);
    g_threads = int(n);
  }
  *argc = kept;
  return kExitOk;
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

}  // namespace qzjp2tool
