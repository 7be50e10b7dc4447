// A small HTTP/1.0 server on 127.0.0.1 for the tests of locations: it answers requests for
// /data with its body in one of several manners, one connection at a time.
#ifndef QZJP2_TESTS_HTTP_SERVER_H
#define QZJP2_TESTS_HTTP_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "support.h"

namespace qzt {

// Runs a listening socket and one background thread that takes connections in turn, so a client
// that is still being answered holds up the next. Each connection carries a single request: Serve
// accepts it, Answer reads the headers and picks a status line and a slice of the body, Send
// writes both, and Serve closes. The manner applies to /data alone, while redirects and 404 are
// the same in each. The test's thread shares the stop flag, the request counter and the last range
// with the serving thread.
class TestServer {
 public:
  enum Manner {
    kRanges,      // 206 with the range asked for (416 past the end)
    kWhole,       // 200 with the whole body, ranges ignored
    kHang,        // reads the request and never answers
    kCloseEarly,  // announces the whole body, sends half of it and closes
    kNoLength,    // 200 without Content-Length, the body ended by closing
  };

  TestServer(Bytes body, Manner manner) : body_(std::move(body)), manner_(manner) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back for Url.
    addr.sin_port = 0;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_, 8) == 0) {
      socklen_t len = sizeof addr;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    // Started in the constructor's body, when the members declared after thread_ exist too, since
    // Serve uses them.
    thread_ = std::thread([this] { Serve(); });
  }
  // The old form: ranges honoured or not.
  TestServer(Bytes body, bool honourRange) : TestServer(std::move(body), honourRange ? kRanges : kWhole) {}
  ~TestServer() {
    // Set first, because the kHang loop ends only on this flag; the shutdown then wakes a blocked
    // accept, and join waits for the thread before the members go.
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Call before a client asks for /local: the serving thread reads the string without the mutex.
  void RedirectLocalTo(const std::string& url) { redirect_ = url; }
  std::string lastRange() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastRange_;
  }
  int requests() const { return requests_; }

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
    // A request may arrive in pieces, so reading goes on to the blank line; a connection that ends
    // sooner is not counted.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    ++requests_;
    std::string range;
    size_t at = req.find("Range: bytes=");
    // Skips the 13 characters of the search text: "Range: bytes=0-99" gives "0-99".
    if (at != std::string::npos) range = req.substr(at + 13, req.find("\r\n", at) - at - 13);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lastRange_ = range;
    }
    std::string head;
    size_t from = 0, to = body_.size();
    // The trailing space makes the path match whole, so /data2 gets 404.
    const bool data = req.compare(0, 10, "GET /data ") == 0;
    if (req.compare(0, 11, "GET /local ") == 0) {
      head = "HTTP/1.0 302 Found\r\nLocation: " + redirect_ + "\r\nContent-Length: 0\r\n\r\n";
      to = 0;
    } else if (req.compare(0, 11, "GET /moved ") == 0) {
      head = "HTTP/1.0 301 Moved\r\nLocation: /data\r\nContent-Length: 0\r\n\r\n";
      to = 0;
    } else if (!data) {
      head = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      to = 0;
    } else if (manner_ == kHang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    } else if (manner_ == kCloseEarly) {
      head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
      to = body_.size() / 2;
    } else if (manner_ == kNoLength) {
      head = "HTTP/1.0 200 OK\r\n\r\n";
    } else if (manner_ == kRanges && !range.empty()) {
      unsigned long long a = 0, b = 0;
      std::sscanf(range.c_str(), "%llu-%llu", &a, &b);
      from = size_t(a);
      // The range's last byte is inclusive: for a body of 100, "90-199" gives from 90, to 100 and
      // the header "bytes 90-99/100".
      to = size_t(b + 1 < body_.size() ? b + 1 : body_.size());
      if (from >= body_.size()) {
        head = "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
               std::to_string(body_.size()) + "\r\nContent-Length: 0\r\n\r\n";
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
      // Without MSG_NOSIGNAL, a client that has hung up would end the test process with SIGPIPE.
      ssize_t k = send(c, s, n, MSG_NOSIGNAL);
      if (k <= 0) return;
      s += k;
      n -= size_t(k);
    }
  }

  Bytes body_;
  Manner manner_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::string redirect_;
  std::mutex mu_;
  std::string lastRange_;
};

}  // namespace qzt

#endif
