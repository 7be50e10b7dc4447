// cmd_decode.cpp - `qzjp2 decode FILE OUT [--layer N | --all] [--plane P] [--bpp N]` and the
// decode options: a layer of Qz_Jp2ReadComposite, or a part of it at a reduced resolution,
// as PNG, PGM, PPM or PAM, its opacity plane as alpha where the format can hold it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decodeoptions.h"
#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// Progress of a long decode on a terminal, from the row callback.
struct sProgress {
  bool shown = false;
  int percent = -1;
};

constexpr int64_t kLargeImage = 1 << 20;  // pixels from which a decode shows progress

int OnRows(FILEINFO*, BITMAPHANDLE* bitmap, unsigned char*, unsigned, int row, int lines,
           void* user) {
  auto* p = static_cast<sProgress*>(user);
  if (!bitmap || bitmap->Height <= 0 || int64_t(bitmap->Width) * bitmap->Height < kLargeImage)
    return QZ_SUCCESS;
  const int done = int(int64_t(row + lines) * 100 / bitmap->Height);
  if (done != p->percent) {
    p->percent = done;
    p->shown = true;
    std::fprintf(stderr, "\rdecoding: %3d%%", done > 100 ? 100 : done);
    std::fflush(stderr);
  }
  return QZ_SUCCESS;
}

}  // namespace

int RunDecode(int argc, char** argv) {
  std::vector<const char*> paths;
  unsigned long bpp = 0, layer = 0;
  bool all = false, layerGiven = false;
  ePlane plane = ePlane::kDefault;
  cArgs args("decode");
  args.Value("--bpp", "a value", [&](const char* v) {
    static const unsigned long kForms[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64};
    if (ParseCount(v, 64, &bpp))
      for (unsigned long f : kForms)
        if (f == bpp) return kExitOk;
    return args.Error("--bpp takes 1, 2, 4, 8, 12, 16, 24, 32, 48 or 64, not '%s'", v);
  });
  args.Value("--layer", "a number", [&](const char* v) {
    layerGiven = true;
    return ParseCount(v, 0xFFFFFFFFul, &layer)
               ? kExitOk
               : args.Error("--layer takes a layer number, not '%s'", v);
  });
  args.Flag("--all", &all);
  args.Value("--plane", "image, opacity or premultiplied", [&](const char* v) {
    static const struct {
      const char* name;
      ePlane plane;
    } kPlanes[] = {{"image", ePlane::kImage},
                   {"opacity", ePlane::kOpacity},
                   {"premultiplied", ePlane::kPremultiplied}};
    for (const auto& p : kPlanes)
      if (std::strcmp(p.name, v) == 0) {
        plane = p.plane;
        return kExitOk;
      }
    return args.Error("--plane takes image, opacity or premultiplied, not '%s'", v);
  });
  sDecodeOptions decode;
  DeclareDecodeOptions(args, &decode);
  args.Positionals(2, 2, "FILE and OUT are needed", &paths);
  if (int usage = args.Parse(argc, argv)) return usage;
  if (all && layerGiven) return args.Error("--layer and --all exclude each other");
  if (int usage = ChooseOutput(args, &decode, paths[1], !all)) return usage;

  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  sProgress progress;
  const bool terminal = isatty(2) == 1;
  QZ_JP2_JPXCOMPOSITE composite{sizeof composite, nullptr, 0};
  // PNG rows are red, green, blue. A JP2 file is one layer, the image Qz_Jp2Read gives.
  LOADFILEOPTION load = CodingLoadOptions();
  ApplyDecodeOptions(decode, &load);
  int status = Qz_Jp2ReadComposite(h, paths[0], &composite, int(bpp), QZK_ORDER_RGB, &load,
                                   nullptr, terminal ? &OnRows : nullptr, &progress);
  if (progress.shown) std::fputs("\r                \r", stderr);
  if (status != QZ_SUCCESS) {
    DestroyHandle(h);
    return Fail(status, (std::string("decoding ") + paths[0]).c_str());
  }
  int exit = kExitOk;
  if (!all && layer >= composite.uLayerCount) {
    std::fprintf(stderr, "qzjp2: decode: %s has no layer %lu (it has %u)\n", paths[0], layer,
                 composite.uLayerCount);
    exit = kExitFailed;
  } else if (!all) {
    exit = WriteLayer(composite.pLayers[layer], uint32_t(layer), plane, decode.output, paths[1]);
  } else {
    for (uint32_t i = 0; i < composite.uLayerCount && exit == kExitOk; ++i)
      exit = WriteLayer(composite.pLayers[i], i, plane, decode.output,
                        LayerPath(paths[1], i).c_str());
  }
  FreeComposite(h, composite);
  DestroyHandle(h);
  return exit;
}

}  // namespace qzjp2tool
