// image_write.cpp - a layer written as an image file: the format by name or extension, the
// file or standard output it goes to, the alpha it carries, and where each layer of a
// file goes.
#include <cstdio>
#include <cstring>
#include <string>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

struct sFormatName {
  // In lower case, as SameLetters folds only its first argument.
  const char* name;
  eFormat format;
};
constexpr sFormatName kFormats[] = {
    {"png", eFormat::kPng}, {"pgm", eFormat::kPgm}, {"ppm", eFormat::kPpm}, {"pam", eFormat::kPam}};

// Compares without regard to case, `b` being in lower case already: setting bit 0x20 turns 'P'
// (0x50) into 'p' (0x70).
bool SameLetters(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if ((*a | 0x20) != *b) return false;
  // True only when both strings ended together, so neither "pn" nor "pngx" matches "png".
  return *a == *b;
}

// PGM holds grey images alone.
bool Refused(const sImageForm& form, eFormat format, uint32_t index) {
  if (format != eFormat::kPgm || form.colours == 1) return false;
  std::fprintf(stderr,
               "qzjp2: decode: layer %u is in colour and PGM holds grey images (write .ppm, "
               ".pam or .png, or one component with --components)\n", index);
  return true;
}

}  // namespace

bool FormatNamed(const char* name, eFormat* format) {
  for (const sFormatName& f : kFormats)
    if (SameLetters(name, f.name)) {
      *format = f.format;
      return true;
    }
  return false;
}

bool FormatOfPath(const char* path, eFormat* format) {
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  // A dot counts only after the last slash: "shots.png/layer" has no extension.
  return dot && (!slash || dot > slash) && FormatNamed(dot + 1, format);
}

// Puts the number before the extension, or at the end without one: "a/out.png" with 2 gives
// "a/out-2.png", "a.b/out" gives "a.b/out-2".
std::string LayerPath(const std::string& out, uint32_t i) {
  const size_t dot = out.rfind('.');
  const size_t slash = out.rfind('/');
  const bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string n = "-" + std::to_string(i);
  return ext ? out.substr(0, dot) + n + out.substr(dot) : out + n;
}

// Picks the plane, settles alpha and format, and only then opens the output, so a refused layer
// neither creates nor truncates a file. `index` serves the messages alone.
int WriteLayer(const QZ_JP2_JPXLAYER& layer, uint32_t index, ePlane plane, const sOutput& output,
               const char* path) {
  const BITMAPHANDLE* b = &layer.Image;
  const char* name = "image";
  if (plane == ePlane::kOpacity) b = &layer.Opacity, name = "opacity plane";
  if (plane == ePlane::kPremultiplied) b = &layer.PremultipliedOpacity, name = "premultiplied opacity plane";
  if (!(b->Flags & QZK_BMF_ALLOCATED)) {
    std::fprintf(stderr, "qzjp2: decode: layer %u has no %s%s\n", index, name,
                 plane == ePlane::kDefault || plane == ePlane::kImage ? " (it could not be built)" : "");
    return kExitFailed;
  }
  const BITMAPHANDLE* alpha = nullptr;
  // Only the default plane joins the opacity to the colours; kImage writes the colours alone.
  if (plane == ePlane::kDefault && (layer.Opacity.Flags & QZK_BMF_ALLOCATED)) {
    if (SharedOpacity(layer.Image, layer.Opacity)) {
      alpha = &layer.Opacity;
    } else {
      std::fprintf(stderr,
                   "qzjp2: decode: layer %u: its colours do not share one opacity; the image is "
                   "written without it (--plane opacity writes the plane)\n", index);
    }
  }
  sImageForm form;
  if (!FormOf(*b, alpha, &form)) return Fail(QZ_ERR_BAD_PARAMETER, (std::string("writing ") + path).c_str());
  if (Refused(form, output.format, index)) return kExitFailed;
  if (form.alpha && (output.format == eFormat::kPgm || output.format == eFormat::kPpm))
    std::fprintf(stderr, "qzjp2: decode: layer %u: its alpha is left out (PGM and PPM hold none; "
                         ".pam or .png keep it)\n", index);

  const bool toStdout = std::strcmp(path, "-") == 0;
  FILE* f = toStdout ? stdout : std::fopen(path, "wb");
  if (!f) return Fail(QZ_ERR_OPEN_FAILED, (std::string("writing ") + path).c_str());
  // setvbuf has to come before the first write to the stream; with a null buffer the C library
  // provides the memory itself.
  std::setvbuf(f, nullptr, _IOFBF, size_t(1) << 20);  // rows go out in large writes
  int status = output.format == eFormat::kPng ? WritePng(*b, alpha, output.pngLevel, f)
                                              : WritePnm(*b, alpha, form, output.format, f);
  if (toStdout) {
    // Rows still in the buffer can fail as late as this flush, so its result counts too; an
    // earlier error is kept as the status. Standard output stays open.
    if (std::fflush(f) != 0 && status == QZ_SUCCESS) status = QZ_ERR_WRITE_FAILED;
  } else {
    // fclose stands first in the test so that the file is closed even after a failed write.
    if (std::fclose(f) != 0 && status == QZ_SUCCESS) status = QZ_ERR_WRITE_FAILED;
    // Opening with "wb" already emptied any earlier file of that name, so what goes here is an
    // incomplete image.
    if (status != QZ_SUCCESS) std::remove(path);
  }
  if (status != QZ_SUCCESS) return Fail(status, (std::string("writing ") + path).c_str());
  return kExitOk;
}

void FreeComposite(HJP2FILEFORMAT h, QZ_JP2_JPXCOMPOSITE& c) {
  // The bitmaps go first, while pLayers still holds their handles; planes without the allocated
  // flag are skipped.
  for (uint32_t i = 0; i < c.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c.pLayers[i].Image, &c.pLayers[i].Opacity,
                            &c.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  if (c.pLayers) Qz_Jp2FreeComposite(h, &c);
}

}  // namespace qzjp2tool
