// Box classes straight from arbitrary payloads: the first byte picks the class. What a
// class accepts it must write, what it writes it must read back, and the second write
// must give the same bytes as the first. Junk past the valid bytes of the buffer must
// not change what is read.
#include <cstring>
#include <vector>

#include "box_table.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A reader whose buffer holds exactly `n` valid bytes, followed by `tail` junk bytes of
// the given value inside the same block (tail 0: the block ends at the data, so a read
// past it is a memory error).
struct Held {
  qz::cBuffer buf;
  qz::cReaderEngine reader;
  Held(const uint8_t* data, size_t n, size_t tail, uint8_t junk) {
    if (buf.Allocate(uint32_t(n + tail ? n + tail : 1)) != 1) qzf::Fail("buffer allocation");
    if (n) std::memcpy(buf.data, data, n);
    if (tail) std::memset(buf.data + n, junk, tail);
    buf.length = uint32_t(n);
    buf.position = 0;
    reader.AttachBuffer(&buf);
  }
  ~Held() { reader.AttachBuffer(nullptr); }
};

// The sink starts with room for what the box can write, so that the writer's 16 MiB
// growth step (a fixed cost of real saves) does not dominate every run.
Bytes WriteOut(qz::cBox& box, size_t room, int* status) {
  qz::cBuffer sink;
  if (sink.Allocate(uint32_t(room)) != 1) qzf::Fail("sink allocation");
  qz::cWriterEngine writer;
  writer.target = &sink;
  *status = box.Write(writer);
  if (*status == 1 && sink.status != 1) *status = sink.status;
  Bytes out(sink.data, sink.data + sink.length);
  writer.target = nullptr;
  return out;
}

struct Outcome {
  int status = 0;
  uint32_t position = 0;
  int writeStatus = 0;
  Bytes written;
};

// Reads the payload into `box` and, when accepted, writes it out.
Outcome ReadAndWrite(const qzf::BoxClass& cls, qz::cBox& box, const uint8_t* data, size_t n,
                     uint32_t payload, uint32_t nc, size_t tail, uint8_t junk) {
  Outcome o;
  Held held(data, n, tail, junk);
  o.status = cls.read(box, held.reader, payload, nc);
  o.position = held.reader.Position();
  if (o.position > n) qzf::Fail("read position past the valid bytes", long(o.position), long(n));
  if ((o.status == 1) != (box.bPresent == 1)) qzf::Fail("bPresent disagrees with the status", o.status, long(box.bPresent));
  if (o.status == 1) o.written = WriteOut(box, 2 * n + 4096, &o.writeStatus);
  return o;
}

uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 24)) return 0;
  size_t count = 0;
  const qzf::BoxClass* classes = qzf::BoxClasses(&count);
  const qzf::BoxClass& cls = classes[data[0] % count];
  const uint8_t flags = data[1];
  const uint32_t nc = data[2];
  size_t off = 3;
  uint32_t payload = 0;
  if (flags & qzf::kClaimedLength) {
    if (size < off + 4) return 0;
    payload = U32(data + off);
    off += 4;
  }
  const uint8_t* body = data + off;
  const size_t n = size - off;
  if (!(flags & qzf::kClaimedLength)) payload = uint32_t(n);

  qzf::LiveCountGuard guard(cls.name);
  qz::cBox* a = cls.make();
  if (!a) qzf::Fail("object allocation");
  Outcome first = ReadAndWrite(cls, *a, body, n, payload, nc, 0, 0);

  if (flags & qzf::kStaleTail) {
    // The same bytes with junk after them: nothing past the valid bytes may be parsed.
    for (uint8_t junk : {uint8_t(0x00), uint8_t(0xFF)}) {
      qz::cBox* b = cls.make();
      if (!b) qzf::Fail("object allocation");
      Outcome other = ReadAndWrite(cls, *b, body, n, payload, nc, 64, junk);
      if (other.status != first.status || other.position != first.position ||
          other.writeStatus != first.writeStatus || other.written != first.written)
        qzf::Fail("bytes past the valid length changed the result", first.status, other.status);
      cls.destroy(b);
    }
  }

  if (first.status == 1 && first.writeStatus == 1 && !first.written.empty()) {
    const Bytes& w1 = first.written;
    if (w1.size() < 8) qzf::Fail("written box shorter than its header", long(w1.size()));
    const uint32_t lbox = U32(w1.data());
    if (lbox != w1.size()) qzf::Fail("written LBox is not the box's size", long(lbox), long(w1.size()));
    if (U32(w1.data() + 4) != cls.type) qzf::Fail("written box type differs", long(U32(w1.data() + 4)), long(cls.type));
    // What we write we must read, to the same bytes.
    qz::cBox* b = cls.make();
    if (!b) qzf::Fail("object allocation");
    Outcome again = ReadAndWrite(cls, *b, w1.data() + 8, w1.size() - 8, lbox - 8, nc, 0, 0);
    if (again.status != 1) qzf::Fail("a written box does not read back", again.status);
    if (again.position != lbox - 8) qzf::Fail("read back short of the written payload", long(again.position), long(lbox - 8));
    if (again.writeStatus != 1 || again.written != w1) qzf::Fail("the second write differs from the first", again.writeStatus);
    cls.destroy(b);
    // Reading into an object that already holds content replaces it.
    Outcome replaced = ReadAndWrite(cls, *a, w1.data() + 8, w1.size() - 8, lbox - 8, nc, 0, 0);
    if (replaced.status != 1 || replaced.written != w1) qzf::Fail("re-reading into a used object differs", replaced.status);
  }
  cls.destroy(a);
  return 0;
}
