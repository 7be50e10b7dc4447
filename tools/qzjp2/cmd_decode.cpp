// cmd_decode.cpp - `qzjp2 decode FILE OUT.png [--layer N | --all] [--plane P] [--bpp N]`: a
// layer of Qz_Jp2ReadComposite as PNG, its opacity plane as alpha where PNG can hold it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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
    return 1;
  const int done = int(int64_t(row + lines) * 100 / bitmap->Height);
  if (done != p->percent) {
    p->percent = done;
    p->shown = true;
    std::fprintf(stderr, "\rdecoding: %3d%%", done > 100 ? 100 : done);
    std::fflush(stderr);
  }
  return 1;
}

}  // namespace

int RunDecode(int argc, char** argv) {
  const char* paths[2] = {nullptr, nullptr};
  int npaths = 0;
  unsigned long bpp = 0, layer = 0;
  bool options = true, all = false, layerGiven = false;
  ePlane plane = ePlane::kDefault;
  for (int i = 0; i < argc; ++i) {
    if (options && std::strcmp(argv[i], "--") == 0) {
      options = false;
    } else if (options && std::strcmp(argv[i], "--bpp") == 0) {
      if (i + 1 >= argc) return UsageError("decode: --bpp needs a value");
      static const unsigned long kForms[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64};
      bool known = false;
      if (ParseCount(argv[++i], 64, &bpp))
        for (unsigned long f : kForms) known = known || f == bpp;
      if (!known)
        return UsageError("decode: --bpp takes 1, 2, 4, 8, 12, 16, 24, 32, 48 or 64, not '%s'",
                          argv[i]);
    } else if (options && std::strcmp(argv[i], "--layer") == 0) {
      if (i + 1 >= argc) return UsageError("decode: --layer needs a number");
      if (!ParseCount(argv[++i], 0xFFFFFFFFul, &layer))
        return UsageError("decode: --layer takes a layer number, not '%s'", argv[i]);
      layerGiven = true;
    } else if (options && std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (options && std::strcmp(argv[i], "--plane") == 0) {
      if (i + 1 >= argc) return UsageError("decode: --plane needs image, opacity or premultiplied");
      const char* p = argv[++i];
      if (std::strcmp(p, "image") == 0) plane = ePlane::kImage;
      else if (std::strcmp(p, "opacity") == 0) plane = ePlane::kOpacity;
      else if (std::strcmp(p, "premultiplied") == 0) plane = ePlane::kPremultiplied;
      else return UsageError("decode: --plane takes image, opacity or premultiplied, not '%s'", p);
    } else if (options && argv[i][0] == '-' && argv[i][1]) {
      return UsageError("decode: unknown option '%s'", argv[i]);
    } else if (npaths < 2) {
      paths[npaths++] = argv[i];
    } else {
      return UsageError("decode: unexpected argument '%s'", argv[i]);
    }
  }
  if (npaths < 2) return UsageError("decode: FILE and OUT.png are needed");
  if (all && layerGiven) return UsageError("decode: --layer and --all exclude each other");

  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  sProgress progress;
  const bool terminal = isatty(2) == 1;
  QZ_JP2_JPXCOMPOSITE composite{sizeof composite, nullptr, 0};
  // PNG rows are red, green, blue. A JP2 file is one layer, the image Qz_Jp2Read gives.
  LOADFILEOPTION load = CodingLoadOptions();
  int status = Qz_Jp2ReadComposite(h, paths[0], &composite, int(bpp), QZK_ORDER_RGB, &load,
                                   nullptr, terminal ? &OnRows : nullptr, &progress);
  if (progress.shown) std::fputs("\r                \r", stderr);
  if (status != 1) {
    Qz_Jp2Destroy(h);
    return Fail(status, (std::string("decoding ") + paths[0]).c_str());
  }
  int exit = kExitOk;
  if (!all && layer >= composite.uLayerCount) {
    std::fprintf(stderr, "qzjp2: decode: %s has no layer %lu (it has %u)\n", paths[0], layer,
                 composite.uLayerCount);
    exit = kExitFailed;
  } else if (!all) {
    exit = WriteLayer(composite.pLayers[layer], uint32_t(layer), plane, paths[1]);
  } else {
    for (uint32_t i = 0; i < composite.uLayerCount && exit == kExitOk; ++i)
      exit = WriteLayer(composite.pLayers[i], i, plane, LayerPath(paths[1], i).c_str());
  }
  FreeComposite(h, composite);
  Qz_Jp2Destroy(h);
  return exit;
}

}  // namespace qzjp2tool
