// Byte ranges of a location: a URL through libcurl, anything else a local file.
//
// Every location passes the call's external-data policy before it is opened, and what is
// fetched counts against its limits. A location that cannot be opened or fetched answers
// QZ_ERR_OPEN_FAILED, noted with the system's or the transfer's own words.
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/memory.h"
#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "stream/callstate.h"
#include "stream/stream.h"

namespace qz {

namespace {

std::atomic<long> g_connectTimeout{10};  // seconds
std::atomic<long> g_stallTimeout{60};    // seconds below kLowSpeedLimit end a transfer
constexpr long kLowSpeedLimit = 1;       // bytes per second
constexpr long kMaxRedirects = 5;

bool HasPrefix(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    char c = *s;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool IsHttp(const char* s) { return HasPrefix(s, "http://") || HasPrefix(s, "https://"); }
bool IsRemote(const char* s) { return IsHttp(s) || HasPrefix(s, "ftp://"); }

// The policy's scheme bit of a location; anything that is not a remote URL is a file.
uint32_t SchemeOf(const char* s) {
  if (HasPrefix(s, "http://")) return QZ_JP2_SCHEME_HTTP;
  if (HasPrefix(s, "https://")) return QZ_JP2_SCHEME_HTTPS;
  if (HasPrefix(s, "ftp://")) return QZ_JP2_SCHEME_FTP;
  return QZ_JP2_SCHEME_FILE;
}

// The remote schemes the call's policy lets a transfer use, redirects included, as
// libcurl names them ("" when none).
std::string RemoteSchemes() {
  const sCallState* call = CurrentCall();
  const uint32_t allowed = call ? call->policy.uSchemes : QZ_JP2_SCHEMES_DEFAULT;
  std::string list;
  const struct {
    uint32_t bit;
    const char* name;
  } kSchemes[] = {{QZ_JP2_SCHEME_HTTP, "http"}, {QZ_JP2_SCHEME_HTTPS, "https"},
                  {QZ_JP2_SCHEME_FTP, "ftp"}};
  for (const auto& k : kSchemes)
    if (allowed & k.bit) list += (list.empty() ? "" : ",") + std::string(k.name);
  return list;
}

int CannotOpen(const char* location, const char* step, const char* message) {
  NoteFailure(step, location, message);
  return QZ_ERR_OPEN_FAILED;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the headers of the last answer (after redirects) said.
struct cAnswer {
  long rangeStart = -1;   // Content-Range: bytes START-END/TOTAL
  int64_t rangeTotal = -1;  // TOTAL, -1 when "*" or absent
  void Clear() { *this = cAnswer(); }
};

struct cRangeSink {
  using sSpan = cLocationReader::sSpan;
  CURL* curl = nullptr;
  sSpan* spans = nullptr;  // sorted by offset; spans[0] is the range asked for
  uint32_t count = 0;
  uint64_t got = 0;       // bytes of spans[0] received (a range answer)
  bool probe = false;     // headers only: stop at the first byte of the body
  bool started = false;
  bool whole = false;     // the server ignored the range: every span is taken from the body
  bool refused = false;   // the answer is not the bytes asked for
  uint64_t bodyAt = 0;    // offset of the next body byte of a whole answer
  uint64_t end = 0;       // the end of the last span
  uint32_t lo = 0;        // first span of a whole answer not yet complete
  bool overLimit = false; // the call's byte limit stopped the transfer
  bool timeBound = false; // the call's time limit bounds the transfer
  const char* location = nullptr;
  cAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
};

bool HeaderIs(const char* text, size_t n, const char* lowerName, size_t* valueAt) {
  const size_t len = std::strlen(lowerName);
  if (n <= len) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerName[i]) return false;
  }
  *valueAt = len;
  return true;
}

size_t OnHeader(char* text, size_t size, size_t count, void* user) {
  cRangeSink& s = *static_cast<cRangeSink*>(user);
  size_t n = size * count;
  if (n >= 5 && std::memcmp(text, "HTTP/", 5) == 0) s.answer.Clear();  // a new answer
  size_t at = 0;
  if (HeaderIs(text, n, "content-range:", &at)) {
    char line[128];
    size_t len = n - at < sizeof line - 1 ? n - at : sizeof line - 1;
    std::memcpy(line, text + at, len);
    line[len] = 0;
    unsigned long long start = 0, end = 0, total = 0;
    if (std::sscanf(line, " bytes %llu-%llu/%llu", &start, &end, &total) == 3) {
      s.answer.rangeStart = long(start);
      s.answer.rangeTotal = total <= uint64_t(INT64_MAX) ? int64_t(total) : -1;
    } else if (std::sscanf(line, " bytes %llu-", &start) == 1) {
      s.answer.rangeStart = long(start);
    } else if (std::sscanf(line, " bytes */%llu", &total) == 1) {
      s.answer.rangeTotal = total <= uint64_t(INT64_MAX) ? int64_t(total) : -1;
    }
  }
  return n;
}

long ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// The body of a whole answer passes once; every span takes its part of each block.
size_t Scatter(cRangeSink& s, const char* bytes, size_t n) {
  const uint64_t p = s.bodyAt;
  s.bodyAt += n;
  for (uint32_t i = s.lo; i < s.count && s.spans[i].offset < s.bodyAt; ++i) {
    const cRangeSink::sSpan& sp = s.spans[i];
    const uint64_t a = sp.offset > p ? sp.offset : p;
    const uint64_t b = sp.offset + sp.n < s.bodyAt ? sp.offset + sp.n : s.bodyAt;
    if (a < b) std::memcpy(sp.dst + (a - sp.offset), bytes + (a - p), size_t(b - a));
  }
  while (s.lo < s.count && s.spans[s.lo].offset + s.spans[s.lo].n <= s.bodyAt) ++s.lo;
  // Stop as soon as every span is complete; the rest of the body is not needed.
  return s.bodyAt >= s.end ? 0 : n;
}

size_t OnBody(char* bytes, size_t size, size_t count, void* user) {
  cRangeSink& s = *static_cast<cRangeSink*>(user);
  size_t n = size * count;
  if (s.probe) return 0;  // the headers are all a probe needs
  if (TakeBytes(s.location, n) != QZ_SUCCESS) {
    s.overLimit = true;
    return 0;
  }
  if (!s.started) {
    s.started = true;
    const char* scheme = nullptr;
    curl_easy_getinfo(s.curl, CURLINFO_SCHEME, &scheme);
    if (scheme && HasPrefix(scheme, "http")) {
      long code = ResponseCode(s.curl);
      if (code == 200) {
        s.whole = true;
      } else if (code == 206) {
        if (s.answer.rangeStart >= 0 && uint64_t(s.answer.rangeStart) != s.spans[0].offset)
          s.refused = true;
      } else {
        s.refused = true;
      }
    }
    if (s.refused) return 0;
  }
  if (s.whole) return Scatter(s, bytes, n);
  const cRangeSink::sSpan& sp = s.spans[0];
  size_t take = n;
  if (take > sp.n - s.got) take = size_t(sp.n - s.got);
  if (take) std::memcpy(sp.dst + s.got, bytes, take);
  s.got += take;
  return s.got == sp.n ? 0 : n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transfer's options; the schemes are those the policy allows (the caller has checked
// the URL's own), so that a redirect cannot lead where the policy does not.
void SetCommonOptions(CURL* curl, const char* url, cRangeSink& sink, const std::string& schemes) {
  sink.location = url;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "JPX");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemes.c_str());
  // A remote answer may redirect to another server, never to a local file.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
  // No proxy from the environment: nothing outside the call steers the library.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, sink.error);
  long connectMs = g_connectTimeout.load() * 1000;
  const int64_t left = TimeLeft();
  if (left > 0) {
    // The call's time limit bounds the whole transfer.
    sink.timeBound = true;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(left));
    if (left < connectMs) connectMs = long(left);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_stallTimeout.load());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
}

// A regular file's size; devices, pipes and directories hold no byte ranges (opening a
// pipe would wait for a writer).
int LocalSize(const char* name, uint64_t* size) {
  struct stat st;
  if (::stat(name, &st) != 0)
    return CannotOpen(name, "opening external file", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return CannotOpen(name, "opening external file", "not a regular file");
  *size = uint64_t(st.st_size);
  return QZ_SUCCESS;
}

// How a transfer that did not deliver ended: the call's limits, else a failure to fetch
// with the transfer's own words.
int TransferFailed(CURL* curl, const cRangeSink& sink, CURLcode rc, const char* step) {
  if (sink.overLimit) return QZ_ERR_EXTERNAL_LIMIT;  // noted where it was counted
  // libcurl's clock may end the transfer a moment before ours says the time is up.
  const bool timedOut = rc == CURLE_OPERATION_TIMEDOUT && sink.timeBound && TimeLeft() < 1000;
  if (TimeLeft() == 0 || timedOut) {
    NoteFailure(step, sink.location, "the time limit was reached");
    return QZ_ERR_EXTERNAL_LIMIT;
  }
  char text[CURL_ERROR_SIZE + 64];
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // A redirect to a scheme the policy leaves out, or to a local file.
    std::snprintf(text, sizeof text, "redirected to a scheme that is not allowed: %s", sink.error);
    NoteFailure(step, sink.location, text);
    return QZ_ERR_EXTERNAL_REFUSED;
  }
  const long code = ResponseCode(curl);
  if (sink.error[0])
    std::snprintf(text, sizeof text, "%s", sink.error);
  else if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)
    std::snprintf(text, sizeof text, "%s", curl_easy_strerror(rc));
  else if (code >= 300)
    std::snprintf(text, sizeof text, "the server answered %ld", code);
  else
    std::snprintf(text, sizeof text, "fewer bytes arrived than asked for");
  return CannotOpen(sink.location, step, text);
}

}  // namespace

void SetLocationTimeouts(long connectSeconds, long stallSeconds) {
  g_connectTimeout = connectSeconds;
  g_stallTimeout = stallSeconds;
}

cLocationReader::~cLocationReader() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  CloseLocal();
}

void cLocationReader::CloseLocal() {
  if (fd_ != -1) QzK_SysClose(fd_, __LINE__, __FILE__);
  fd_ = -1;
  QZ_FREE(fdName_);
  fdName_ = nullptr;
}

void* cLocationReader::Curl() {
  GlobalInit();
  if (!curl_) curl_ = curl_easy_init();
  else curl_easy_reset(static_cast<CURL*>(curl_));
  return curl_;
}

int cLocationReader::Size(const char* location, uint64_t* size) {
  *size = 0;
  if (!location || !*location) return QZ_ERR_INVALID_DATA;
  const int admitted = AdmitLocation(location, SchemeOf(location));
  if (admitted != QZ_SUCCESS) return admitted;
  if (!IsRemote(location)) {
    char* name = LocalFileName(location);
    const int status = name ? LocalSize(name, size)
                            : CannotOpen(location, "opening external file", "not a local file name");
    QZ_FREE(name);
    return status;
  }
  CURL* curl = static_cast<CURL*>(Curl());
  if (!curl) return QZ_ERR_OUT_OF_MEMORY;
  cRangeSink sink;
  sink.curl = curl;
  sink.probe = true;
  SetCommonOptions(curl, location, sink, RemoteSchemes());
  const bool http = IsHttp(location);
  // A server that honours ranges announces the total in Content-Range; one that does not
  // answers 200 with the whole length. Other schemes report the size without a body.
  if (http) curl_easy_setopt(curl, CURLOPT_RANGE, "0-0");
  else curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)
    return TransferFailed(curl, sink, rc, "asking an external location its size");
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  int64_t total = -1;
  if (!http) {
    total = length;
  } else {
    long code = ResponseCode(curl);
    if (code == 206 || code == 416) total = sink.answer.rangeTotal;
    else if (code == 200) total = length;
  }
  if (total < 0) {
    const long code = ResponseCode(curl);
    if (http && code >= 300 && code != 416)
      return TransferFailed(curl, sink, rc, "asking an external location its size");
    // Without a size nothing bounds what the location would make us hold.
    return CannotOpen(location, "asking an external location its size", "no size was announced");
  }
  *size = uint64_t(total);
  return QZ_SUCCESS;
}

int cLocationReader::Read(const char* location, uint64_t offset, void* dst, uint32_t n) {
  sSpan span = {offset, static_cast<uint8_t*>(dst), n};
  if (!dst && n) return QZ_ERR_INVALID_DATA;
  return ReadSpans(location, &span, 1);
}

int cLocationReader::ReadSpans(const char* location, sSpan* spans, uint32_t count) {
  if (!location || !*location) return QZ_ERR_INVALID_DATA;
  const int admitted = AdmitLocation(location, SchemeOf(location));
  if (admitted != QZ_SUCCESS) return admitted;
  uint64_t asked = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (spans[i].offset > uint64_t(INT64_MAX) - spans[i].n) return QZ_ERR_INVALID_DATA;
    asked += spans[i].n;
  }
  // What is asked for must fit the byte limit before anything is fetched.
  const int room = TakeBytes(location, asked, false);
  if (room != QZ_SUCCESS) return room;
  std::sort(spans, spans + count,
            [](const sSpan& a, const sSpan& b) { return a.offset < b.offset; });
  const bool remote = IsRemote(location);
  char* name = remote ? nullptr : LocalFileName(location);
  if (!remote && !name) return CannotOpen(location, "opening external file", "not a local file name");
  int status = QZ_SUCCESS;
  for (uint32_t i = 0; status == QZ_SUCCESS && i < count;) {
    if (spans[i].n == 0) {
      ++i;
      continue;
    }
    uint32_t done = 1;
    status = remote ? ReadUrl(location, spans + i, count - i, &done)
                    : ReadLocal(name, spans[i].offset, spans[i].dst, spans[i].n);
    i += done;
  }
  QZ_FREE(name);
  return status;
}

// The first span by a range request; when the server answers with its whole body
// instead, every span from the first on (*done of them) comes from that one answer.
int cLocationReader::ReadUrl(const char* url, sSpan* spans, uint32_t count, uint32_t* done) {
  *done = 1;
  CURL* curl = static_cast<CURL*>(Curl());
  if (!curl) return QZ_ERR_OUT_OF_MEMORY;
  cRangeSink sink;
  sink.curl = curl;
  sink.spans = spans;
  sink.count = count;
  for (uint32_t i = 0; i < count; ++i)
    if (spans[i].offset + spans[i].n > sink.end) sink.end = spans[i].offset + spans[i].n;
  char range[64];
  std::snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)spans[0].offset,
                (unsigned long long)(spans[0].offset + spans[0].n - 1));
  SetCommonOptions(curl, url, sink, RemoteSchemes());
  curl_easy_setopt(curl, CURLOPT_RANGE, range);
  CURLcode rc = curl_easy_perform(curl);
  // Our own stop after the last byte ends the transfer with a write error.
  bool complete = !sink.refused && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
  if (sink.whole) {
    complete = complete && sink.bodyAt >= sink.end;
    *done = count;
  } else {
    complete = complete && sink.got == spans[0].n;
  }
  return complete ? QZ_SUCCESS : TransferFailed(curl, sink, rc, "fetching external data");
}

int cLocationReader::ReadLocal(const char* name, uint64_t offset, void* dst, uint32_t n) {
  if (fd_ == -1 || std::strcmp(fdName_, name) != 0) {
    CloseLocal();
    uint64_t size = 0;
    const int known = LocalSize(name, &size);
    if (known != QZ_SUCCESS) return known;
    const size_t len = std::strlen(name);
    fdName_ = static_cast<char*>(QZ_ALLOC(len + 1, 1));
    if (!fdName_) return QZ_ERR_OUT_OF_MEMORY;
    std::memcpy(fdName_, name, len);
    fd_ = QzK_SysOpenRead(name, __LINE__, __FILE__);
    if (fd_ == -1) {
      const int error = errno;
      CloseLocal();
      return CannotOpen(name, "opening external file", std::strerror(error));
    }
  }
  const int room = TakeBytes(name, n);
  if (room != QZ_SUCCESS) return room;
  uint64_t got = 0;
  while (got < n) {
    int64_t r = QzK_SysReadAt(fd_, offset + got, static_cast<uint8_t*>(dst) + got, n - got);
    if (r <= 0 || uint64_t(r) > n - got) break;
    got += uint64_t(r);
  }
  return got == n ? QZ_SUCCESS
                  : CannotOpen(name, "reading external file", "fewer bytes than asked for");
}

char* LocalFileName(const char* location) {
  const char* path = location;
  if (HasPrefix(location, "file://")) {
    path = location + 7;
    if (HasPrefix(path, "localhost/")) path += 9;
    if (*path != '/') return nullptr;  // a file on another host
  } else if (IsUrl(location)) {
    return nullptr;
  }
  const size_t len = std::strlen(path);
  char* name = static_cast<char*>(QZ_ALLOC(len + 1, 1));
  if (!name) return nullptr;
  const bool url = path != location;
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = path[i];
    if (url && c == '%') {
      const int hi = i + 2 < len ? Hex(path[i + 1]) : -1;
      const int lo = hi >= 0 ? Hex(path[i + 2]) : -1;
      if (lo < 0 || (hi == 0 && lo == 0)) {  // not an escape, or a zero byte inside the name
        QZ_FREE(name);
        return nullptr;
      }
      c = char(hi * 16 + lo);
      i += 2;
    }
    name[n++] = c;
  }
  return name;
}

bool IsUrl(const char* s) {
  return IsHttp(s) || HasPrefix(s, "ftp://") || HasPrefix(s, "file://");
}

int ReadLocation(const char* location, uint64_t offset, void* dst, uint32_t n) {
  cLocationReader reader;
  return reader.Read(location, offset, dst, n);
}

}  // namespace qz
