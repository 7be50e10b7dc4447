// readfile.cpp - a data file read whole, for the commands that append what files hold.
#include <cstdio>
#include <vector>

#include "tool.h"

namespace qzjp2tool {

bool ReadWholeFile(const char* path, std::vector<unsigned char>* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + got);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok && out->size() <= 0xFFFFFFFFull;
}

}  // namespace qzjp2tool
