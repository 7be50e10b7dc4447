// decode_options.cpp - the options of decode and frames read: reduction, region,
// components, quality layers, and the format and PNG level of the files written.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "decodeoptions.h"

namespace qzjp2tool {

namespace {

// Numbers of 0..max separated by commas, the whole string, at most `most` of them.
bool ParseList(const char* text, unsigned long max, size_t most, std::vector<uint32_t>* into) {
  // Starting empty makes a repeated option replace its earlier list instead of adding to it.
  into->clear();
  const char* p = text;
  for (;;) {
    // strtoul itself would accept leading blanks and a sign, so each number must open with a
    // digit; this also refuses an empty string, "1,,2" and a trailing comma.
    if (*p < '0' || *p > '9') return false;
    // strtoul sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    if (errno != 0 || v > max || into->size() >= most) return false;
    into->push_back(uint32_t(v));
    if (*end == '\0') return true;
    if (*end != ',') return false;
    p = end + 1;
  }
}

}  // namespace

// The handlers keep a reference to `args` and the pointer `o`, so both must outlive the parsing.
void DeclareDecodeOptions(cArgs& args, sDecodeOptions* o) {
  args.Value("--reduce", "a value", [&args, o](const char* v) {
    unsigned long n = 0;
    if (!ParseCount(v, 32, &n)) return args.Error("--reduce takes 0 to 32, not '%s'", v);
    o->reduce = uint32_t(n);
    return kExitOk;
  });
  args.Value("--region", "X,Y,W,H", [&args, o](const char* v) {
    std::vector<uint32_t> n;
    // ParseList stops at a fifth number and the size test catches fewer than four: "0,0,640"
    // fails, "10,20,640,480" gives x 10, y 20, width 640, height 480.
    if (!ParseList(v, 0xFFFFFFFFul, 4, &n) || n.size() != 4)
      return args.Error("--region takes X,Y,W,H, not '%s'", v);
    if (n[2] == 0 || n[3] == 0)
      return args.Error("--region needs a width and a height of at least 1, not '%s'", v);
    o->region = true;
    o->x = n[0], o->y = n[1], o->width = n[2], o->height = n[3];
    return kExitOk;
  });
  args.Value("--components", "I,J...", [&args, o](const char* v) {
    // One grey, three colour, two or four the four channels of a bitmap.
    if (!ParseList(v, 16383, 4, &o->components))
      return args.Error("--components takes one to four component numbers (0 to 16383) "
                        "separated by commas, not '%s'", v);
    return kExitOk;
  });
  args.Value("--quality-layers", "a value", [&args, o](const char* v) {
    unsigned long n = 0;
    if (!ParseCount(v, 65535, &n))
      return args.Error("--quality-layers takes 0 (all) to 65535, not '%s'", v);
    o->qualityLayers = uint32_t(n);
    return kExitOk;
  });
  args.Value("--format", "png, pgm, ppm or pam", [&args, o](const char* v) {
    if (!FormatNamed(v, &o->output.format))
      return args.Error("--format takes png, pgm, ppm or pam, not '%s'", v);
    // ChooseOutput reads this flag, not the format itself, to decide whether the extension of OUT
    // counts.
    o->formatGiven = true;
    return kExitOk;
  });
  args.Value("--png-compression", "a value", [&args, o](const char* v) {
    unsigned long n = 0;
    if (!ParseCount(v, 9, &n))
      return args.Error("--png-compression takes 0 (none) to 9 (smallest), not '%s'", v);
    o->output.pngLevel = int(n);
    return kExitOk;
  });
}

int ChooseOutput(const cArgs& args, sDecodeOptions* o, const char* out, bool oneImage) {
  if (std::strcmp(out, "-") == 0) {
    if (!o->formatGiven) return args.Error("OUT '-' (standard output) needs --format");
    if (!oneImage) return args.Error("OUT '-' (standard output) takes one image");
    return kExitOk;
  }
  eFormat named;
  // `named` is set only when FormatOfPath returns true, and is read only then. Without --format,
  // "a.PPM" selects PPM and "a.tif" PNG, the path itself staying as given.
  if (!o->formatGiven) o->output.format = FormatOfPath(out, &named) ? named : eFormat::kPng;
  return kExitOk;
}

void ApplyDecodeOptions(const sDecodeOptions& o, LOADFILEOPTION* load) {
  load->Reduce = o.reduce;
  if (o.region) {
    load->Flags |= QZK_LOADOPT_REGION;
    load->RegionX = o.x;
    load->RegionY = o.y;
    load->RegionWidth = o.width;
    load->RegionHeight = o.height;
  }
  load->QualityLayers = o.qualityLayers;
  load->ComponentCount = uint32_t(o.components.size());
  // The vector's storage is lent, not copied: `o` must stay alive and its components unchanged for
  // as long as `load` is used. An empty list gives a count of 0 and null.
  load->pComponents = o.components.empty() ? nullptr : o.components.data();
}

}  // namespace qzjp2tool
