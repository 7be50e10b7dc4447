// cmd_merge.cpp - `qzjp2 merge OUT.jpx IN... [--link [--base URL]]`: one JPX file of the
// inputs' images, one layer each, their codestreams copied in or, with --link, referenced
// where they lie.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// An input word: a file (a JPX file gives all its layers), or FILE:N for layer N of a JPX
// file when no file has the whole word for its name.
int AddInputs(HJP2FILEFORMAT h, const char* word, std::vector<std::string>* names,
              std::vector<QZ_JP2_MERGE_INPUT>* inputs) {
  std::string name = word;
  long layer = -1;
  const size_t colon = name.rfind(':');
  if (!Exists(name) && colon != std::string::npos && colon + 1 < name.size()) {
    int n = 0;
    if (ParseInt(name.c_str() + colon + 1, 0, 0xFFFFFF, &n) && Exists(name.substr(0, colon))) {
      layer = n;
      name.resize(colon);
    }
  }
  unsigned layers = 1;
  if (layer < 0) {
    QZ_JP2_FILEINFO info{};
    info.uStructSize = sizeof info;
    const int status = Qz_Jp2GetFileInfo(h, name.c_str(), &info);
    // A file that cannot be described is refused by the merge, by name.
    if (status == QZ_SUCCESS && info.uFormat == JP2_FORMAT_JPX && info.uFrameCount > 0)
      layers = info.uFrameCount;
    Qz_Jp2FreeFileInfo(h, &info);
  }
  names->push_back(name);
  for (unsigned i = 0; i < layers; ++i)
    inputs->push_back(QZ_JP2_MERGE_INPUT{nullptr, layer < 0 ? i : unsigned(layer)});
  return kExitOk;
}

}  // namespace

int RunMerge(int argc, char** argv) {
  bool link = false;
  const char* base = nullptr;
  std::vector<const char*> words;
  cArgs args("merge");
  args.Flag("--link", &link).Text("--base", "a URL", &base);
  args.Positionals(2, size_t(-1), "OUT and at least one IN are needed", &words);
  if (int usage = args.Parse(argc, argv)) return usage;
  if (base && !link) return args.Error("--base needs --link");

  HJP2FILEFORMAT h = NewHandle();
  if (!h) return Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  std::vector<std::string> names;
  std::vector<QZ_JP2_MERGE_INPUT> inputs;
  std::vector<size_t> nameOf;  // the word each input came from
  names.reserve(words.size());
  for (size_t w = 1; w < words.size(); ++w) {
    const size_t before = inputs.size();
    AddInputs(h, words[w], &names, &inputs);
    nameOf.resize(inputs.size(), names.size() - 1);
    (void)before;
  }
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].pszFile = names[nameOf[i]].c_str();

  QZ_JP2_MERGE_OPTIONS options{};
  options.uStructSize = sizeof options;
  options.uFlags = link ? QZ_JP2_MERGE_LINK : 0;
  options.pszBaseUrl = base;
  unsigned failed = 0;
  const int status = Qz_Jp2MergeFrames(h, words[0], inputs.data(), unsigned(inputs.size()),
                                       &options, &failed);
  DestroyHandle(h);
  if (status == QZ_SUCCESS) return kExitOk;
  std::string what;
  if (failed < inputs.size()) {
    what = "merging ";
    what += inputs[failed].pszFile;
    what += ":" + std::to_string(inputs[failed].uLayer);
  } else {
    what = std::string("writing ") + words[0];
  }
  return Fail(status, what.c_str());
}

}  // namespace qzjp2tool
