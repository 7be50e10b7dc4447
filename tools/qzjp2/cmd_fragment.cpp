// cmd_fragment.cpp - `qzjp2 fragment SRC OUT --codestream I --location L --offset O ...
// [--no-write-data]`: a JPX file rewritten with chosen codestreams read from other
// locations, and each moved codestream's bytes written at its offset in its location when
// that is a local file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// Parses moves from the command line, has the library write OUT with those codestreams referenced
// at outside locations, then copies their bytes from SRC to the local ones. Each sMove gathers one
// --codestream with the --location and --offset that follow it. RunFragment turns the moves into a
// table of distinct URLs plus fragment records that index it, and resolves local targets with
// LocalPath before any writing. The file information has to be read before PlaceBytes runs,
// because the source offsets and lengths come from it.
struct sMove {
  unsigned long codestream = 0;
  std::string location;
  unsigned long offset = 0;
  bool hasLocation = false, hasOffset = false;
};

// The local file a location names, or "" for a URL of another kind. A relative name is
// read against the directory of the fragmented file, so it is written there too.
std::string LocalPath(const std::string& location, const std::string& outDir) {
  std::string path = location;
  if (path.compare(0, 7, "file://") == 0) {
    path = path.substr(7);
    if (path.compare(0, 9, "localhost") == 0) path = path.substr(9);
    return path.empty() || path[0] != '/' ? "" : path;
  }
  // The file scheme is already handled above, so a remaining "://" means a URL this tool does not
  // write to.
  if (path.find("://") != std::string::npos) return "";
  if (!path.empty() && path[0] == '/') return path;
  return outDir + path;
}

// Compares device and inode instead of names, so different spellings, hard links and symbolic
// links to one file match. A path that stat cannot reach matches nothing.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// n bytes of `src` at `from` written at `to` of `dst` (created when missing, never cut).
int PlaceBytes(const char* src, uint64_t from, uint64_t n, const std::string& dst, uint64_t to) {
  const int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return QZ_ERR_OPEN_FAILED;
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return QZ_ERR_OPEN_FAILED;
  }
  int status = QZ_SUCCESS;
  std::vector<char> buf(1 << 20);
  while (status == QZ_SUCCESS && n > 0) {
    const size_t want = n < buf.size() ? size_t(n) : buf.size();
    const ssize_t got = pread(in, buf.data(), want, off_t(from));
    if (got <= 0) {
      status = QZ_ERR_READ_FAILED;
      break;
    }
    for (ssize_t done = 0; status == QZ_SUCCESS && done < got;) {
      const ssize_t w = pwrite(out, buf.data() + done, size_t(got - done), off_t(to + uint64_t(done)));
      if (w <= 0) status = QZ_ERR_WRITE_FAILED;
      else done += w;
    }
    from += uint64_t(got);
    to += uint64_t(got);
    n -= uint64_t(got);
  }
  close(in);
  if (close(out) != 0 && status == QZ_SUCCESS) status = QZ_ERR_WRITE_FAILED;
  return status;
}

}  // namespace

int RunFragment(int argc, char** argv) {
  std::vector<const char*> files;
  std::vector<sMove> moves;
  bool noWriteData = false;
  cArgs args("fragment");
  args.Flag("--no-write-data", &noWriteData);
  // --codestream starts a move; --location and --offset fill in the last one.
  args.Value("--codestream", "a codestream number", [&](const char* v) {
    sMove m;
    if (!ParseCount(v, 0xFFFFFFFFul, &m.codestream))
      return args.Error("--codestream needs a codestream number");
    moves.push_back(m);
    return kExitOk;
  });
  args.Value("--location", "a value", [&](const char* v) {
    if (moves.empty()) return args.Error("--location comes after its --codestream");
    moves.back().location = v;
    moves.back().hasLocation = true;
    return kExitOk;
  });
  args.Value("--offset", "a value", [&](const char* v) {
    if (moves.empty()) return args.Error("--offset comes after its --codestream");
    if (!ParseCount(v, 0xFFFFFFFFul, &moves.back().offset))
      return args.Error("--offset needs a number below 2^32, not '%s'", v);
    moves.back().hasOffset = true;
    return kExitOk;
  });
  args.Positionals(2, 2, "SRC and OUT are needed", &files);
  if (int usage = args.Parse(argc, argv)) return usage;
  if (moves.empty()) return args.Error("at least one --codestream is needed");
  for (const sMove& m : moves)
    if (!m.hasLocation || !m.hasOffset)
      return args.Error("--codestream %lu needs its --location and --offset", m.codestream);
  const bool writeData = !noWriteData;

  // One location entry per distinct location, each stored with its terminating zero.
  std::vector<std::string> locations;
  std::vector<QZ_JP2_FRAGMENT> fragments;
  for (const sMove& m : moves) {
    size_t k = 0;
    while (k < locations.size() && locations[k] != m.location) ++k;
    if (k == locations.size()) locations.push_back(m.location);
    fragments.push_back({sizeof(QZ_JP2_FRAGMENT), uint32_t(m.codestream), uint32_t(k + 1), uint32_t(m.offset)});
  }
  std::vector<QZ_JP2_UUID_URL_BOX> urls;
  for (std::string& l : locations) {
    QZ_JP2_UUID_URL_BOX u{};
    u.uStructSize = sizeof u;
    u.pLocation = reinterpret_cast<unsigned char*>(&l[0]);
    u.uLocationSize = uint32_t(l.size() + 1);
    urls.push_back(u);
  }

  const std::string out = files[1];
  const size_t slash = out.rfind('/');
  const std::string outDir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  // Where each moved codestream's bytes go, checked before anything is written.
  std::vector<std::string> targets;
  for (const sMove& m : moves) {
    targets.push_back(writeData ? LocalPath(m.location, outDir) : "");
    const std::string& t = targets.back();
    if (!t.empty() && (SameFile(t, files[0]) || SameFile(t, out)))
      return args.Error("location '%s' is the source or the output itself", m.location.c_str());
  }

  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  std::string what = std::string("reading the file information of ") + files[0];
  int status = Qz_Jp2GetFileInfo(h, files[0], &info);
  if (status == QZ_SUCCESS) {
    what = std::string("fragmenting ") + files[0] + " into " + out;
    status = Qz_Jp2FragmentJpxFile(h, files[0], out.c_str(), urls.data(), unsigned(urls.size()),
                                   fragments.data(), unsigned(fragments.size()));
  }
  for (size_t i = 0; status == QZ_SUCCESS && i < moves.size(); ++i) {
    if (targets[i].empty()) continue;
    const uint32_t c = uint32_t(moves[i].codestream);
    what = "writing codestream " + std::to_string(c) + " into " + targets[i];
    status = PlaceBytes(files[0], info.Codestreams.pDataOffsets[c], info.Codestreams.pDataLengths[c],
                        targets[i], moves[i].offset);
    if (status == QZ_SUCCESS) std::printf("codestream %u: %u bytes at %lu of %s\n", c, info.Codestreams.pDataLengths[c],
                                 moves[i].offset, targets[i].c_str());
  }
  Qz_Jp2FreeFileInfo(h, &info);
  DestroyHandle(h);
  return status == QZ_SUCCESS ? kExitOk : Fail(status, what.c_str());
}

}  // namespace qzjp2tool
