// cmd_frames.cpp - `qzjp2 frames append FILE IN.png...`: PNG images added to a file as
// further layers; `frames read FILE OUT N...`: only the frames asked for decoded (or a part
// of each, with the decode options), each into an image file; `frames extract FILE OUT N...`: a new file of those frames.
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

int AppendFrames(sSaveJob& job) {
  QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), job.layers->data(),
                                uint32_t(job.layers->size())};
  return Qz_Jp2AppendFrames(job.handle, job.target, &composite, job.bpp, job.quality, job.options,
                            job.progress, job.progressData);
}

// FILE, OUT and the frame numbers of frames read and frames extract.
struct sFrameArgs {
  const char* file = nullptr;
  const char* out = nullptr;
  std::vector<unsigned> frames;
};

// With `decode`, the command takes the decode options; without, none (every word is a
// positional).
int ParseFrames(const char* command, const char* missing, int argc, char** argv, sFrameArgs* into,
                sDecodeOptions* decode = nullptr) {
  std::vector<const char*> words;
  cArgs args(command);
  if (decode) DeclareDecodeOptions(args, decode);
  args.Positionals(3, SIZE_MAX, missing, &words);
  if (int usage = args.Parse(argc, argv)) return usage;
  into->file = words[0];
  into->out = words[1];
  for (size_t i = 2; i < words.size(); ++i) {
    unsigned long n = 0;
    if (!ParseCount(words[i], 0xFFFFFFFFul, &n))
      return args.Error("'%s' is not a frame number", words[i]);
    into->frames.push_back(unsigned(n));
  }
  return decode ? ChooseOutput(args, decode, into->out, into->frames.size() == 1) : kExitOk;
}

}  // namespace

int RunFramesAppend(int argc, char** argv) {
  static const sSaveCommand kAppend = {"frames append", false, true, "needs FILE and IN.png...",
                                       "cannot append the frames"};
  return RunSave(kAppend, argc, argv, &AppendFrames);
}

// `qzjp2 frames read FILE OUT N...`: only the frames asked for are decoded, frame N into
// OUT-N.png (or the extension OUT has) as `decode --all` names it; "-" writes one frame to
// standard output.
int RunFramesRead(int argc, char** argv) {
  sFrameArgs a;
  sDecodeOptions decode;
  if (int usage = ParseFrames("frames read", "needs FILE, OUT and frame numbers", argc, argv, &a,
                              &decode))
    return usage;
  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  QZ_JP2_JPXCOMPOSITE composite{sizeof composite, nullptr, 0};
  LOADFILEOPTION load = CodingLoadOptions();
  ApplyDecodeOptions(decode, &load);
  int status = Qz_Jp2ReadFrames(h, a.file, &composite, a.frames.data(),
                                unsigned(a.frames.size()), 0, QZK_ORDER_RGB, &load, nullptr,
                                nullptr, nullptr);
  if (status != QZ_SUCCESS) {
    DestroyHandle(h);
    if (status == QZ_ERR_BAD_PARAMETER)
      std::fprintf(stderr, "qzjp2: frames read: each frame number must be below the file's "
                           "frame count (qzjp2 info lists them) and given once\n");
    return Fail(status, (std::string("reading frames of ") + a.file).c_str());
  }
  int exit = kExitOk;
  for (uint32_t i = 0; i < composite.uLayerCount && i < a.frames.size() && exit == kExitOk; ++i)
    exit = WriteLayer(composite.pLayers[i], a.frames[i], ePlane::kDefault, decode.output,
                      std::strcmp(a.out, "-") == 0 ? a.out : LayerPath(a.out, a.frames[i]).c_str());
  FreeComposite(h, composite);
  DestroyHandle(h);
  return exit;
}

// `qzjp2 frames extract FILE OUT N...`: a new file of the frames asked for, their
// codestreams copied as they are.
int RunFramesExtract(int argc, char** argv) {
  sFrameArgs a;
  if (int usage =
          ParseFrames("frames extract", "needs FILE, OUT and frame numbers", argc, argv, &a))
    return usage;
  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  const int status =
      Qz_Jp2ExtractFrames(h, a.file, a.out, a.frames.data(), unsigned(a.frames.size()));
  DestroyHandle(h);
  if (status == QZ_ERR_BAD_PARAMETER)
    std::fprintf(stderr, "qzjp2: frames extract: each frame number must be below the file's "
                         "frame count (qzjp2 info lists them) and given once, and OUT must not "
                         "be FILE\n");
  if (status != QZ_SUCCESS)
    return Fail(status, (std::string("extracting frames of ") + a.file).c_str());
  return kExitOk;
}

}  // namespace qzjp2tool