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

const char* ProgressionName(uint32_t order) {
  static const char* const kNames[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
  return order < 5 ? kNames[order] : "?";
}

// One codestream's description, or the status that kept it from being read.
struct sDescribed {
  int status = 0;
  QZ_JP2_CODESTREAMINFO info{};
};

std::vector<sDescribed> DescribeCodestreams(HJP2FILEFORMAT h, const char* file, uint32_t count) {
  std::vector<sDescribed> all(count);
  for (uint32_t i = 0; i < count; ++i) {
    all[i].info.uStructSize = sizeof all[i].info;
    all[i].status = Qz_Jp2GetCodestreamInfo(h, file, i, &all[i].info);
  }
  return all;
}

std::string StatusText(int status) {
  const char* name = StatusName(status);
  return std::string(name ? name : "status") + " (" + std::to_string(status) + ")";
}

void PrintCodestreamJson(const sDescribed& d) {
  if (d.status != 1) {
    const char* name = StatusName(d.status);
    std::printf("{\"error\": \"%s\", \"status\": %d}", name ? name : "", d.status);
    return;
  }
  const QZ_JP2_CODESTREAMINFO& c = d.info;
  std::printf("{\"width\": %u, \"height\": %u, \"x0\": %u, \"y0\": %u, \"components\": %u, "
              "\"tiles\": {\"width\": %u, \"height\": %u, \"x0\": %u, \"y0\": %u, "
              "\"across\": %u, \"down\": %u, \"count\": %u}, \"levels\": %u, ",
              c.uWidth, c.uHeight, c.uX0, c.uY0, c.uComponentCount, c.uTileWidth, c.uTileHeight,
              c.uTileX0, c.uTileY0, c.uTilesAcross, c.uTilesDown, c.uTileCount, c.uLevels);
  if (c.pComponentLevels) {
    std::printf("\"component_levels\": [");
    for (uint32_t k = 0; k < c.uComponentCount; ++k)
      std::printf("%s%u", k ? ", " : "", c.pComponentLevels[k]);
    std::printf("], ");
  }
  std::printf("\"layers\": %u, \"progression\": \"%s\", \"sizes\": [", c.uLayers,
              ProgressionName(c.uProgression));
  for (uint32_t r = 0; r <= c.uLevels; ++r)
    std::printf("%s[%u, %u]", r ? ", " : "", c.uReducedWidth[r], c.uReducedHeight[r]);
  std::printf("], \"tile_lengths\": %s, \"progression_changes\": %s, \"tile_coding\": %s}",
              c.uFlags & QZ_JP2_CSI_TILE_LENGTHS ? "true" : "false",
              c.uFlags & QZ_JP2_CSI_POC ? "true" : "false",
              c.uFlags & QZ_JP2_CSI_TILE_CODING ? "true" : "false");
}

void PrintCodestreamText(uint32_t index, const sDescribed& d) {
  if (d.status != 1) {
    std::printf("codestream %u: not described: %s\n", index, StatusText(d.status).c_str());
    return;
  }
  const QZ_JP2_CODESTREAMINFO& c = d.info;
  std::printf("codestream %u: %u x %u, %u components; tiles %u x %u, %u across, %u down (%u); "
              "%u levels",
              index, c.uWidth, c.uHeight, c.uComponentCount, c.uTileWidth, c.uTileHeight,
              c.uTilesAcross, c.uTilesDown, c.uTileCount, c.uLevels);
  if (c.pComponentLevels) {
    std::printf(" (by component:");
    for (uint32_t k = 0; k < c.uComponentCount; ++k) std::printf(" %u", c.pComponentLevels[k]);
    std::printf(")");
  }
  std::printf("; %u layers; %s\n", c.uLayers, ProgressionName(c.uProgression));
  std::printf("  sizes:");
  for (uint32_t r = 0; r <= c.uLevels; ++r)
    std::printf("%s %u x %u", r ? "," : "", c.uReducedWidth[r], c.uReducedHeight[r]);
  std::printf("\n");
  if (c.uFlags & QZ_JP2_CSI_TILE_LENGTHS) std::printf("  tile-part lengths in the main header\n");
  if (c.uFlags & QZ_JP2_CSI_POC) std::printf("  progression order changes\n");
  if (c.uFlags & QZ_JP2_CSI_TILE_CODING)
    std::printf("  the first tile-part changes the coding style\n");
}

void PrintJson(const QZ_JP2_FILEINFO& info, const QZ_JP2_RESOLUTION_BOX* res,
               const std::vector<sDescribed>& codestreams) {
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
  // Numbered as the Codestreams table, which the frames' lists index.
  std::printf(", \"codestreams\": [");
  for (size_t i = 0; i < codestreams.size(); ++i) {
    if (i) std::printf(", ");
    PrintCodestreamJson(codestreams[i]);
  }
  std::printf("]}\n");
}

void PrintText(const char* file, const QZ_JP2_FILEINFO& info, const QZ_JP2_RESOLUTION_BOX* res,
               const std::vector<sDescribed>& codestreams) {
  std::printf("%s: %s (format %u)\n", file, FormatName(info.uFormat), info.uFormat);
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    std::printf("frame %u: %u x %u, %u bits per pixel, codestreams", i, f.uWidth, f.uHeight,
                f.uBitsPerPixel);
    for (uint32_t k = 0; k < f.uCodestreamCount; ++k) std::printf(" %u", f.pCodestreams[k]);
    std::printf("\n");
  }
  if (info.uFrameCount == 0) std::printf("no frames\n");
  for (size_t i = 0; i < codestreams.size(); ++i) PrintCodestreamText(uint32_t(i), codestreams[i]);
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
  // Described after the boxes are taken: each description reads the file again.
  std::vector<sDescribed> codestreams =
      DescribeCodestreams(h, file, info.uFormat ? info.Codestreams.uCount : 0);
  if (json)
    PrintJson(info, res, codestreams);
  else
    PrintText(file, info, res, codestreams);
  for (sDescribed& d : codestreams) Qz_Jp2FreeCodestreamInfo(h, &d.info);
  if (records) Qz_Jp2FreeBoxes(h, resKind, records, count);
  Qz_Jp2FreeFileInfo(h, &info);
  Qz_Jp2Destroy(h);
  return std::fflush(stdout) == 0 ? kExitOk : Fail(QZ_ERR_WRITE_FAILED, "writing the output");
}

}  // namespace qzjp2tool
