// cmd_encode.cpp - `qzjp2 encode IN.png... OUT [--jpx] [--opacity-planes] [--quality Q]
// [--bpp N]`: one PNG image saved through Qz_Jp2Save, several (or --jpx) as a JPX list,
// or with --opacity-planes as a composite whose planes are the images' alpha channels.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pngfiles.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

void DeclareCodingArgs(cArgs& args, bool jpxOption, sCodingArgs* into) {
  if (jpxOption) args.Flag("--jpx", &into->jpx);
  args.Flag("--opacity-planes", &into->planes);
  for (const char* name : {"--quality", "--bpp"}) {
    const bool quality = name[2] == 'q';
    args.Value(name, "a value", [&args, name, quality, into](const char* v) {
      return ParseInt(v, 0, quality ? INT_MAX : 64, quality ? &into->quality : &into->bpp)
                 ? kExitOk
                 : args.Error("%s: '%s' is not a valid value", name, v);
    });
  }
}

int RunEncode(int argc, char** argv) {
  sCodingArgs args;
  cArgs parse("encode");
  DeclareCodingArgs(parse, true, &args);
  parse.Positionals(2, SIZE_MAX, "needs IN.png... and OUT", &args.positional);
  if (int usage = parse.Parse(argc, argv)) return usage;
  const char* out = args.positional.back();
  const std::vector<const char*> inputs(args.positional.begin(), args.positional.end() - 1);

  sLoaded loaded;
  std::string what;
  int status = loaded.Load(inputs, args.planes, &what);
  if (status != QZ_SUCCESS) return Fail(status, what.c_str());

  sSaveProgress progress(loaded.TallestHeight());
  HJP2FILEFORMAT h = Qz_Jp2Create();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "cannot create a handle");
  SAVEFILEOPTION save = CodingSaveOptions();
  if (args.planes) {
    // A composite: each image with its alpha as an opacity plane of its own.
    QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), loaded.layers.data(),
                                  uint32_t(loaded.layers.size())};
    status = Qz_Jp2SaveComposite(h, out, &composite, JP2_FORMAT_JPX, args.bpp, args.quality,
                                 &save, &ShowSaveProgress, &progress);
  } else if (inputs.size() > 1 || args.jpx) {
    HBITMAPLIST list = nullptr;
    status = QzK_ListCreate(&list);
    // The list takes the pixels: the layers give them up as they go in.
    for (size_t i = 0; i < loaded.layers.size() && status == QZ_SUCCESS; ++i) {
      status = QzK_ListInsert(list, -1, &loaded.layers[i].Image);
      if (status == QZ_SUCCESS) std::memset(&loaded.layers[i].Image, 0, sizeof(BITMAPHANDLE));
    }
    if (status == QZ_SUCCESS)
      status = Qz_Jp2SaveList(h, out, list, JP2_FORMAT_JPX, args.bpp, args.quality, &save,
                              &ShowSaveProgress, &progress);
    if (list) QzK_ListDestroy(list);
  } else {
    status = Qz_Jp2Save(h, out, &loaded.layers[0].Image, JP2_FORMAT_JP2, args.bpp, args.quality,
                        &save, &ShowSaveProgress, &progress);
  }
  progress.Finish();
  Qz_Jp2Destroy(h);
  if (status != QZ_SUCCESS) return Fail(status, "cannot save the image");
  return kExitOk;
}

}  // namespace qzjp2tool
