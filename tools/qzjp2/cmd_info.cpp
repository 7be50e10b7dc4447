// cmd_info.cpp - `qzjp2 info [--json] FILE`: the file information of a JP2 or JPX file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "box/boxkinds.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

const char* FormatName(uint32_t format) {
  return format == JP2_FORMAT_JP2 ? "JP2" : format == JP2_FORMAT_JPX ? "JPX" : "neither JP2 nor JPX";
}

void PrintJson(const QZ_JP2_FILEINFO& info, const QZ_JP2_RESOLUTION_BOX* res) {
  std::printf("{\"format\": %u, \"frames\": [", info.uFormat);
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    std::printf("%s{\"width\": %u, \"height\": %u, \"bits_per_pixel\": %u, \"codestreams\": [",
                i ? ", " : "", f.uWidth, f.uHeight, f.uBitsPerPixel);
    for (uint32_t k = 0; k < f.uCodestreamCount; ++k)
      std::printf("%s%u", k ? ", " : "", f.pCodestreams[k]);
    std::printf("]}");
  }
  std::printf("], \"boxes\": {");
  bool firstTable = true;
  for (const qz::sFileInfoTable& t : qz::kFileInfoTables) {
    const QZ_JP2_BOX_LOCATIONS& loc = info.*t.table;
    std::printf("%s\"%s\": [", firstTable ? "" : ", ", t.name);
    firstTable = false;
    for (uint32_t i = 0; i < loc.uCount; ++i)
      std::printf("%s{\"box_offset\": %u, \"box_length\": %u, \"data_offset\": %u, "
                  "\"data_length\": %u}",
                  i ? ", " : "", loc.pBoxOffsets[i], loc.pBoxLengths[i], loc.pDataOffsets[i],
                  loc.pDataLengths[i]);
    std::printf("]");
  }
  std::printf("}");
  if (res)
    std::printf(", \"resolution\": {\"capture\": [%u, %u], \"display\": [%u, %u]}",
                res->uCaptureXResolution, res->uCaptureYResolution, res->uDisplayXResolution,
                res->uDisplayYResolution);
  std::printf("}\n");
}

void PrintText(const char* file, const QZ_JP2_FILEINFO& info, const QZ_JP2_RESOLUTION_BOX* res) {
  std::printf("%s: %s (format %u)\n", file, FormatName(info.uFormat), info.uFormat);
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    std::printf("frame %u: %u x %u, %u bits per pixel, codestreams", i, f.uWidth, f.uHeight,
                f.uBitsPerPixel);
    for (uint32_t k = 0; k < f.uCodestreamCount; ++k) std::printf(" %u", f.pCodestreams[k]);
    std::printf("\n");
  }
  if (info.uFrameCount == 0) std::printf("no frames\n");
  if (res)
    std::printf("resolution: capture %u x %u dpi, display %u x %u dpi\n", res->uCaptureXResolution,
                res->uCaptureYResolution, res->uDisplayXResolution, res->uDisplayYResolution);
  for (const qz::sFileInfoTable& t : qz::kFileInfoTables) {
    const QZ_JP2_BOX_LOCATIONS& loc = info.*t.table;
    if (loc.uCount == 0) continue;
    std::printf("%s:\n", t.name);
    for (uint32_t i = 0; i < loc.uCount; ++i)
      std::printf("  %u: box at %u, %u bytes; data at %u, %u bytes\n", i, loc.pBoxOffsets[i],
                  loc.pBoxLengths[i], loc.pDataOffsets[i], loc.pDataLengths[i]);
  }
}

}  // namespace

int RunInfo(int argc, char** argv) {
  bool json = false;
  const char* file = nullptr;
  if (int usage = ParseJsonFile("info", argc, argv, &json, &file)) return usage;

  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  int status = Qz_Jp2GetFileInfo(h, file, &info);
  if (status != 1) {
    Qz_Jp2FreeFileInfo(h, &info);
    Qz_Jp2Destroy(h);
    return Fail(status, (std::string("reading the file information of ") + file).c_str());
  }
  // The handle holds the header boxes of the file just described.
  void* records = nullptr;
  unsigned count = 0;
  const eJP2BOXTYPE resKind = info.uFormat == JP2_FORMAT_JPX ? JPX_RESOLUTION_BOX : JP2_RESOLUTION_BOX;
  if (info.uFormat && Qz_Jp2GetBoxes(h, resKind, &records, &count) != 1) {
    records = nullptr;
    count = 0;
  }
  const auto* res = count ? static_cast<const QZ_JP2_RESOLUTION_BOX*>(records) : nullptr;
  if (json)
    PrintJson(info, res);
  else
    PrintText(file, info, res);
  if (records) Qz_Jp2FreeBoxes(h, resKind, records, count);
  Qz_Jp2FreeFileInfo(h, &info);
  Qz_Jp2Destroy(h);
  return std::fflush(stdout) == 0 ? kExitOk : Fail(QZ_ERR_WRITE_FAILED, "writing the output");
}

}  // namespace qzjp2tool
