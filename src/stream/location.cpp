// Byte ranges of a location: a URL through libcurl, anything else a local file.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"
#include "stream/stream.h"

namespace qz {

namespace {

constexpr long kConnectTimeout = 10;   // seconds
constexpr long kLowSpeedTime = 60;     // seconds below kLowSpeedLimit end a transfer
constexpr long kLowSpeedLimit = 1;     // bytes per second
constexpr long kMaxRedirects = 5;

bool HasPrefix(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    char c = *s;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool IsUrl(const char* s) {
  return HasPrefix(s, "http://") || HasPrefix(s, "https://") || HasPrefix(s, "ftp://") ||
         HasPrefix(s, "file://");
}

struct cRangeSink {
  CURL* curl;
  uint8_t* dst;
  uint64_t want;
  uint64_t got = 0;
  uint64_t skip = 0;     // bytes of the body before the offset
  uint64_t offset = 0;
  bool started = false;
  bool refused = false;  // the answer is not the bytes asked for
  long rangeStart = -1;  // start of a Content-Range answer
};

// Content-Range: bytes START-END/TOTAL
size_t OnHeader(char* text, size_t size, size_t count, void* user) {
  cRangeSink& s = *static_cast<cRangeSink*>(user);
  size_t n = size * count;
  static const char kName[] = "content-range:";
  const size_t nameLen = sizeof kName - 1;
  if (n >= 5 && std::memcmp(text, "HTTP/", 5) == 0) s.rangeStart = -1;  // a new answer
  if (n > nameLen) {
    bool match = true;
    for (size_t i = 0; i < nameLen && match; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      match = c == kName[i];
    }
    if (match) {
      char line[128];
      size_t len = n - nameLen < sizeof line - 1 ? n - nameLen : sizeof line - 1;
      std::memcpy(line, text + nameLen, len);
      line[len] = 0;
      unsigned long long start = 0;
      if (std::sscanf(line, " bytes %llu-", &start) == 1) s.rangeStart = long(start);
    }
  }
  return n;
}

size_t OnBody(char* bytes, size_t size, size_t count, void* user) {
  cRangeSink& s = *static_cast<cRangeSink*>(user);
  size_t n = size * count;
  if (!s.started) {
    s.started = true;
    const char* scheme = nullptr;
    curl_easy_getinfo(s.curl, CURLINFO_SCHEME, &scheme);
    bool http = scheme && HasPrefix(scheme, "http");
    if (http) {
      long code = 0;
      curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
      if (code == 200) {
        s.skip = s.offset;  // the server ignored the range: read through to the offset
      } else if (code == 206) {
        if (s.rangeStart >= 0 && uint64_t(s.rangeStart) != s.offset) s.refused = true;
      } else {
        s.refused = true;
      }
    }
    if (s.refused) return 0;
  }
  size_t used = 0;
  if (s.skip) {
    size_t k = s.skip < n ? size_t(s.skip) : n;
    s.skip -= k;
    used = k;
  }
  size_t take = n - used;
  if (take > s.want - s.got) take = size_t(s.want - s.got);
  std::memcpy(s.dst + s.got, bytes + used, take);
  s.got += take;
  // Stop as soon as the range is complete; the rest of a whole-body answer is not needed.
  return s.got == s.want ? 0 : n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int ReadUrl(const char* url, uint64_t offset, void* dst, uint32_t n) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return QZ_ERR_INVALID_DATA;
  cRangeSink sink;
  sink.curl = curl;
  sink.dst = static_cast<uint8_t*>(dst);
  sink.want = n;
  sink.offset = offset;
  char range[64];
  std::snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)offset,
                (unsigned long long)(offset + n - 1));
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_RANGE, range);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "JPX");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp,file");
  // A remote answer may redirect to another server, never to a local file.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  // No proxy from the environment: nothing outside the call steers the library.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Our own stop after the last byte ends the transfer with a write error.
  bool complete = !sink.refused && sink.got == sink.want &&
                  (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
  return complete ? 1 : QZ_ERR_INVALID_DATA;
}

int ReadLocalFile(const char* name, uint64_t offset, void* dst, uint32_t n) {
  int fd = QzK_SysOpenRead(name, __LINE__, __FILE__);
  if (fd == -1) return QZ_ERR_INVALID_DATA;
  uint64_t got = 0;
  while (got < n) {
    int64_t r = QzK_SysReadAt(fd, offset + got, static_cast<uint8_t*>(dst) + got, n - got);
    if (r <= 0 || uint64_t(r) > n - got) break;
    got += uint64_t(r);
  }
  QzK_SysClose(fd, __LINE__, __FILE__);
  return got == n ? 1 : QZ_ERR_INVALID_DATA;
}

}  // namespace

int ReadLocation(const char* location, uint64_t offset, void* dst, uint32_t n) {
  if (!location || !*location || (!dst && n)) return QZ_ERR_INVALID_DATA;
  if (offset > uint64_t(INT64_MAX) - n) return QZ_ERR_INVALID_DATA;
  if (IsUrl(location)) return n ? ReadUrl(location, offset, dst, n) : 1;
  return ReadLocalFile(location, offset, dst, n);
}

}  // namespace qz
