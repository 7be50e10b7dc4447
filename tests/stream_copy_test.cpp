// Byte runs of an input file copied to an output: the same bytes whichever way they travel
// (the kernel's file-to-file copy or the reader's buffer), all or nothing when the input
// is short, and never the kernel's copy for files that a redirection serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qzjp2/qzjp2.h"
#include "stream/bytecopy.h"
#include "stream/openers.h"
#include "stream/stream.h"
#include "support.h"

using qzt::Bytes;
using qzt::TempFile;

namespace {

// Longer than a run of the buffered copy, with an odd length.
constexpr size_t kSourceSize = (9u << 20) + 12347;

Bytes Noise(size_t n, uint64_t seed) {
  Bytes b(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = uint8_t(x >> 24);
  }
  return b;
}

Bytes Concat(const Bytes& a, const Bytes& source, uint64_t from, uint64_t n) {
  Bytes out = a;
  out.insert(out.end(), source.begin() + long(from), source.begin() + long(from + n));
  return out;
}

struct Case {
  const char* name;
  uint64_t offset, length;
  size_t pending;  // bytes the writer holds before the copy
  int status;
};

// Plain files, as the operations open them. Offsets and pending counts on 4 KiB boundaries
// are runs the kernel copies; the others go through the buffer.
TEST(StreamCopy, RunsArriveByteForByteOrNotAtAll) {
  const Bytes source = Noise(kSourceSize, 0x9E3779B97F4A7C15ull);
  TempFile src(".bin");
  src.Write(source);
  const uint64_t S = kSourceSize;
  const Case cases[] = {
      {"odd offset, longer than a run, bytes pending", 12345, (9u << 20) + 1, 3, 1},
      {"on block boundaries in both files", 8192, (9u << 20) + 7, 4096, 1},
      {"the whole file", 0, S, 0, 1},
      {"to the end at an odd offset", S - 1000, 1000, 17, 1},
      {"nothing", 77, 0, 5, 1},
      {"running past the end", S - 10, 11, 9, QZ_ERR_READ_FAILED},
      {"starting past the end", S + 1, 1, 0, QZ_ERR_READ_FAILED},
      {"on block boundaries, running past the end", 4096, S, 4096, QZ_ERR_READ_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile out(".bin");
    qz::cReaderEngine reader;
    qz::cWriterEngine writer;
    ASSERT_EQ(1, qz::OpenInput(reader, src.path().c_str()));
    ASSERT_EQ(1, qz::OpenOutput(writer, out.path().c_str(), nullptr));
    const Bytes pending = Noise(c.pending, c.pending + 1);
    ASSERT_EQ(1, writer.Append(pending.data(), uint32_t(pending.size())));
    EXPECT_EQ(c.status, qz::CopyFileBytes(reader, c.offset, c.length, writer));
    // What the writer held is in the file either way; a failed run left nothing of itself.
    const Bytes expected = c.status == 1 ? Concat(pending, source, c.offset, c.length) : pending;
    // Later writes follow the copied bytes.
    const uint8_t tail[3] = {0xA5, 0x5A, 0xC3};
    ASSERT_EQ(1, writer.Append(tail, 3));
    ASSERT_EQ(1, writer.Flush());
    writer.Close();
    reader.Close();
    Bytes want = expected;
    want.insert(want.end(), tail, tail + 3);
    const Bytes got = out.Read();
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
  }
}

// A caller's redirection serving two names from memory. The descriptors it hands out are
// those of two real files, so a copy that wrongly went file to file in the kernel would
// fill the real output file and leave the memory one short.
struct TwoMemoryFiles {
  Bytes in, out;
  uint64_t pos[2] = {0, 0};
  int fd[2] = {-1, -1};
  static TwoMemoryFiles& Of(void* u) { return *static_cast<TwoMemoryFiles*>(u); }
  int Which(int d) const { return d == fd[0] ? 0 : d == fd[1] ? 1 : -1; }
  static int Open(const char* name, int flags, int, void* u) {
    TwoMemoryFiles& m = Of(u);
    const int w = std::strcmp(name, "in") == 0 ? 0 : 1;
    if (w == 1 && (flags & QZK_O_TRUNC)) m.out.clear();
    m.pos[w] = 0;
    return m.fd[w];
  }
  static uint32_t Read(int d, void* buf, uint32_t n, void* u) {
    TwoMemoryFiles& m = Of(u);
    const int w = m.Which(d);
    if (w != 0 || m.pos[0] >= m.in.size()) return 0;
    const uint64_t k = std::min<uint64_t>(n, m.in.size() - m.pos[0]);
    std::memcpy(buf, m.in.data() + m.pos[0], size_t(k));
    m.pos[0] += k;
    return uint32_t(k);
  }
  static uint32_t Write(int d, const void* buf, uint32_t n, void* u) {
    TwoMemoryFiles& m = Of(u);
    if (m.Which(d) != 1) return 0;
    if (m.out.size() < m.pos[1] + n) m.out.resize(size_t(m.pos[1] + n));
    std::memcpy(m.out.data() + m.pos[1], buf, n);
    m.pos[1] += n;
    return n;
  }
  static int64_t Seek(int d, int64_t offset, int origin, void* u) {
    TwoMemoryFiles& m = Of(u);
    const int w = m.Which(d);
    if (w < 0) return -1;
    const int64_t size = int64_t(w == 0 ? m.in.size() : m.out.size());
    const int64_t base = origin == QZK_SEEK_SET ? 0 : origin == QZK_SEEK_CUR ? int64_t(m.pos[w]) : size;
    if (base + offset < 0) return -1;
    m.pos[w] = uint64_t(base + offset);
    return base + offset;
  }
  static int Close(int, void*) { return 0; }
};

TEST(StreamCopy, RedirectedFilesAreCopiedThroughTheirCallbacks) {
  TwoMemoryFiles m;
  m.in = Noise(kSourceSize, 42);
  TempFile realIn(".bin"), realOut(".bin");
  realIn.Write(Noise(kSourceSize, 7));
  m.fd[0] = ::open(realIn.path().c_str(), O_RDONLY | O_CLOEXEC);
  m.fd[1] = ::open(realOut.path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(m.fd[0], 0);
  ASSERT_GE(m.fd[1], 0);
  const Bytes pending = Noise(4096, 5);
  int status = 0;
  {
    qz::cReaderEngine reader;
    qz::cWriterEngine writer;
    QzK_RedirectIO(TwoMemoryFiles::Open, TwoMemoryFiles::Read, TwoMemoryFiles::Write, TwoMemoryFiles::Seek,
                   TwoMemoryFiles::Close, &m);
    // Both positions on block boundaries: only the redirection stands in the kernel's way.
    if (qz::OpenInput(reader, "in") == 1 && qz::OpenOutput(writer, "out", nullptr) == 1 &&
        writer.Append(pending.data(), uint32_t(pending.size())) == 1)
      status = qz::CopyFileBytes(reader, 8192, (9u << 20) + 1, writer);
    writer.Close();
    reader.Close();
    QzK_RedirectIO(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ::close(m.fd[0]);
  ::close(m.fd[1]);
  EXPECT_EQ(1, status);
  const Bytes want = Concat(pending, m.in, 8192, (9u << 20) + 1);
  ASSERT_EQ(want.size(), m.out.size());
  EXPECT_TRUE(want == m.out);
  EXPECT_TRUE(realOut.Read().empty());
}

TEST(StreamCopy, LargeWritesGoStraightToTheFileAfterWhatIsHeld) {
  TempFile out(".bin");
  qz::cWriterEngine writer;
  ASSERT_EQ(1, qz::OpenOutput(writer, out.path().c_str(), nullptr));
  const Bytes head = Noise(11, 3), body = Noise((9u << 20) + 3, 4);
  ASSERT_EQ(1, writer.Append(head.data(), uint32_t(head.size())));
  EXPECT_EQ(1, qz::WriteFileBytes(writer, body.data(), body.size()));
  writer.Close();
  const Bytes got = out.Read();
  EXPECT_TRUE(Concat(head, body, 0, body.size()) == got);
}

}  // namespace
