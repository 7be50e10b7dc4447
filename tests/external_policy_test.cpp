// The handle's external-data policy and the detail of its last failure.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <cstring>
#include <string>

#include "jp2read_support.h"
#include "support.h"

namespace {

using jp2t::Bmp;
using jp2t::Handle;
using qzt::B;
using qzt::Bytes;
using qzt::TempFile;

QZ_JP2_EXTERNAL_POLICY Policy(uint32_t flags, uint32_t schemes, uint32_t timeoutMs = 0,
                              uint64_t maxBytes = 0) {
  QZ_JP2_EXTERNAL_POLICY p{};
  p.uStructSize = sizeof p;
  p.uFlags = flags;
  p.uSchemes = schemes;
  p.uTimeoutMs = timeoutMs;
  p.uMaxBytes = maxBytes;
  return p;
}

QZ_JP2_FAILURE LastFailure(HJP2FILEFORMAT h, int* status) {
  QZ_JP2_FAILURE f;
  std::memset(&f, 0x5A, sizeof f);
  f.uStructSize = sizeof f;
  *status = Qz_Jp2GetLastFailure(h, &f);
  return f;
}

TEST(ExternalPolicy, NewHandlesAllowFileAndHttpWithoutLimitsAndSettingsRoundTrip) {
  Handle h;
  QZ_JP2_EXTERNAL_POLICY got{};
  got.uStructSize = sizeof got;
  ASSERT_EQ(1, Qz_Jp2GetExternalPolicy(h, &got));
  EXPECT_EQ(sizeof got, got.uStructSize);
  EXPECT_EQ(0u, got.uFlags);
  EXPECT_EQ(QZ_JP2_SCHEME_FILE | QZ_JP2_SCHEME_HTTP | QZ_JP2_SCHEME_HTTPS, got.uSchemes);
  EXPECT_EQ(0u, got.uTimeoutMs);
  EXPECT_EQ(0u, got.uMaxBytes);

  const QZ_JP2_EXTERNAL_POLICY set =
      Policy(QZ_JP2_EXTERNAL_REFUSE_ALL, QZ_JP2_SCHEME_FTP, 1500, uint64_t(5) << 32);
  ASSERT_EQ(1, Qz_Jp2SetExternalPolicy(h, &set));
  ASSERT_EQ(1, Qz_Jp2GetExternalPolicy(h, &got));
  EXPECT_EQ(0, std::memcmp(&set, &got, sizeof got));

  // Refusals leave the policy as it was.
  QZ_JP2_EXTERNAL_POLICY small = Policy(0, QZ_JP2_SCHEMES_DEFAULT);
  small.uStructSize = sizeof small - 8;
  const QZ_JP2_EXTERNAL_POLICY unknownFlag = Policy(2, QZ_JP2_SCHEMES_DEFAULT);
  const QZ_JP2_EXTERNAL_POLICY unknownScheme = Policy(0, 0x10);
  struct Case {
    const QZ_JP2_EXTERNAL_POLICY* policy;
    int status;
  } cases[] = {{nullptr, QZ_ERR_NULL_POINTER},
               {&small, QZ_ERR_STRUCT_SIZE},
               {&unknownFlag, QZ_ERR_BAD_PARAMETER},
               {&unknownScheme, QZ_ERR_BAD_PARAMETER}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, Qz_Jp2SetExternalPolicy(h, c.policy));
    ASSERT_EQ(1, Qz_Jp2GetExternalPolicy(h, &got));
    EXPECT_EQ(0, std::memcmp(&set, &got, sizeof got));
  }
  EXPECT_EQ(QZ_ERR_BAD_HANDLE, Qz_Jp2SetExternalPolicy(nullptr, &set));
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2GetExternalPolicy(h, nullptr));
  // Each handle has its own.
  Handle other;
  ASSERT_EQ(1, Qz_Jp2GetExternalPolicy(other, &got));
  EXPECT_EQ(0u, got.uFlags);
}

// OpenJPEG's own first error for a codestream, decoded from memory as OpenJPEG's tools do.
std::string OpenJpegError(const Bytes& cs) {
  struct Src {
    const Bytes* b;
    size_t at;
  } src{&cs, 0};
  opj_stream_t* s = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(s, &src, nullptr);
  opj_stream_set_user_data_length(s, cs.size());
  opj_stream_set_read_function(s, [](void* buf, OPJ_SIZE_T n, void* u) -> OPJ_SIZE_T {
    Src& r = *static_cast<Src*>(u);
    const size_t k = std::min(n, r.b->size() - r.at);
    if (k == 0) return OPJ_SIZE_T(-1);
    std::memcpy(buf, r.b->data() + r.at, k);
    r.at += k;
    return k;
  });
  opj_stream_set_skip_function(s, [](OPJ_OFF_T n, void* u) -> OPJ_OFF_T {
    Src& r = *static_cast<Src*>(u);
    r.at = size_t(std::min<OPJ_OFF_T>(OPJ_OFF_T(r.at) + n, OPJ_OFF_T(r.b->size())));
    return n;
  });
  opj_stream_set_seek_function(s, [](OPJ_OFF_T n, void* u) -> OPJ_BOOL {
    Src& r = *static_cast<Src*>(u);
    if (n < 0 || size_t(n) > r.b->size()) return OPJ_FALSE;
    r.at = size_t(n);
    return OPJ_TRUE;
  });
  opj_codec_t* c = opj_create_decompress(OPJ_CODEC_J2K);
  std::string first;
  opj_set_error_handler(
      c,
      [](const char* m, void* u) {
        std::string& f = *static_cast<std::string*>(u);
        if (f.empty()) f = m;
      },
      &first);
  opj_dparameters_t p;
  opj_set_default_decoder_parameters(&p);
  opj_setup_decoder(c, &p);
  opj_decoder_set_strict_mode(c, OPJ_TRUE);
  opj_image_t* img = nullptr;
  if (opj_read_header(s, c, &img)) opj_decode(c, s, img) && opj_end_decompress(c, s);
  if (img) opj_image_destroy(img);
  opj_destroy_codec(c);
  opj_stream_destroy(s);
  while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
  return first;
}

TEST(FailureDetail, ADecodeFailureCarriesTheCodecsOwnWordsAndASuccessClearsThem) {
  Bytes cs = jp2t::Codestream(64, 48, 24);
  cs.resize(cs.size() * 3 / 5);  // cut inside the tile data
  const std::string opj = OpenJpegError(cs);
  ASSERT_FALSE(opj.empty());
  TempFile bad(".jp2"), good(".jp2");
  bad.Write(jp2t::Jp2({jp2t::Jp2hFor(64, 48, 3, 8), qzt::Box("jp2c", cs)}));
  good.Write(jp2t::Jp2({jp2t::Jp2hFor(8, 8, 3, 8), qzt::Box("jp2c", jp2t::Codestream(8, 8, 24))}));
  Handle h;
  int got = 0;
  LastFailure(h, &got);
  EXPECT_EQ(QZ_ERR_BOX_NOT_FOUND, got);  // nothing has failed yet

  Bmp b;
  const int status =
      Qz_Jp2Read(h, bad.path().c_str(), &b.b, 0, QZK_ORDER_BGR, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(1, status);
  QZ_JP2_FAILURE f = LastFailure(h, &got);
  ASSERT_EQ(1, got);
  EXPECT_EQ(status, f.nStatus);
  EXPECT_EQ(opj, f.szMessage);
  EXPECT_STRNE("", f.szStep);
  EXPECT_STREQ("", f.szLocation);
  // Asking twice gives the same: asking clears nothing.
  QZ_JP2_FAILURE again = LastFailure(h, &got);
  EXPECT_EQ(1, got);
  EXPECT_EQ(0, std::memcmp(&f, &again, sizeof f));

  Bmp ok;
  ASSERT_EQ(1, Qz_Jp2Read(h, good.path().c_str(), &ok.b, 0, QZK_ORDER_BGR, nullptr, nullptr,
                          nullptr, nullptr));
  f = LastFailure(h, &got);
  EXPECT_EQ(QZ_ERR_BOX_NOT_FOUND, got);
  EXPECT_EQ(0, f.nStatus);
  EXPECT_STREQ("", f.szMessage);

  QZ_JP2_FAILURE wrong{};
  wrong.uStructSize = sizeof wrong - 1;
  EXPECT_EQ(QZ_ERR_STRUCT_SIZE, Qz_Jp2GetLastFailure(h, &wrong));
  EXPECT_EQ(QZ_ERR_NULL_POINTER, Qz_Jp2GetLastFailure(h, nullptr));
  EXPECT_EQ(QZ_ERR_BAD_HANDLE, Qz_Jp2GetLastFailure(nullptr, &wrong));
}

}  // namespace
