// cmd_box.cpp - `qzjp2 box get FILE KIND [INDEX] [-o OUT]`: one box's payload as it stands in
// the file, fetched with Qz_Jp2ReadBox.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "box/boxkinds.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// The kinds `box get` takes, as the message of an unknown one lists them: those of JP2
// files, then those of JPX files alone.
std::string KindNames() {
  std::string jp2, jpx;
  for (size_t i = 0; i < qz::kBoxKindCount; ++i) {
    const qz::sBoxKind& k = qz::kBoxKinds[i];
    if (!k.kind) continue;
    std::string& list = k.jp2Record ? jp2 : jpx;
    list += (list.empty() ? "" : ", ") + std::string(k.kind);
  }
  return jp2 + "; on JPX files also " + jpx;
}

// Copies n bytes at offset of the file to out: 1, -14 or -7.
int CopyRange(const char* file, uint32_t offset, uint32_t n, FILE* out) {
  FILE* in = std::fopen(file, "rb");
  if (!in) return QZ_ERR_OPEN_FAILED;
  int status = std::fseek(in, long(offset), SEEK_SET) == 0 ? 1 : QZ_ERR_READ_FAILED;
  char buf[65536];
  while (status == 1 && n > 0) {
    size_t want = n < sizeof buf ? n : sizeof buf;
    size_t got = std::fread(buf, 1, want, in);
    if (got != want) status = QZ_ERR_READ_FAILED;
    if (got && std::fwrite(buf, 1, got, out) != got) status = QZ_ERR_WRITE_FAILED;
    n -= uint32_t(got);
  }
  std::fclose(in);
  return status;
}

}  // namespace

int RunBoxGet(int argc, char** argv) {
  std::vector<const char*> args;
  const char* outPath = nullptr;
  cArgs parse("box get");
  parse.Text("-o", "a file name", &outPath).Positionals(2, 3, "FILE and KIND are needed", &args);
  if (int usage = parse.Parse(argc, argv)) return usage;
  const char* file = args[0];
  const qz::sBoxKind* kind = qz::FindKindName(args[1]);
  if (!kind) return parse.Error("unknown KIND '%s' (%s)", args[1], KindNames().c_str());
  unsigned long index = 0;
  if (args.size() > 2 && !ParseCount(args[2], 0xFFFFFFFFul, &index))
    return parse.Error("INDEX must be a number, not '%s'", args[2]);

  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  // The record kind follows the file's format; the file information also says where the
  // payload lies, so that it is written exactly as the file holds it.
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  std::string what = std::string("reading the file information of ") + file;
  int status = Qz_Jp2GetFileInfo(h, file, &info);
  int type = 0;
  if (status == 1) {
    what = std::string("reading box ") + kind->kind + " " + std::to_string(index) + " of " + file;
    if (info.uFormat == JP2_FORMAT_JPX)
      type = kind->jpxRecord;
    else if (info.uFormat == JP2_FORMAT_JP2)
      type = kind->jp2Record;
    else
      status = QZ_ERR_UNSUPPORTED_CONTENT;  // neither JP2 nor JPX: no boxes to fetch
    if (status == 1 && type == 0) status = QZ_ERR_BAD_PARAMETER;  // a JPX-only kind
  }
  void* records = nullptr;
  if (status == 1) status = Qz_Jp2ReadBox(h, file, eJP2BOXTYPE(type), &records, unsigned(index));
  if (records) Qz_Jp2FreeBoxes(h, eJP2BOXTYPE(type), records, 1);
  const QZ_JP2_BOX_LOCATIONS& table = info.*kind->table;
  if (status == 1 && index >= table.uCount) status = QZ_ERR_BAD_PARAMETER;
  if (status == 1) {
    FILE* out = outPath ? std::fopen(outPath, "wb") : stdout;
    if (!out) {
      status = QZ_ERR_OPEN_FAILED;
      what = std::string("creating ") + outPath;
    } else {
      status = CopyRange(file, table.pDataOffsets[index], table.pDataLengths[index], out);
      if (outPath ? std::fclose(out) != 0 : std::fflush(out) != 0) status = QZ_ERR_WRITE_FAILED;
      if (status != 1) what = std::string("writing the payload of ") + file;
    }
  }
  Qz_Jp2FreeFileInfo(h, &info);
  DestroyHandle(h);
  return status == 1 ? kExitOk : Fail(status, what.c_str());
}

}  // namespace qzjp2tool
