// JP2 files written by OpenJPEG's own JP2 encoder, for tests that need another writer's
// forms (subsampled components, opacity without channel definitions, sYCC).
#ifndef QZJP2_TESTS_OPENJPEG_FILES_H
#define QZJP2_TESTS_OPENJPEG_FILES_H

#include <openjpeg.h>

#include <cstdio>
#include <vector>

#include "support.h"

namespace qzt {

struct OpjFileComponent {
  uint32_t prec;
  uint32_t dx = 1, dy = 1;  // subsampling
  bool alpha = false;       // OpenJPEG then writes a cdef naming it the opacity
};

// The samples of component c of a w x h image: a pattern of its own precision, row by row
// over the component's own grid.
inline std::vector<int32_t> OpjPattern(const OpjFileComponent& k, uint32_t c, uint32_t w, uint32_t h) {
  const uint32_t cw = (w + k.dx - 1) / k.dx, ch = (h + k.dy - 1) / k.dy;
  std::vector<int32_t> v(size_t(cw) * ch);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = int32_t((i * (29 + 24 * c) + 17 * c + 3) & ((1u << k.prec) - 1));
  return v;
}

// The JP2 file OpenJPEG writes for a w x h image of these components filled with
// OpjPattern; empty when it fails.
inline Bytes OpenJpegJp2(const std::vector<OpjFileComponent>& comps, OPJ_COLOR_SPACE space, uint32_t w,
                         uint32_t h) {
  std::vector<opj_image_cmptparm_t> parms(comps.size());
  for (size_t c = 0; c < comps.size(); ++c) {
    parms[c] = opj_image_cmptparm_t{};
    parms[c].dx = comps[c].dx;
    parms[c].dy = comps[c].dy;
    parms[c].w = (w + comps[c].dx - 1) / comps[c].dx;
    parms[c].h = (h + comps[c].dy - 1) / comps[c].dy;
    parms[c].prec = comps[c].prec;
  }
  opj_image_t* im = opj_image_create(uint32_t(comps.size()), parms.data(), space);
  if (!im) return {};
  im->x1 = w;
  im->y1 = h;
  for (size_t c = 0; c < comps.size(); ++c) {
    const std::vector<int32_t> v = OpjPattern(comps[c], uint32_t(c), w, h);
    for (size_t i = 0; i < v.size(); ++i) im->comps[c].data[i] = v[i];
    im->comps[c].alpha = comps[c].alpha ? 1 : 0;
  }
  TempFile f(".jp2");
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.numresolution = 2;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_stream_t* s = opj_stream_create_default_file_stream(f.path().c_str(), OPJ_FALSE);
  const bool ok = s && opj_setup_encoder(codec, &cp, im) && opj_start_compress(codec, im, s) &&
                  opj_encode(codec, s) && opj_end_compress(codec, s);
  if (s) opj_stream_destroy(s);
  opj_destroy_codec(codec);
  opj_image_destroy(im);
  return ok ? f.Read() : Bytes();
}

}  // namespace qzt

#endif
