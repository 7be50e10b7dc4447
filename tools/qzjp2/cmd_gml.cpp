// cmd_gml.cpp - `qzjp2 gml read FILE [OUTDIR] [--force]` and `qzjp2 gml append FILE
// NAME=XMLFILE...`: the GML documents of a JPX file, listed, written into OUTDIR (made
// when missing) or appended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// A label as text for a terminal: bytes outside printable ASCII as \xHH.
std::string Printable(const unsigned char* p, uint32_t n) {
  std::string out;
  char hex[5];
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      out += char(p[i]);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      out += hex;
    }
  }
  return out;
}

// A file name made from a label that names nothing but a file in the output directory:
// final zero bytes dropped, letters, digits, '.', '-' and '_' kept, every other byte
// (path separators included) becomes '_', leading dots become '_', and ".xml" is added. Labels come from the file
// being read, so they are never trusted as paths.
std::string SafeName(const unsigned char* p, uint32_t n) {
  while (n > 0 && p[n - 1] == 0) --n;  // a label may end in a zero byte
  std::string name;
  for (uint32_t i = 0; i < n && name.size() < 200; ++i) {
    const unsigned char c = p[i];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    name += kept ? char(c) : '_';
  }
  for (char& c : name) {
    if (c != '.') break;
    c = '_';
  }
  if (name.empty()) name = "gml";
  return name + ".xml";
}

// Writes the block to dir/name; an existing file is refused unless `force`, and a link
// is never followed. QZ_SUCCESS, QZ_ERR_OPEN_FAILED (errno kept) or QZ_ERR_WRITE_FAILED.
int WriteDocument(const std::string& path, const unsigned char* p, uint32_t n, bool force) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return QZ_ERR_OPEN_FAILED;
  int status = QZ_SUCCESS;
  uint32_t done = 0;
  while (status == QZ_SUCCESS && done < n) {
    const ssize_t w = write(fd, p + done, n - done);
    if (w <= 0) status = QZ_ERR_WRITE_FAILED;
    else done += uint32_t(w);
  }
  if (close(fd) != 0) status = QZ_ERR_WRITE_FAILED;
  return status;
}

// The output directory, made when it is missing: one level, as mkdir makes it (0777 less
// the umask). QZ_SUCCESS when `dir` is a directory then, else QZ_ERR_OPEN_FAILED.
int MakeDirectory(const char* dir, std::string* what) {
  struct stat st;
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return QZ_SUCCESS;
    *what = std::string("writing into ") + dir + ": it is not a directory";
    return QZ_ERR_OPEN_FAILED;
  }
  if (mkdir(dir, 0777) == 0) return QZ_SUCCESS;
  *what = std::string("creating the directory ") + dir + ": " + std::strerror(errno);
  return QZ_ERR_OPEN_FAILED;
}

}  // namespace

int RunGmlRead(int argc, char** argv) {
  std::vector<const char*> words;
  bool force = false;
  cArgs args("gml read");
  args.Flag("--force", &force).Positionals(1, 2, "FILE is needed", &words);
  if (int usage = args.Parse(argc, argv)) return usage;
  const char* file = words[0];
  const char* dir = words.size() > 1 ? words[1] : nullptr;

  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  QZ_JP2_GMLDATA gml{sizeof gml, nullptr, 0};
  std::string what = std::string("reading the GML data of ") + file;
  int status = Qz_Jp2ReadGMLData(h, file, &gml);
  if (status == QZ_SUCCESS && dir) status = MakeDirectory(dir, &what);
  std::set<std::string> used;
  for (uint32_t i = 0; status == QZ_SUCCESS && i < gml.uEntryCount; ++i) {
    const QZ_JP2_GMLENTRY& e = gml.pEntries[i];
    std::printf("%u\t%s\t%u bytes", i, Printable(e.pLabel, e.uLabelSize).c_str(), e.uXmlSize);
    if (dir) {
      std::string name = SafeName(e.pLabel, e.uLabelSize);
      // Two labels that make the same name keep apart.
      if (!used.insert(name).second) {
        name = name.substr(0, name.size() - 4) + "-" + std::to_string(i) + ".xml";
        used.insert(name);
      }
      const std::string path = std::string(dir) + "/" + name;
      status = WriteDocument(path, e.pXml, e.uXmlSize, force);
      if (status != QZ_SUCCESS) {
        what = "writing " + path +
               (errno == EEXIST ? " (it exists; --force overwrites it)" : std::string(": ") + std::strerror(errno));
      } else {
        std::printf("\t%s", path.c_str());
      }
    }
    std::printf("\n");
  }
  Qz_Jp2FreeGMLData(h, &gml);
  DestroyHandle(h);
  if (std::fflush(stdout) != 0 && status == QZ_SUCCESS) return Fail(QZ_ERR_WRITE_FAILED, "writing the list");
  return status == QZ_SUCCESS ? kExitOk : Fail(status, what.c_str());
}

int RunGmlAppend(int argc, char** argv) {
  std::vector<const char*> words;
  cArgs args("gml append");
  args.Positionals(2, SIZE_MAX, "FILE and at least one NAME=XMLFILE are needed", &words);
  if (int usage = args.Parse(argc, argv)) return usage;
  const char* file = words[0];
  std::vector<std::string> names;
  std::vector<std::vector<unsigned char>> documents;
  for (size_t i = 1; i < words.size(); ++i) {
    const char* eq = std::strchr(words[i], '=');
    if (!eq) return args.Error("'%s' is not NAME=XMLFILE", words[i]);
    names.emplace_back(words[i], size_t(eq - words[i]));
    documents.emplace_back();
    if (!ReadWholeFile(eq + 1, &documents.back()))
      return Fail(QZ_ERR_OPEN_FAILED, (std::string("reading ") + (eq + 1)).c_str());
  }
  std::vector<QZ_JP2_GMLENTRY> entries;
  for (size_t i = 0; i < names.size(); ++i)
    entries.push_back({reinterpret_cast<unsigned char*>(&names[i][0]), uint32_t(names[i].size()),
                       documents[i].data(), uint32_t(documents[i].size())});
  QZ_JP2_GMLDATA gml{sizeof gml, entries.data(), uint32_t(entries.size())};
  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  const int status = Qz_Jp2AppendGMLData(h, file, &gml);
  DestroyHandle(h);
  return status == QZ_SUCCESS ? kExitOk
                     : Fail(status, (std::string("appending GML data to ") + file).c_str());
}

}  // namespace qzjp2tool
