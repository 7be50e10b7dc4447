// Byte ranges of locations: local files, file URLs and a small HTTP server of our own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "qzjp2/qzjp2.h"
#include "stream/stream.h"
#include "support.h"

using qzt::Bytes;
using qzt::TempFile;

namespace {

Bytes Body(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31) ^ (i >> 8));
  return b;
}

// An HTTP/1.0 server on 127.0.0.1 answering every request for /data with `body`:
// either the Range asked for (206) or, when it ignores ranges, the whole body (200).
// Other paths get 404. It remembers the last Range header it saw.
class TestServer {
 public:
  TestServer(Bytes body, bool honourRange) : body_(std::move(body)), honour_(honourRange) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_, 8) == 0) {
      socklen_t len = sizeof addr;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void RedirectLocalTo(const std::string& url) { redirect_ = url; }
  std::string lastRange() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastRange_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      Answer(c);
      close(c);
    }
  }
  void Answer(int c) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    std::string range;
    size_t at = req.find("Range: bytes=");
    if (at != std::string::npos) range = req.substr(at + 13, req.find("\r\n", at) - at - 13);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lastRange_ = range;
    }
    std::string head;
    size_t from = 0, to = body_.size();
    if (req.compare(0, 11, "GET /local ") == 0) {
      head = "HTTP/1.0 302 Found\r\nLocation: " + redirect_ + "\r\nContent-Length: 0\r\n\r\n";
      to = 0;
    } else if (req.compare(0, 11, "GET /moved ") == 0) {
      head = "HTTP/1.0 301 Moved\r\nLocation: /data\r\nContent-Length: 0\r\n\r\n";
      to = 0;
    } else if (req.compare(0, 10, "GET /data ") != 0) {
      head = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      to = 0;
    } else if (honour_ && !range.empty()) {
      unsigned long long a = 0, b = 0;
      std::sscanf(range.c_str(), "%llu-%llu", &a, &b);
      from = size_t(a);
      to = size_t(b + 1 < body_.size() ? b + 1 : body_.size());
      if (from >= body_.size()) {
        head = "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
        from = to = 0;
      } else {
        head = "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(to - 1) + "/" + std::to_string(body_.size()) +
               "\r\nContent-Length: " + std::to_string(to - from) + "\r\n\r\n";
      }
    } else {
      head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    }
    Send(c, head.data(), head.size());
    if (to > from) Send(c, body_.data() + from, to - from);
  }
  static void Send(int c, const void* p, size_t n) {
    const char* s = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t k = send(c, s, n, MSG_NOSIGNAL);
      if (k <= 0) return;
      s += k;
      n -= size_t(k);
    }
  }

  Bytes body_;
  bool honour_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string redirect_;
  std::mutex mu_;
  std::string lastRange_;
};

TEST(StreamLocation, LocalFilesByNameAndByFileUrl) {
  const Bytes body = Body(5000);
  TempFile tmp;
  tmp.Write(body);
  const std::string url = "file://" + tmp.path();
  for (const std::string& where : {tmp.path(), url}) {
    SCOPED_TRACE(where);
    uint8_t out[100] = {};
    ASSERT_EQ(1, qz::ReadLocation(where.c_str(), 1234, out, 100));
    EXPECT_EQ(Bytes(body.begin() + 1234, body.begin() + 1334), Bytes(out, out + 100));
    EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(where.c_str(), 4950, out, 100));  // short
  }
  uint8_t out[4];
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation((tmp.path() + ".missing").c_str(), 0, out, 4));
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(("file://" + tmp.path() + ".missing").c_str(), 0, out, 4));
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation("", 0, out, 4));
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(nullptr, 0, out, 4));
}

TEST(StreamLocation, HttpRangesWithAndWithoutServerSupport) {
  const Bytes body = Body(300000);
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "206 range" : "200 whole body");
    TestServer server(body, honour);
    const std::string url = server.Url("/data");
    Bytes out(1000);
    ASSERT_EQ(1, qz::ReadLocation(url.c_str(), 200000, out.data(), 1000));
    EXPECT_EQ("200000-200999", server.lastRange());
    EXPECT_EQ(Bytes(body.begin() + 200000, body.begin() + 201000), out);
    ASSERT_EQ(1, qz::ReadLocation(url.c_str(), 0, out.data(), 10));
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 10), Bytes(out.begin(), out.begin() + 10));
    // Past the end of the body, and a missing resource.
    EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(url.c_str(), 299990, out.data(), 20));
    EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(server.Url("/gone").c_str(), 0, out.data(), 10));
  }
}

TEST(StreamLocation, RedirectsGoToServersButNeverToLocalFiles) {
  const Bytes body = Body(100);
  TempFile tmp;
  tmp.Write(body);
  TestServer server(body, true);
  server.RedirectLocalTo("file://" + tmp.path());
  uint8_t out[10];
  ASSERT_EQ(1, qz::ReadLocation(server.Url("/moved").c_str(), 5, out, 10));
  EXPECT_EQ(Bytes(body.begin() + 5, body.begin() + 15), Bytes(out, out + 10));
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(server.Url("/local").c_str(), 0, out, 10));
}

TEST(StreamLocation, UnreachableServerFails) {
  // A port just released by a listener of ours: nobody accepts on it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/data";
  uint8_t out[4];
  EXPECT_EQ(QZ_ERR_INVALID_DATA, qz::ReadLocation(url.c_str(), 0, out, 4));
}

}  // namespace
