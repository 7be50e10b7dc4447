// Test support: byte builders for box fixtures, scratch files, whole files and commands.
#ifndef QZJP2_TESTS_SUPPORT_H
#define QZJP2_TESTS_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace qzt {

using Bytes = std::vector<uint8_t>;

// The whole file into out; false when it cannot be opened (an empty file gives true and no
// bytes, which tells it apart from a missing one).
inline bool ReadFile(const std::string& path, Bytes& out) {
  out.clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// The whole file, or no bytes when it cannot be opened.
inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  ReadFile(path, out);
  return out;
}

// What a shell command writes to its standard output, and its wait status.
struct CommandRun {
  bool started = false;  // false when the shell could not be started
  int status = -1;       // as pclose gives it
  std::string out;
};

inline CommandRun RunCommand(const std::string& command) {
  CommandRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  r.started = true;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Big-endian byte builder: Bytes b = B().u32(14).fourcc("ihdr").bytes();
class B {
 public:
  // Only the low eight bits are kept, so the wider builders can pass values down uncut:
  // u16(0x1234) pushes 0x12, then 0x34.
  B& u8(uint32_t v) { d_.push_back(uint8_t(v)); return *this; }
  B& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  B& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  B& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
  // Reads exactly four characters and looks for no terminator, so a shorter type must be padded
  // with spaces, as in "xml ".
  B& fourcc(const char* s) { for (int i = 0; i < 4; ++i) u8(uint8_t(s[i])); return *this; }
  B& raw(const Bytes& b) { d_.insert(d_.end(), b.begin(), b.end()); return *this; }
  B& str(const std::string& s) { d_.insert(d_.end(), s.begin(), s.end()); return *this; }
  B& fill(size_t n, uint8_t v = 0) { d_.insert(d_.end(), n, v); return *this; }
  // A whole box: LBox = 8 + payload, type, payload.
  B& box(const char* type, const Bytes& payload) {
    // The length counts its own eight header bytes: a 14-byte payload gives 22.
    return u32(uint32_t(8 + payload.size())).fourcc(type).raw(payload);
  }
  const Bytes& bytes() const { return d_; }
  // Lets a finished chain be passed wherever Bytes is expected; the bytes are copied.
  operator Bytes() const { return d_; }

 private:
  Bytes d_;
};

inline Bytes Box(const char* type, const Bytes& payload) { return B().box(type, payload); }

// A scratch file removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = ".bin") {
    char tmpl[] = "/tmp/qzjp2-test-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    base_ = tmpl;
    path_ = base_ + suffix;
    std::rename(base_.c_str(), path_.c_str());
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  char* c() { return &path_[0]; }
  void Write(const Bytes& b) const {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return;
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  Bytes Read() const { return ReadFile(path_); }

 private:
  std::string base_, path_;
};

inline std::string Corpus(const std::string& rel) { return std::string(QZ_CORPUS_DIR) + "/" + rel; }

}  // namespace qzt

#endif
