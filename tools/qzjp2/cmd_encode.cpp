// cmd_encode.cpp - `qzjp2 encode IN.png... OUT [--jpx] [--opacity-planes] [--quality Q]
// [--bpp N]`: one PNG image saved through Qz_Jp2Save, several (or --jpx) as a JPX list,
// or with --opacity-planes as a composite whose planes are the images' alpha channels;
// and the save of PNG images it shares with frames append, progress included.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

// The progress of a save on a terminal, in rows of the tallest input.
struct sProgress {
  bool show = false;
  uint32_t height = 0;
  int shown = -1;
  explicit sProgress(uint32_t rows) : show(isatty(2) != 0), height(rows) {}
  // Ends a line left unfinished.
  void Finish() const {
    if (show && shown >= 0 && shown < 100) std::fputc('\n', stderr);
  }
};

int ShowProgress(BITMAPHANDLE*, unsigned char*, unsigned int row, unsigned int lines, void* user) {
  auto* p = static_cast<sProgress*>(user);
  if (p->show && p->height) {
    const int percent = int(uint64_t(row + lines) * 100 / p->height);
    if (percent != p->shown) {
      p->shown = percent;
      std::fprintf(stderr, "\rencoding: %3d%%", percent);
      if (row + lines >= p->height) std::fputc('\n', stderr);
    }
  }
  return QZ_SUCCESS;
}

int Encode(sSaveJob& job) {
  if (job.planes) {
    // A composite: each image with its alpha as an opacity plane of its own.
    QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), job.layers->data(),
                                  uint32_t(job.layers->size())};
    return Qz_Jp2SaveComposite(job.handle, job.target, &composite, JP2_FORMAT_JPX, job.bpp,
                               job.quality, job.options, job.progress, job.progressData);
  }
  if (job.inputs.size() > 1 || job.jpx) {
    HBITMAPLIST list = nullptr;
    int status = QzK_ListCreate(&list);
    // The list takes the pixels: the layers give them up as they go in.
    for (QZ_JP2_JPXLAYER& layer : *job.layers) {
      if (status == QZ_SUCCESS) status = QzK_ListInsert(list, -1, &layer.Image);
      if (status == QZ_SUCCESS) std::memset(&layer.Image, 0, sizeof(BITMAPHANDLE));
    }
    if (status == QZ_SUCCESS)
      status = Qz_Jp2SaveList(job.handle, job.target, list, JP2_FORMAT_JPX, job.bpp, job.quality,
                              job.options, job.progress, job.progressData);
    if (list) QzK_ListDestroy(list);
    return status;
  }
  return Qz_Jp2Save(job.handle, job.target, &(*job.layers)[0].Image, JP2_FORMAT_JP2, job.bpp,
                    job.quality, job.options, job.progress, job.progressData);
}

}  // namespace

int RunSave(const sSaveCommand& command, int argc, char** argv, int (*save)(sSaveJob& job)) {
  sSaveJob job;
  std::vector<const char*> words;
  cArgs args(command.name);
  if (command.jpxOption) args.Flag("--jpx", &job.jpx);
  args.Flag("--opacity-planes", &job.planes);
  for (const char* name : {"--quality", "--bpp"}) {
    const bool quality = name[2] == 'q';
    args.Value(name, "a value", [&args, &job, name, quality](const char* v) {
      return ParseInt(v, 0, quality ? INT_MAX : 64, quality ? &job.quality : &job.bpp)
                 ? kExitOk
                 : args.Error("%s: '%s' is not a valid value", name, v);
    });
  }
  args.Positionals(2, SIZE_MAX, command.missing, &words);
  if (int usage = args.Parse(argc, argv)) return usage;
  job.target = command.targetFirst ? words.front() : words.back();
  job.inputs.assign(words.begin() + (command.targetFirst ? 1 : 0),
                    words.end() - (command.targetFirst ? 0 : 1));

  sLoaded loaded;
  std::string what;
  int status = loaded.Load(job.inputs, job.planes, &what);
  if (status != QZ_SUCCESS) return Fail(status, what.c_str());
  sProgress progress(loaded.TallestHeight());
  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "cannot create a handle");
  SAVEFILEOPTION options = CodingSaveOptions();
  job.layers = &loaded.layers;
  job.handle = h;
  job.options = &options;
  job.progress = &ShowProgress;
  job.progressData = &progress;
  status = save(job);
  progress.Finish();
  DestroyHandle(h);
  if (status != QZ_SUCCESS) return Fail(status, command.failed);
  return kExitOk;
}

int RunEncode(int argc, char** argv) {
  static const sSaveCommand kEncode = {"encode", true, false, "needs IN.png... and OUT",
                                       "cannot save the image"};
  return RunSave(kEncode, argc, argv, &Encode);
}

}  // namespace qzjp2tool
