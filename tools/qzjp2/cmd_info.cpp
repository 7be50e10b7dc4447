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

// Values other than the two known formats, zero included, fall to the last text. PrintText adds
// the number beside it, so an unfamiliar format can still be told apart.
const char* FormatName(uint32_t format) {
  return format == JP2_FORMAT_JP2 ? "JP2" : format == JP2_FORMAT_JPX ? "JPX" : "neither JP2 nor JPX";
}

// The names stand in the order in which JPEG 2000 numbers its progression orders, so 2 gives RPCL.
// The bound check keeps a value of 5 or more from reading past the table.
const char* ProgressionName(uint32_t order) {
  static const char* const kNames[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
  return order < 5 ? kNames[order] : "?";
}

// One codestream's description, or the status that kept it from being read.
struct sDescribed {
  // Success is 1, so this starting 0 counts as not described until a call stores its result.
  int status = 0;
  QZ_JP2_CODESTREAMINFO info{};
};

// Asks for the codestreams by index and keeps each result in its own slot, so one that fails does
// not stop those after it. The descriptions stay owned by the caller, who must release them with
// Qz_Jp2FreeCodestreamInfo before the handle goes, as WriteInfo does.
std::vector<sDescribed> DescribeCodestreams(HJP2FILEFORMAT h, const sInput& in, uint32_t count) {
  std::vector<sDescribed> all(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The size is filled in before the call, as for the other structs handed to this library.
    all[i].info.uStructSize = sizeof all[i].info;
    all[i].status = in.file ? Qz_Jp2GetCodestreamInfo(h, in.file, i, &all[i].info)
                            : Qz_Jp2GetCodestreamInfoMemory(h, in.data, in.size, i, &all[i].info);
  }
  return all;
}

// A status without a known name still shows its number, so -999 would read "status (-999)" if
// StatusName had none for it.
std::string StatusText(int status) {
  const char* name = StatusName(status);
  return std::string(name ? name : "status") + " (" + std::to_string(status) + ")";
}

// A codestream that failed still gives one JSON object, with the error in place of the fields.
// Array positions therefore keep matching the codestream numbers that the frames list.
void PrintCodestreamJson(FILE* out, const sDescribed& d) {
  if (d.status != 1) {
    const char* name = StatusName(d.status);
    std::fprintf(out, "{\"error\": \"%s\", \"status\": %d}", name ? name : "", d.status);
    return;
  }
  const QZ_JP2_CODESTREAMINFO& c = d.info;
  std::fprintf(out, "{\"width\": %u, \"height\": %u, \"x0\": %u, \"y0\": %u, \"components\": %u, "
              "\"tiles\": {\"width\": %u, \"height\": %u, \"x0\": %u, \"y0\": %u, "
              "\"across\": %u, \"down\": %u, \"count\": %u}, \"levels\": %u, ",
              c.uWidth, c.uHeight, c.uX0, c.uY0, c.uComponentCount, c.uTileWidth, c.uTileHeight,
              c.uTileX0, c.uTileY0, c.uTilesAcross, c.uTilesDown, c.uTileCount, c.uLevels);
  // The per-component list is optional: with a null pointer the key is left out altogether, so a
  // reader of the JSON must not count on it.
  if (c.pComponentLevels) {
    std::fprintf(out, "\"component_levels\": [");
    for (uint32_t k = 0; k < c.uComponentCount; ++k)
      std::fprintf(out, "%s%u", k ? ", " : "", c.pComponentLevels[k]);
    std::fprintf(out, "], ");
  }
  std::fprintf(out, "\"layers\": %u, \"progression\": \"%s\", \"sizes\": [", c.uLayers,
              ProgressionName(c.uProgression));
  // The bound is inclusive because full size comes before the reductions: 5 levels print 6 pairs,
  // r = 0 to 5.
  for (uint32_t r = 0; r <= c.uLevels; ++r)
    std::fprintf(out, "%s[%u, %u]", r ? ", " : "", c.uReducedWidth[r], c.uReducedHeight[r]);
  std::fprintf(out, "], \"tile_lengths\": %s, \"progression_changes\": %s, \"tile_coding\": %s}",
              c.uFlags & QZ_JP2_CSI_TILE_LENGTHS ? "true" : "false",
              c.uFlags & QZ_JP2_CSI_POC ? "true" : "false",
              c.uFlags & QZ_JP2_CSI_TILE_CODING ? "true" : "false");
}

// The text counterpart of PrintCodestreamJson; a field added to one usually belongs in the other.
// It leaves out the image and tile origins, which only the JSON gives.
void PrintCodestreamText(FILE* out, uint32_t index, const sDescribed& d) {
  if (d.status != 1) {
    std::fprintf(out, "codestream %u: not described: %s\n", index, StatusText(d.status).c_str());
    return;
  }
  const QZ_JP2_CODESTREAMINFO& c = d.info;
  std::fprintf(out, "codestream %u: %u x %u, %u components; tiles %u x %u, %u across, %u down (%u); "
              "%u levels",
              index, c.uWidth, c.uHeight, c.uComponentCount, c.uTileWidth, c.uTileHeight,
              c.uTilesAcross, c.uTilesDown, c.uTileCount, c.uLevels);
  if (c.pComponentLevels) {
    std::fprintf(out, " (by component:");
    for (uint32_t k = 0; k < c.uComponentCount; ++k) std::fprintf(out, " %u", c.pComponentLevels[k]);
    std::fprintf(out, ")");
  }
  std::fprintf(out, "; %u layers; %s\n", c.uLayers, ProgressionName(c.uProgression));
  std::fprintf(out, "  sizes:");
  for (uint32_t r = 0; r <= c.uLevels; ++r)
    std::fprintf(out, "%s %u x %u", r ? "," : "", c.uReducedWidth[r], c.uReducedHeight[r]);
  std::fprintf(out, "\n");
  if (c.uFlags & QZ_JP2_CSI_TILE_LENGTHS) std::fprintf(out, "  tile-part lengths in the main header\n");
  if (c.uFlags & QZ_JP2_CSI_POC) std::fprintf(out, "  progression order changes\n");
  if (c.uFlags & QZ_JP2_CSI_TILE_CODING)
    std::fprintf(out, "  the first tile-part changes the coding style\n");
}

// Builds the document piece by piece, placing a comma before every item but the first. Strings go
// in without escaping, so a path or other free text added here would need escaping first. A null
// `res` leaves the resolution key out.
void PrintJson(FILE* out, const QZ_JP2_FILEINFO& info, const QZ_JP2_RESOLUTION_BOX* res,
               const std::vector<sDescribed>& codestreams) {
  std::fprintf(out, "{\"format\": %u, \"frames\": [", info.uFormat);
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    std::fprintf(out, "%s{\"width\": %u, \"height\": %u, \"bits_per_pixel\": %u, \"codestreams\": [",
                i ? ", " : "", f.uWidth, f.uHeight, f.uBitsPerPixel);
    for (uint32_t k = 0; k < f.uCodestreamCount; ++k)
      std::fprintf(out, "%s%u", k ? ", " : "", f.pCodestreams[k]);
    std::fprintf(out, "]}");
  }
  std::fprintf(out, "], \"boxes\": {");
  // The range loop has no index to test, so this flag tells whether a comma is due.
  bool firstTable = true;
  for (const qz::sFileInfoTable& t : qz::kFileInfoTables) {
    // The table entry holds a pointer to a member of QZ_JP2_FILEINFO, so one loop serves every
    // kind of box that kFileInfoTables lists. A kind added there shows up in both outputs without
    // a change here.
    const QZ_JP2_BOX_LOCATIONS& loc = info.*t.table;
    std::fprintf(out, "%s\"%s\": [", firstTable ? "" : ", ", t.name);
    firstTable = false;
    for (uint32_t i = 0; i < loc.uCount; ++i)
      std::fprintf(out, "%s{\"box_offset\": %u, \"box_length\": %u, \"data_offset\": %u, "
                  "\"data_length\": %u}",
                  i ? ", " : "", loc.pBoxOffsets[i], loc.pBoxLengths[i], loc.pDataOffsets[i],
                  loc.pDataLengths[i]);
    std::fprintf(out, "]");
  }
  std::fprintf(out, "}");
  if (res)
    std::fprintf(out, ", \"resolution\": {\"capture\": [%u, %u], \"display\": [%u, %u]}",
                res->uCaptureXResolution, res->uCaptureYResolution, res->uDisplayXResolution,
                res->uDisplayYResolution);
  // Numbered as the Codestreams table, which the frames' lists index.
  std::fprintf(out, ", \"codestreams\": [");
  for (size_t i = 0; i < codestreams.size(); ++i) {
    if (i) std::fprintf(out, ", ");
    PrintCodestreamJson(out, codestreams[i]);
  }
  std::fprintf(out, "]}\n");
}

// Takes the same data as PrintJson but drops what is empty: a box table without entries is skipped
// here, while the JSON keeps it as an empty array.
void PrintText(FILE* out, const char* file, const QZ_JP2_FILEINFO& info,
               const QZ_JP2_RESOLUTION_BOX* res, const std::vector<sDescribed>& codestreams) {
  std::fprintf(out, "%s: %s (format %u)\n", file, FormatName(info.uFormat), info.uFormat);
  for (uint32_t i = 0; i < info.uFrameCount; ++i) {
    const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
    std::fprintf(out, "frame %u: %u x %u, %u bits per pixel, codestreams", i, f.uWidth, f.uHeight,
                f.uBitsPerPixel);
    for (uint32_t k = 0; k < f.uCodestreamCount; ++k) std::fprintf(out, " %u", f.pCodestreams[k]);
    std::fprintf(out, "\n");
  }
  if (info.uFrameCount == 0) std::fprintf(out, "no frames\n");
  for (size_t i = 0; i < codestreams.size(); ++i) PrintCodestreamText(out, uint32_t(i), codestreams[i]);
  if (res)
    std::fprintf(out, "resolution: capture %u x %u dpi, display %u x %u dpi\n", res->uCaptureXResolution,
                res->uCaptureYResolution, res->uDisplayXResolution, res->uDisplayYResolution);
  for (const qz::sFileInfoTable& t : qz::kFileInfoTables) {
    const QZ_JP2_BOX_LOCATIONS& loc = info.*t.table;
    if (loc.uCount == 0) continue;
    std::fprintf(out, "%s:\n", t.name);
    for (uint32_t i = 0; i < loc.uCount; ++i)
      std::fprintf(out, "  %u: box at %u, %u bytes; data at %u, %u bytes\n", i, loc.pBoxOffsets[i],
                  loc.pBoxLengths[i], loc.pDataOffsets[i], loc.pDataLengths[i]);
  }
}

}  // namespace

// Gathers everything first, prints it, then releases it in one place. A null `in.file` selects the
// calls that read from memory. `what` is set only on failure and names the step that failed, for
// the caller's message.
int WriteInfo(const sInput& in, bool json, FILE* out, std::string* what) {
  const char* name = in.file ? in.file : "the bytes given";
  HJP2FILEFORMAT h = NewHandle();
  if (!h) {
    *what = "creating a handle";
    return QZ_ERR_OUT_OF_MEMORY;
  }
  QZ_JP2_FILEINFO info{};
  info.uStructSize = sizeof info;
  int status = in.file ? Qz_Jp2GetFileInfo(h, in.file, &info)
                       : Qz_Jp2GetFileInfoMemory(h, in.data, in.size, &info);
  // The info struct is released on this path too, since a failed call may have filled part of it.
  if (status != 1) {
    Qz_Jp2FreeFileInfo(h, &info);
    DestroyHandle(h);
    *what = std::string("reading the file information of ") + name;
    return status;
  }
  // The handle holds the header boxes of the file just described.
  void* records = nullptr;
  unsigned count = 0;
  // The resolution box has a separate kind for each format, and the same kind must be given again
  // when the records are freed.
  const eJP2BOXTYPE resKind = info.uFormat == JP2_FORMAT_JPX ? JPX_RESOLUTION_BOX : JP2_RESOLUTION_BOX;
  // Resolution is optional, so a failure here does not fail the command. Clearing both values
  // makes `res` null, which omits it from the output, and skips the later free.
  if (info.uFormat && Qz_Jp2GetBoxes(h, resKind, &records, &count) != 1) {
    records = nullptr;
    count = 0;
  }
  const auto* res = count ? static_cast<const QZ_JP2_RESOLUTION_BOX*>(records) : nullptr;
  // Described after the boxes are taken: each description reads the file again.
  std::vector<sDescribed> codestreams =
      DescribeCodestreams(h, in, info.uFormat ? info.Codestreams.uCount : 0);
  if (json)
    PrintJson(out, info, res, codestreams);
  else
    PrintText(out, name, info, res, codestreams);
  // These releases take the handle, so they come before DestroyHandle, and after printing, which
  // still reads the arrays they free.
  for (sDescribed& d : codestreams) Qz_Jp2FreeCodestreamInfo(h, &d.info);
  if (records) Qz_Jp2FreeBoxes(h, resKind, records, count);
  Qz_Jp2FreeFileInfo(h, &info);
  DestroyHandle(h);
  // Output may still sit in the stdio buffer. Flushing here turns a full disk or a closed pipe
  // into a status instead of a silent loss.
  if (std::fflush(out) != 0) {
    *what = "writing the output";
    return QZ_ERR_WRITE_FAILED;
  }
  return QZ_SUCCESS;
}

// Only the file form of the input is used here; WriteInfo does the work and its status becomes the
// exit code.
int RunInfo(int argc, char** argv) {
  bool json = false;
  const char* file = nullptr;
  if (int usage = ParseJsonFile("info", argc, argv, &json, &file)) return usage;
  sInput in;
  in.file = file;
  std::string what;
  const int status = WriteInfo(in, json, stdout, &what);
  return status == QZ_SUCCESS ? kExitOk : Fail(status, what.c_str());
}

}  // namespace qzjp2tool
