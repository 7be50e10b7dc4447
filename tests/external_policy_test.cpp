// The handle's external-data policy and the detail of its last failure.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http_server.h"
#include "jp2read_support.h"
#include "stream/stream.h"
#include "support.h"
#include "tool_run.h"

namespace {

using jp2t::Bmp;
using jp2t::Handle;
using qzt::B;
using qzt::Bytes;
using qzt::TempFile;
using qzt::TestServer;
using jp2t::Piece;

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


// ---- refusals ----------------------------------------------------------------------

constexpr int kW = 40, kH = 30;

const Bytes& Colour() {
  static const Bytes cs = jp2t::Codestream(kW, kH, 24);
  return cs;
}

Bytes JpxHead() { return jp2t::Head("jpx ", {"jpx ", "jp2 "}); }

// A JPX file whose one codestream lies at `location` (all of it, from offset 0), and whose
// codestream header takes its palette-free ihdr from there too when `crossReference`.
Bytes ExternalJpx(const std::string& location, bool crossReference = false) {
  B f;
  f.raw(JpxHead()).raw(jp2t::Jp2hFor(kW, kH, 3, 8)).raw(jp2t::Dtbl({location}));
  if (crossReference) {
    // The ihdr sits right after the codestream in the external data.
    f.box("jpch", qzt::Box("cref", B().fourcc("ihdr").raw(jp2t::Flst(
                                       {{Colour().size() + 8, 14, 1}}))));
  }
  f.box("ftbl", jp2t::Flst({{0, uint32_t(Colour().size()), 1}}));
  return f;
}

// What the location holds: the codestream, then an ihdr box for a cross-reference.
Bytes ExternalData() { return B().raw(Colour()).raw(jp2t::Ihdr(kW, kH, 3, 7)); }

LOADFILEOPTION LoadOptions(uint32_t flags) {
  LOADFILEOPTION o{};
  o.uStructSize = sizeof o;
  o.Flags = flags;
  return o;
}

struct Composite {
  QZ_JP2_JPXCOMPOSITE c{};
  HJP2FILEFORMAT h;
  explicit Composite(HJP2FILEFORMAT handle) : h(handle) { c.uStructSize = sizeof c; }
  ~Composite() {
    for (uint32_t i = 0; c.pLayers && i < c.uLayerCount; ++i) {
      if (c.pLayers[i].Image.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&c.pLayers[i].Image);
      if (c.pLayers[i].Opacity.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&c.pLayers[i].Opacity);
    }
    Qz_Jp2FreeComposite(h, &c);
  }
};

// One operation on a file: the load options are those of the operations that take them
// (null for the others, which only the handle's policy governs).
using Operation = std::function<int(HJP2FILEFORMAT, const std::string&, LOADFILEOPTION*)>;
struct NamedOperation {
  const char* name;
  bool takesLoadOptions;
  bool crossReference;  // the file's information needs the external data too
  Operation run;
};

std::vector<NamedOperation> Operations() {
  auto memory = [](const std::string& path) { return qzt::ReadFile(path); };
  return {
      {"Read", true, false,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION* o) {
         Bmp b;
         return Qz_Jp2Read(h, p.c_str(), &b.b, 0, QZK_ORDER_BGR, o, nullptr, nullptr, nullptr);
       }},
      {"ReadMemory", true, false,
       [memory](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION* o) {
         const Bytes m = memory(p);
         Bmp b;
         return Qz_Jp2ReadMemory(h, m.data(), m.size(), &b.b, 0, QZK_ORDER_BGR, o, nullptr,
                                 nullptr, nullptr);
       }},
      {"ReadList", true, false,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION* o) {
         HBITMAPLIST list = nullptr;
         const int st =
             Qz_Jp2ReadList(h, p.c_str(), &list, 0, QZK_ORDER_BGR, o, nullptr, nullptr, nullptr);
         if (list) QzK_ListDestroy(list);
         return st;
       }},
      {"ReadComposite", true, false,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION* o) {
         Composite c(h);
         return Qz_Jp2ReadComposite(h, p.c_str(), &c.c, 0, QZK_ORDER_BGR, o, nullptr, nullptr,
                                    nullptr);
       }},
      {"ReadFrames", true, false,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION* o) {
         Composite c(h);
         unsigned frame = 0;
         return Qz_Jp2ReadFrames(h, p.c_str(), &c.c, &frame, 1, 0, QZK_ORDER_BGR, o, nullptr,
                                 nullptr, nullptr);
       }},
      {"ExtractFramesBuffer", false, false,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION*) {
         unsigned char* out = nullptr;
         unsigned long size = 0;
         unsigned frame = 0;
         const int st = Qz_Jp2ExtractFramesBuffer(h, p.c_str(), &out, &size, &frame, 1);
         if (out) QzK_CallerFree(out, __LINE__, __FILE__);
         return st;
       }},
      {"GetCodestreamInfo", false, false,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION*) {
         QZ_JP2_CODESTREAMINFO info{};
         info.uStructSize = sizeof info;
         const int st = Qz_Jp2GetCodestreamInfo(h, p.c_str(), 0, &info);
         Qz_Jp2FreeCodestreamInfo(h, &info);
         return st;
       }},
      {"GetFileInfo", false, true,
       [](HJP2FILEFORMAT h, const std::string& p, LOADFILEOPTION*) {
         jp2t::Info info(h);
         return Qz_Jp2GetFileInfo(h, p.c_str(), &info.i);
       }},
      {"fltLoad", true, false,
       [](HJP2FILEFORMAT, const std::string& p, LOADFILEOPTION* o) {
         Bmp b;
         QZ_FILTER_LOAD load{p.c_str(), &b.b, nullptr, nullptr, nullptr, o};
         return fltLoad(&load);
       }},
      {"fltInfo", true, true,
       [](HJP2FILEFORMAT, const std::string& p, LOADFILEOPTION* o) {
         FILEINFO fi{};
         fi.uStructSize = sizeof fi;
         QZ_FILTER_INFO info{p.c_str(), &fi, o};
         return fltInfo(&info);
       }},
  };
}

// Each operation fetches from the server when allowed, and sends it nothing when the load
// options or the handle's policy refuse.
TEST(ExternalPolicy, RefusedOperationsSendTheServerNothing) {
  TestServer server(ExternalData(), TestServer::kRanges);
  const std::string url = server.Url("/data");
  TempFile plain(".jpx"), crossed(".jpx");
  plain.Write(ExternalJpx(url));
  crossed.Write(ExternalJpx(url, true));
  for (const NamedOperation& op : Operations()) {
    SCOPED_TRACE(op.name);
    const std::string& path = op.crossReference ? crossed.path() : plain.path();
    {
      Handle h;
      const int before = server.requests();
      LOADFILEOPTION none = LoadOptions(0);
      EXPECT_EQ(1, op.run(h, path, op.takesLoadOptions ? &none : nullptr));
      EXPECT_GT(server.requests(), before) << "the operation fetches nothing to refuse";
    }
    struct Refusal {
      const char* how;
      bool flag;
      QZ_JP2_EXTERNAL_POLICY policy;
    } refusals[] = {
        {"load option", true, Policy(0, QZ_JP2_SCHEMES_DEFAULT)},
        {"policy refuses all", false, Policy(QZ_JP2_EXTERNAL_REFUSE_ALL, QZ_JP2_SCHEMES_DEFAULT)},
        {"policy leaves out http", false, Policy(0, QZ_JP2_SCHEME_FILE | QZ_JP2_SCHEME_HTTPS)},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.how);
      // The filter has no handle: only its load options refuse.
      if (!r.flag && std::string(op.name).rfind("flt", 0) == 0) continue;
      if (r.flag && !op.takesLoadOptions) continue;
      Handle h;
      ASSERT_EQ(1, Qz_Jp2SetExternalPolicy(h, &r.policy));
      LOADFILEOPTION refuse = LoadOptions(r.flag ? QZK_LOADOPT_NO_EXTERNAL : 0);
      const int before = server.requests();
      EXPECT_EQ(QZ_ERR_EXTERNAL_REFUSED, op.run(h, path, op.takesLoadOptions ? &refuse : nullptr));
      EXPECT_EQ(before, server.requests());
      if (std::string(op.name).rfind("flt", 0) == 0) continue;
      int got = 0;
      const QZ_JP2_FAILURE f = LastFailure(h, &got);
      ASSERT_EQ(1, got);
      EXPECT_EQ(QZ_ERR_EXTERNAL_REFUSED, f.nStatus);
      EXPECT_EQ(url, f.szLocation);
    }
  }
}

// A local file named by a data reference is refused by name, before it is opened: a FIFO
// would block an open until a writer came.
TEST(ExternalPolicy, RefusedLocalFilesAreNotOpened) {
  TempFile data(".j2c");
  data.Write(ExternalData());
  const std::string fifo = "/tmp/qzjp2-policy-fifo-" + std::to_string(getpid());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& where : {data.path(), fifo, "file://" + data.path()}) {
    SCOPED_TRACE(where);
    TempFile jpx(".jpx");
    jpx.Write(ExternalJpx(where));
    Handle h;
    const QZ_JP2_EXTERNAL_POLICY noFiles = Policy(0, QZ_JP2_SCHEME_HTTP | QZ_JP2_SCHEME_HTTPS);
    ASSERT_EQ(1, Qz_Jp2SetExternalPolicy(h, &noFiles));
    Bmp b;
    EXPECT_EQ(QZ_ERR_EXTERNAL_REFUSED, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR,
                                                  nullptr, nullptr, nullptr, nullptr));
    int got = 0;
    const QZ_JP2_FAILURE f = LastFailure(h, &got);
    EXPECT_EQ(where, f.szLocation);
    EXPECT_EQ(0x6674626Cu, f.uBoxType);  // "ftbl"
  }
  // Allowed, the regular file reads.
  TempFile jpx(".jpx");
  jpx.Write(ExternalJpx(data.path()));
  Handle h;
  Bmp b;
  EXPECT_EQ(1, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR, nullptr, nullptr,
                          nullptr, nullptr));
  std::remove(fifo.c_str());
}

// ftp is left out unless asked for; asked for, the location gets past the policy to the
// transfer, which fails here for want of a server.
TEST(ExternalPolicy, FtpOnlyWhenAskedFor) {
  // A port just released by a listener of ours: nobody accepts on it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/data";
  TempFile jpx(".jpx");
  jpx.Write(ExternalJpx(ftp));
  Handle h;
  Bmp b;
  EXPECT_EQ(QZ_ERR_EXTERNAL_REFUSED, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR,
                                                nullptr, nullptr, nullptr, nullptr));
  const QZ_JP2_EXTERNAL_POLICY withFtp = Policy(0, QZ_JP2_SCHEMES_DEFAULT | QZ_JP2_SCHEME_FTP);
  ASSERT_EQ(1, Qz_Jp2SetExternalPolicy(h, &withFtp));
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR, nullptr,
                                           nullptr, nullptr, nullptr));
  int got = 0;
  const QZ_JP2_FAILURE f = LastFailure(h, &got);
  EXPECT_EQ(ftp, f.szLocation);
  EXPECT_STRNE("", f.szMessage);  // the transfer's own words
}

// A redirect cannot take a transfer to a scheme the policy leaves out.
TEST(ExternalPolicy, RedirectsStayWithinTheSchemes) {
  TestServer target(ExternalData(), TestServer::kRanges), redirector(Bytes(1, 0), TestServer::kRanges);
  const std::string port = target.Url("").substr(std::string("http://127.0.0.1:").size());
  redirector.RedirectLocalTo("ftp://127.0.0.1:" + port + "/data");
  TempFile jpx(".jpx");
  jpx.Write(ExternalJpx(redirector.Url("/local")));
  Handle h;
  Bmp b;
  EXPECT_EQ(QZ_ERR_EXTERNAL_REFUSED, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR,
                                                nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, target.requests());
}

// The byte limit counts what arrives: a fragment larger than what is left is refused
// before it is asked for, and a server that sends its whole body is cut off at the limit.
TEST(ExternalPolicy, TheByteLimitStopsFetching) {
  Bytes big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + i / 251);
  constexpr uint64_t kLimit = 64 << 10;
  struct Case {
    const char* name;
    TestServer::Manner manner;
    Piece piece;
    int dataRequests;  // requests after the size probe; -1: not counted
  } cases[] = {
      {"one large range", TestServer::kRanges, {0, 1 << 20, 1}, 0},
      {"a small range near the end of a whole body", TestServer::kWhole, {(1 << 20) - 100, 100, 1},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(big, c.manner);
    TempFile jpx(".jpx");
    jpx.Write(B().raw(JpxHead()).raw(jp2t::Jp2hFor(kW, kH, 3, 8))
                  .raw(jp2t::Dtbl({server.Url("/data")}))
                  .box("ftbl", jp2t::Flst({c.piece})));
    Handle h;
    const QZ_JP2_EXTERNAL_POLICY limited = Policy(0, QZ_JP2_SCHEMES_DEFAULT, 0, kLimit);
    ASSERT_EQ(1, Qz_Jp2SetExternalPolicy(h, &limited));
    Bmp b;
    EXPECT_EQ(QZ_ERR_EXTERNAL_LIMIT, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR,
                                                nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1 + c.dataRequests, server.requests());  // the size, then what was fetched
    int got = 0;
    const QZ_JP2_FAILURE f = LastFailure(h, &got);
    EXPECT_EQ(QZ_ERR_EXTERNAL_LIMIT, f.nStatus);
    EXPECT_EQ(server.Url("/data"), f.szLocation);
  }
}

// The time limit bounds a call whose server stalls, well before the stall time-out.
TEST(ExternalPolicy, TheTimeLimitEndsAStalledFetch) {
  TestServer hang(ExternalData(), TestServer::kHang);
  TempFile jpx(".jpx");
  jpx.Write(ExternalJpx(hang.Url("/data")));
  Handle h;
  const QZ_JP2_EXTERNAL_POLICY limited = Policy(0, QZ_JP2_SCHEMES_DEFAULT, 300);
  ASSERT_EQ(1, Qz_Jp2SetExternalPolicy(h, &limited));
  const auto start = std::chrono::steady_clock::now();
  Bmp b;
  EXPECT_EQ(QZ_ERR_EXTERNAL_LIMIT, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR,
                                              nullptr, nullptr, nullptr, nullptr));
  // The stall time-out is a minute: an end within seconds is the limit's doing.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  int got = 0;
  const QZ_JP2_FAILURE f = LastFailure(h, &got);
  EXPECT_EQ(hang.Url("/data"), f.szLocation);
}

// A missing external file is a failure to open, not damaged data, and its detail says
// which file, in which box, and the system's words.
TEST(FailureDetail, AMissingExternalFileIsNamed) {
  const std::string missing = "/tmp/qzjp2-policy-missing-" + std::to_string(getpid()) + ".j2c";
  const Bytes file = ExternalJpx(missing);
  TempFile jpx(".jpx");
  jpx.Write(file);
  Handle h;
  Bmp b;
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, Qz_Jp2Read(h, jpx.path().c_str(), &b.b, 0, QZK_ORDER_BGR, nullptr,
                                           nullptr, nullptr, nullptr));
  int got = 0;
  const QZ_JP2_FAILURE f = LastFailure(h, &got);
  ASSERT_EQ(1, got);
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, f.nStatus);
  EXPECT_EQ(missing, f.szLocation);
  EXPECT_STREQ(std::strerror(ENOENT), f.szMessage);
  EXPECT_STREQ("opening external file", f.szStep);
  // The ftbl box, the file's last: a header and an flst of one fragment.
  const size_t ftbl = file.size() - (8 + 8 + 2 + 14);
  EXPECT_EQ(0x6674626Cu, f.uBoxType);
  EXPECT_EQ(ftbl, f.uBoxOffset);
  EXPECT_EQ(0, std::memcmp(file.data() + ftbl + 4, "ftbl", 4));
}


// The tool names the missing file after the status line, and --no-external refuses on
// every reading command before the server hears of it.
TEST(FailureDetail, TheToolPrintsTheDetailAndRefusesWithNoExternal) {
  const std::string missing = "/tmp/qzjp2-policy-gone-" + std::to_string(getpid()) + ".j2c";
  TempFile gone(".jpx"), out(".png");
  gone.Write(ExternalJpx(missing));
  const qzt::ToolRun r = qzt::RunTool({"decode", gone.path(), out.path()});
  EXPECT_EQ(1, r.exit);
  EXPECT_NE(std::string::npos, r.err.find("QZ_ERR_OPEN_FAILED (-14): decoding " + gone.path()))
      << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("\n  in box ftbl at " +
                       std::to_string(ExternalJpx(missing).size() - 32) +
                       ": opening external file " + missing + ": " + std::strerror(ENOENT) + "\n"))
      << r.err;

  TestServer server(ExternalData(), TestServer::kRanges);
  TempFile remote(".jpx");
  remote.Write(ExternalJpx(server.Url("/data"), true));
  const std::vector<std::vector<std::string>> commands = {
      {"decode", remote.path(), out.path()},
      {"frames", "read", remote.path(), out.path(), "0"},
      {"frames", "extract", remote.path(), out.path(), "0"},
      {"info", remote.path()},
  };
  for (std::vector<std::string> c : commands) {
    SCOPED_TRACE(c[0]);
    c.push_back("--no-external");
    const qzt::ToolRun refused = qzt::RunTool(c);
    EXPECT_EQ(0, server.requests()) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("QZ_ERR_EXTERNAL_REFUSED")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(server.Url("/data"))) << refused.err;
  }
  // Without the option the same commands fetch.
  const qzt::ToolRun fetched = qzt::RunTool({"decode", remote.path(), out.path()});
  EXPECT_EQ(0, fetched.exit) << fetched.err;
  EXPECT_GT(server.requests(), 0);
}

}  // namespace
