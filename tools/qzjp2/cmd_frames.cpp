// cmd_frames.cpp - `qzjp2 frames append FILE IN.png...`: PNG images added to a file as
// further layers; `frames read FILE OUT.png N...`: only the frames asked for decoded, each
// into a PNG file; `frames extract FILE OUT N...`: a new file of those frames.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// FILE, OUT and the frame numbers of frames read and frames extract.
int ParseFrames(const char* command, const char* missing, int argc, char** argv,
                std::vector<const char*>* words, std::vector<unsigned>* frames) {
  cArgs args(command);
  args.Positionals(3, SIZE_MAX, missing, words);
  if (int usage = args.Parse(argc, argv)) return usage;
  for (size_t i = 2; i < words->size(); ++i) {
    unsigned long n = 0;
    if (!ParseCount((*words)[i], 0xFFFFFFFFul, &n))
      return args.Error("'%s' is not a frame number", (*words)[i]);
    frames->push_back(unsigned(n));
  }
  return kExitOk;
}

}  // namespace

int RunFramesAppend(int argc, char** argv) {
  sCodingArgs args;
  cArgs parse("frames append");
  DeclareCodingArgs(parse, false, &args);
  parse.Positionals(2, SIZE_MAX, "needs FILE and IN.png...", &args.positional);
  if (int usage = parse.Parse(argc, argv)) return usage;
  const char* file = args.positional.front();
  const std::vector<const char*> inputs(args.positional.begin() + 1, args.positional.end());
  sLoaded loaded;
  std::string what;
  int status = loaded.Load(inputs, args.planes, &what);
  if (status != QZ_SUCCESS) return Fail(status, what.c_str());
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
  if (status != QZ_SUCCESS) return Fail(status, "cannot append the frames");
  return kExitOk;
}

// `qzjp2 frames read FILE OUT.png N...`: only the frames asked for are decoded, frame N
// into OUT-N.png as `decode --all` names it.
int RunFramesRead(int argc, char** argv) {
  std::vector<const char*> words;
  std::vector<unsigned> frames;
  if (int usage = ParseFrames("frames read", "needs FILE, OUT.png and frame numbers", argc, argv,
                              &words, &frames))
    return usage;
  const char* file = words[0];
  const char* out = words[1];
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  QZ_JP2_JPXCOMPOSITE composite{sizeof composite, nullptr, 0};
  int status = Qz_Jp2ReadFrames(h, file, &composite, frames.data(), unsigned(frames.size()), 0,
                                QZK_ORDER_RGB, nullptr, nullptr, nullptr, nullptr);
  if (status != QZ_SUCCESS) {
    Qz_Jp2Destroy(h);
    if (status == QZ_ERR_BAD_PARAMETER)
      std::fprintf(stderr, "qzjp2: frames read: each frame number must be below the file's "
                           "frame count (qzjp2 info lists them) and given once\n");
    return Fail(status, (std::string("reading frames of ") + file).c_str());
  }
  int exit = kExitOk;
  for (uint32_t i = 0; i < composite.uLayerCount && i < frames.size() && exit == kExitOk; ++i)
    exit = WriteLayer(composite.pLayers[i], frames[i], ePlane::kDefault,
                      LayerPath(out, frames[i]).c_str());
  FreeComposite(h, composite);
  Qz_Jp2Destroy(h);
  return exit;
}

// `qzjp2 frames extract FILE OUT N...`: a new file of the frames asked for, their
// codestreams copied as they are.
int RunFramesExtract(int argc, char** argv) {
  std::vector<const char*> words;
  std::vector<unsigned> frames;
  if (int usage = ParseFrames("frames extract", "needs FILE, OUT and frame numbers", argc, argv,
                              &words, &frames))
    return usage;
  const char* file = words[0];
  const char* out = words[1];
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  const int status = Qz_Jp2ExtractFrames(h, file, out, frames.data(), unsigned(frames.size()));
  Qz_Jp2Destroy(h);
  if (status == QZ_ERR_BAD_PARAMETER)
    std::fprintf(stderr, "qzjp2: frames extract: each frame number must be below the file's "
                         "frame count (qzjp2 info lists them) and given once, and OUT must not "
                         "be FILE\n");
  if (status != QZ_SUCCESS) return Fail(status, (std::string("extracting frames of ") + file).c_str());
  return kExitOk;
}

}  // namespace qzjp2tool