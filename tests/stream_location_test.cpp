// Byte ranges of locations: local files, file URLs and a small HTTP server of our own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/memory.h"
#include "qzjp2/qzjp2.h"
#include "stream/stream.h"
#include "http_server.h"
#include "support.h"

using qzt::Bytes;
using qzt::TempFile;
using qzt::TestServer;

namespace {

// Byte i is the low byte of (i * 31) ^ (i >> 8): byte 1 is 31, byte 256 is 0 ^ 1 = 1. Without the
// shift the pattern would repeat every 256 bytes, and a range read 256 bytes off would still
// compare equal.
Bytes Body(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31) ^ (i >> 8));
  return b;
}

TEST(StreamLocation, LocalFilesByNameAndByFileUrl) {
  const Bytes body = Body(5000);
  TempFile tmp;
  tmp.Write(body);
  const std::string url = "file://" + tmp.path();
  for (const std::string& where : {tmp.path(), url}) {
    SCOPED_TRACE(where);
    uint8_t out[100] = {};
    // Bytes 1234 to 1333 of 5000 lie wholly inside the file. The second read, from 4950, finds
    // only 50 of its 100 bytes and must fail as a whole, not return a part.
    ASSERT_EQ(1, qz::ReadLocation(where.c_str(), 1234, out, 100));
    EXPECT_EQ(Bytes(body.begin() + 1234, body.begin() + 1334), Bytes(out, out + 100));
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::ReadLocation(where.c_str(), 4950, out, 100));  // short
  }
  uint8_t out[4];
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::ReadLocation((tmp.path() + ".missing").c_str(), 0, out, 4));
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::ReadLocation(("file://" + tmp.path() + ".missing").c_str(), 0, out, 4));
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation("", 0, out, 4));
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(nullptr, 0, out, 4));
}

TEST(StreamLocation, HttpRangesWithAndWithoutServerSupport) {
  const Bytes body = Body(300000);
  // Both servers must yield the same bytes: one sends just the range, the other all 300000 bytes,
  // from which the reader picks the wanted ones.
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "206 range" : "200 whole body");
    TestServer server(body, honour);
    const std::string url = server.Url("/data");
    Bytes out(1000);
    ASSERT_EQ(1, qz::ReadLocation(url.c_str(), 200000, out.data(), 1000));
    // The range is asked for whichever way the server answers. Its end is inclusive: 200000 + 1000
    // - 1 = 200999.
    EXPECT_EQ("200000-200999", server.lastRange());
    EXPECT_EQ(Bytes(body.begin() + 200000, body.begin() + 201000), out);
    ASSERT_EQ(1, qz::ReadLocation(url.c_str(), 0, out.data(), 10));
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 10), Bytes(out.begin(), out.begin() + 10));
    // Past the end of the body, and a missing resource.
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::ReadLocation(url.c_str(), 299990, out.data(), 20));
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::ReadLocation(server.Url("/gone").c_str(), 0, out.data(), 10));
  }
}

TEST(StreamLocation, RedirectsGoToServersButNeverToLocalFiles) {
  const Bytes body = Body(100);
  TempFile tmp;
  tmp.Write(body);
  TestServer server(body, true);
  // The target is a real file with the same 100 bytes, so the refusal below comes from the rule
  // against local targets, not from a missing or short file.
  server.RedirectLocalTo("file://" + tmp.path());
  uint8_t out[10];
  ASSERT_EQ(1, qz::ReadLocation(server.Url("/moved").c_str(), 5, out, 10));
  EXPECT_EQ(Bytes(body.begin() + 5, body.begin() + 15), Bytes(out, out + 10));
  EXPECT_EQ(QZ_ERR_EXTERNAL_REFUSED, qz::ReadLocation(server.Url("/local").c_str(), 0, out, 10));
}

TEST(StreamLocation, UnreachableServerFails) {
  // A port just released by a listener of ours: nobody accepts on it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
  // then tells which. It is in network byte order, hence ntohs in the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/data";
  uint8_t out[4];
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, qz::ReadLocation(url.c_str(), 0, out, 4));
}

TEST(StreamLocation, SizesAsFilesHoldThemAndServersAnnounceThem) {
  const Bytes body = Body(12345);
  TempFile tmp;
  tmp.Write(body);
  TestServer ranges(body, TestServer::kRanges), whole(body, TestServer::kWhole);
  for (const std::string& where :
       {tmp.path(), "file://" + tmp.path(), ranges.Url("/data"), whole.Url("/data")}) {
    SCOPED_TRACE(where);
    qz::cLocationReader reader;
    uint64_t size = 0;
    ASSERT_EQ(1, reader.Size(where.c_str(), &size));
    EXPECT_EQ(body.size(), size);
    // The same reader goes on to read ranges.
    uint8_t out[7];
    ASSERT_EQ(1, reader.Read(where.c_str(), 12338, out, 7));
    EXPECT_EQ(Bytes(body.end() - 7, body.end()), Bytes(out, out + 7));
  }
  qz::cLocationReader reader;
  // Starts at 1 so that the check at the end shows a failing Size stores 0 instead of leaving the
  // caller's value alone.
  uint64_t size = 1;
  TestServer noLength(body, TestServer::kNoLength);
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size(noLength.Url("/data").c_str(), &size));
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size(ranges.Url("/gone").c_str(), &size));
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size((tmp.path() + ".missing").c_str(), &size));
  // Not a regular file: a directory, a device.
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size("/tmp", &size));
  EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size("/dev/zero", &size));
  EXPECT_EQ(0u, size);
}

// Several ranges: a server that ignores ranges sends its body once for all of them.
TEST(StreamLocation, SpansOfOneLocation) {
  const Bytes body = Body(200000);
  TempFile tmp;
  tmp.Write(body);
  TestServer ranges(body, TestServer::kRanges), whole(body, TestServer::kWhole);
  // How many requests one ReadSpans call costs. The first server gets 4 for the five spans, as
  // many as are not empty, the nested one included. The second sends its whole body for one
  // request, and all the spans are filled from it.
  struct Case {
    std::string where;
    int requests;  // -1: not a server
  } cases[] = {{ranges.Url("/data"), 4}, {whole.Url("/data"), 1}, {tmp.path(), -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Bytes a(1000), b(3000), d(50), e(10);
    // Out of order, one inside another, one empty.
    qz::cLocationReader::sSpan spans[] = {
        {150000, a.data(), 1000}, {100, b.data(), 3000}, {120, d.data(), 50}, {5, nullptr, 0}, {199990, e.data(), 10}};
    // The server's count keeps growing, so the test compares it before and after the call. A local
    // file has no count.
    const int before = c.requests < 0 ? 0 : (c.where == ranges.Url("/data") ? ranges : whole).requests();
    qz::cLocationReader reader;
    // The 5 includes the empty span, whose null pointer must not be written to.
    ASSERT_EQ(1, reader.ReadSpans(c.where.c_str(), spans, 5));
    EXPECT_EQ(Bytes(body.begin() + 150000, body.begin() + 151000), a);
    EXPECT_EQ(Bytes(body.begin() + 100, body.begin() + 3100), b);
    EXPECT_EQ(Bytes(body.begin() + 120, body.begin() + 170), d);
    EXPECT_EQ(Bytes(body.end() - 10, body.end()), e);
    if (c.requests >= 0) {
      EXPECT_EQ(c.requests, (c.where == ranges.Url("/data") ? ranges : whole).requests() - before);
    }
    // A span past the end fails, whatever came before it.
    qz::cLocationReader::sSpan past[] = {{0, a.data(), 1000}, {199999, b.data(), 2}};
    // 199999 + 2 = 200001 is one byte more than the body holds, and fails the whole call although
    // the first span could be served.
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.ReadSpans(c.where.c_str(), past, 2));
  }
}

// Servers that hang or close early end with a status within the time-outs.
TEST(StreamLocation, HangingAndClosingServersFailInTime) {
  const Bytes body = Body(100000);
  // Short time-outs keep the hanging server from holding up the test. They would stay in force for
  // later calls, so the test ends by setting longer ones.
  qz::SetLocationTimeouts(2, 1);
  for (TestServer::Manner manner : {TestServer::kHang, TestServer::kCloseEarly}) {
    SCOPED_TRACE(manner);
    TestServer server(body, manner);
    const auto start = std::chrono::steady_clock::now();
    Bytes out(1000);
    qz::cLocationReader reader;
    uint64_t size = 0;
    if (manner == TestServer::kHang) {
      EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size(server.Url("/data").c_str(), &size));
    }
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Read(server.Url("/data").c_str(), 60000, out.data(), 1000));
    // The time covers both calls made to the hanging server, so their waits together must stay
    // below 10 seconds.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
  }
  qz::SetLocationTimeouts(10, 60);
}

TEST(StreamLocation, FileUrlsNameLocalFiles) {
  // Plain paths come back unchanged. In a file URL the scheme may be in capitals, the host must be
  // empty or localhost, and escapes are decoded: a%20b%2Fc becomes a b/c. A cut or non-hex escape
  // gives null, as does %00, which would end the C string early.
  struct Case {
    const char* location;
    const char* name;  // null: not a local file
  } cases[] = {
      {"/tmp/a b", "/tmp/a b"},
      {"part.j2c", "part.j2c"},
      {"file:///tmp/a%20b%2Fc", "/tmp/a b/c"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file://elsewhere/tmp/x", nullptr},
      {"file:///tmp/x%2", nullptr},
      {"file:///tmp/x%zz", nullptr},
      {"file:///tmp/x%00y", nullptr},
      {"http://127.0.0.1/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The name is a block the caller owns and releases with QZ_FREE, which below also receives the
    // null results.
    char* name = qz::LocalFileName(c.location);
    if (c.name) {
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(c.name, name);
    } else {
      EXPECT_EQ(nullptr, name);
    }
    QZ_FREE(name);
  }
  // A pipe named by a file URL is refused like one named plainly: opening it would wait
  // for a writer.
  const std::string fifo = "/tmp/qzjp2-location-fifo-" + std::to_string(getpid());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  qz::cLocationReader reader;
  uint64_t size = 0;
  uint8_t out[4];
  for (const std::string& where : {fifo, "file://" + fifo}) {
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Size(where.c_str(), &size));
    EXPECT_EQ(QZ_ERR_OPEN_FAILED, reader.Read(where.c_str(), 0, out, 4));
  }
  std::remove(fifo.c_str());
}

}  // namespace
