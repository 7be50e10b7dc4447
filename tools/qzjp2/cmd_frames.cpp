// cmd_frames.cpp - `qzjp2 frames append FILE IN.png...`: PNG images added to a file as
// further layers; `frames read FILE OUT.png N...`: only the frames asked for decoded, each
// into a PNG file; `frames extract FILE OUT N...`: a new file of those frames.
#include <cstdio>
#include <string>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

int RunFramesAppend(int argc, char** argv) {
  sCodingArgs args;
  if (int usage = ParseCodingArgs("frames append", argc, argv, false, &args)) return usage;
  if (args.positional.size() < 2) return UsageError("frames append: needs FILE and IN.png...");
  const char* file = args.positional.front();
  const std::vector<const char*> inputs(args.positional.begin() + 1, args.positional.end());
  sLoaded loaded;
  std::string what;
  int status = loaded.Load(inputs, args.planes, &what);
  if (status != 1) return Fail(status, what.c_str());
  sSaveProgress progress(loaded.TallestHeight());
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "cannot create a handle");
  QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), loaded.layers.data(),
                                uint32_t(loaded.layers.size())};
  SAVEFILEOPTION save = CodingSaveOptions();
  status = Qz_Jp2AppendFrames(h, file, &composite, args.bpp, args.quality, &save, &ShowSaveProgress,
                              &progress);
  progress.Finish();
  Qz_Jp2Destroy(h);
  if (status != 1) return Fail(status, "cannot append the frames");
  return kExitOk;
}

// `qzjp2 frames read FILE OUT.png N...`: only the frames asked for are decoded, frame N
// into OUT-N.png as `decode --all` names it.
int RunFramesRead(int argc, char** argv) {
  if (argc < 3) return UsageError("frames read: needs FILE, OUT.png and frame numbers");
  std::vector<unsigned> frames;
  for (int i = 2; i < argc; ++i) {
    unsigned long n = 0;
    if (!ParseCount(argv[i], 0xFFFFFFFFul, &n))
      return UsageError("frames read: '%s' is not a frame number", argv[i]);
    frames.push_back(unsigned(n));
  }
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  QZ_JP2_JPXCOMPOSITE composite{sizeof composite, nullptr, 0};
  int status = Qz_Jp2ReadFrames(h, argv[0], &composite, frames.data(), unsigned(frames.size()), 0,
                                QZK_ORDER_RGB, nullptr, nullptr, nullptr, nullptr);
  if (status != 1) {
    Qz_Jp2Destroy(h);
    if (status == QZ_ERR_BAD_PARAMETER)
      std::fprintf(stderr, "qzjp2: frames read: each frame number must be below the file's "
                           "frame count (qzjp2 info lists them) and given once\n");
    return Fail(status, (std::string("reading frames of ") + argv[0]).c_str());
  }
  int exit = kExitOk;
  for (uint32_t i = 0; i < composite.uLayerCount && i < frames.size() && exit == kExitOk; ++i)
    exit = WriteLayer(composite.pLayers[i], frames[i], ePlane::kDefault,
                      LayerPath(argv[1], frames[i]).c_str());
  FreeComposite(h, composite);
  Qz_Jp2Destroy(h);
  return exit;
}

// `qzjp2 frames extract FILE OUT N...`: a new file of the frames asked for, their
// codestreams copied as they are.
int RunFramesExtract(int argc, char** argv) {
  if (argc < 3) return UsageError("frames extract: needs FILE, OUT and frame numbers");
  std::vector<unsigned> frames;
  for (int i = 2; i < argc; ++i) {
    unsigned long n = 0;
    if (!ParseCount(argv[i], 0xFFFFFFFFul, &n))
      return UsageError("frames extract: '%s' is not a frame number", argv[i]);
    frames.push_back(unsigned(n));
  }
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  const int status = Qz_Jp2ExtractFrames(h, argv[0], argv[1], frames.data(), unsigned(frames.size()));
  Qz_Jp2Destroy(h);
  if (status == QZ_ERR_BAD_PARAMETER)
    std::fprintf(stderr, "qzjp2: frames extract: each frame number must be below the file's "
                         "frame count (qzjp2 info lists them) and given once, and OUT must not "
                         "be FILE\n");
  if (status != 1) return Fail(status, (std::string("extracting frames of ") + argv[0]).c_str());
  return kExitOk;
}

}  // namespace qzjp2tool