// args.cpp - argument helpers shared by the subcommands.
#include <cerrno>
#include <cstdlib>

#include "tool.h"

namespace qzjp2tool {

bool ParseCount(const char* text, unsigned long max, unsigned long* value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace qzjp2tool
