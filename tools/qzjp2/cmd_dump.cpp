// cmd_dump.cpp - `qzjp2 dump FILE [--json]`: every box of a JP2 or JPX file, the children of
// superboxes included, with its offset, length and main fields.
//
// A diagnostic must show damaged files as far as they can be read, so the walk over the
// boxes is this file's own rather than the library's reader, which refuses a damaged box
// as a whole. The fields of a box are the library's: its registry row's printer parses the
// held payload with the box's class and says what the object holds (box/boxfields.h). Only
// the signature and the codestream's first marker segments, which have no box class, are
// read here. The walk only reads: every length from the file is checked against the bytes
// of the enclosing box before anything is read, and at most kFieldBytes of a payload are
// held. Boxes are printed as they are met, so a file of millions of boxes costs no memory.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "box/boxkinds.h"
#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzjp2tool {

namespace {

constexpr uint32_t Type(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

constexpr size_t kFieldBytes = 64 * 1024;  // payload bytes held to show a box's fields
constexpr int kMaxDepth = 64;              // deeper nesting ends the walk

// ---- values: one model printed as text or as JSON -------------------------------------

struct Value {
  enum Kind { kInt, kText, kList, kObject } kind = kInt;
  int64_t number = 0;
  std::string text;
  std::vector<Value> items;              // kList
  std::vector<std::string> keys;         // kObject: keys[i] names items[i]
  uint64_t total = 0;                    // kList: entries in the file (items may be fewer)

  static Value Int(int64_t v) { Value x; x.number = v; return x; }
  static Value Text(std::string s) { Value x; x.kind = kText; x.text = std::move(s); return x; }
  static Value List(uint64_t total) { Value x; x.kind = kList; x.total = total; return x; }
  static Value Object() { Value x; x.kind = kObject; return x; }
  Value& Add(Value v) { items.push_back(std::move(v)); return *this; }
  Value& Add(const char* key, Value v) {
    keys.push_back(key);
    items.push_back(std::move(v));
    return *this;
  }
};

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  const uint8_t c = uint8_t(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((uint8_t(s[i + k]) >> 6) != 2) return 0;
  return n;
}

// Bytes that are not text (controls, invalid UTF-8) are shown by their value.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    size_t n = Utf8Length(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (n > 1 || (n == 1 && c >= 0x20 && c != 0x7F)) {
      out.append(s, i, n);
      i += n;
      continue;
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
    ++i;
  }
  return out + "\"";
}

std::string PlainString(const std::string& s) {
  std::string out;
  char esc[8];
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    size_t n = Utf8Length(s, i);
    if (n > 1 || (n == 1 && c >= 0x20 && c != 0x7F && c != '\\')) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    std::snprintf(esc, sizeof esc, "\\x%02x", c);
    out += esc;
    ++i;
  }
  return out;
}

void PrintJson(FILE* out, const Value& v) {
  switch (v.kind) {
    case Value::kInt: std::fprintf(out, "%" PRId64, v.number); break;
    case Value::kText: std::fputs(JsonString(v.text).c_str(), out); break;
    case Value::kList:
      std::fputc('[', out);
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) std::fputs(", ", out);
        PrintJson(out, v.items[i]);
      }
      std::fputc(']', out);
      break;
    case Value::kObject:
      std::fputc('{', out);
      for (size_t i = 0; i < v.items.size(); ++i) {
        std::fprintf(out, "%s%s: ", i ? ", " : "", JsonString(v.keys[i]).c_str());
        PrintJson(out, v.items[i]);
        // A shortened list says how many entries the file holds.
        if (v.items[i].kind == Value::kList && v.items[i].total > v.items[i].items.size())
          std::fprintf(out, ", %s: %" PRIu64, JsonString(v.keys[i] + "_total").c_str(), v.items[i].total);
      }
      std::fputc('}', out);
      break;
  }
}

void PrintPlain(FILE* out, const Value& v) {
  switch (v.kind) {
    case Value::kInt: std::fprintf(out, "%" PRId64, v.number); break;
    case Value::kText: std::fputs(PlainString(v.text).c_str(), out); break;
    case Value::kList:
      std::fputc('[', out);
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) std::fputs(", ", out);
        const bool nested = v.items[i].kind == Value::kObject;
        if (nested) std::fputc('{', out);
        PrintPlain(out, v.items[i]);
        if (nested) std::fputc('}', out);
      }
      if (v.total > v.items.size())
        std::fprintf(out, "%s... %" PRIu64 " in all", v.items.empty() ? "" : ", ", v.total);
      std::fputc(']', out);
      break;
    case Value::kObject:
      for (size_t i = 0; i < v.items.size(); ++i) {
        std::fprintf(out, "%s%s ", i ? ", " : "", v.keys[i].c_str());
        PrintPlain(out, v.items[i]);
        // "compression 7 (JPEG 2000)": a value's name follows it.
        if (i + 1 < v.items.size() && v.keys[i + 1] == v.keys[i] + "_name") {
          std::fputs(" (", out);
          PrintPlain(out, v.items[++i]);
          std::fputc(')', out);
        }
      }
      break;
  }
}

std::string TypeText(uint32_t t) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char(uint8_t(t >> shift));
  return s;
}

// A box type as words may show it: non-text bytes by their value.
std::string Name(uint32_t t) { return PlainString(TypeText(t)); }

// ---- payload fields -------------------------------------------------------------------

// The held bytes of one payload (at most kFieldBytes) and its length in the file. Reads
// past the held bytes set `short_` and give 0.
struct Payload {
  const uint8_t* data;
  size_t held;
  uint64_t length;
  size_t at = 0;
  bool short_ = false;

  bool Has(uint64_t n) const { return !short_ && at + n <= held; }
  uint64_t Take(int n) {
    if (!Has(uint64_t(n))) {
      short_ = true;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | data[at++];
    return v;
  }
  uint16_t u16() { return uint16_t(Take(2)); }
  uint32_t u32() { return uint32_t(Take(4)); }
};

// What a parser reports besides its fields: a damaged payload, in words.
struct Fields {
  Value values = Value::Object();
  std::string damage;
  void Add(const char* key, Value v) { values.Add(key, std::move(v)); }
};

void ParseSignature(Payload& p, Fields& f) {
  const uint32_t s = p.u32();
  if (p.short_) return;
  const bool ok = s == 0x0D0A870Au && p.length == 4;
  f.Add("signature", Value::Text(ok ? "valid" : "invalid"));
  if (!ok) f.damage = "the signature is not 0d0a870a";
}

void ParseSize(Payload& p, Fields& f) { f.Add("data_size", Value::Int(int64_t(p.length))); }

// The codestream's first marker segments: SOC, then SIZ with the image's grid.
void ParseCodestream(Payload& p, Fields& f) {
  ParseSize(p, f);
  const uint16_t soc = p.u16(), siz = p.u16();
  p.u16();  // Lsiz
  p.u16();  // Rsiz
  const uint32_t xsiz = p.u32(), ysiz = p.u32(), xo = p.u32(), yo = p.u32();
  p.Take(16);  // tile size and offset
  const uint16_t csiz = p.u16();
  if (p.short_ || soc != 0xFF4F || siz != 0xFF51) {
    p.short_ = false;
    f.damage = "the codestream does not begin with SOC and SIZ";
    return;
  }
  f.Add("width", Value::Int(int64_t(xsiz) - int64_t(xo)));
  f.Add("height", Value::Int(int64_t(ysiz) - int64_t(yo)));
  f.Add("components", Value::Int(csiz));
}

// A registry printer's fields, into the dump's values.
class cSink : public qz::cFieldSink {
 public:
  explicit cSink(Fields& f) : f_(f) {}
  void Int(const char* key, int64_t value) override { Put(key, Value::Int(value)); }
  void Bytes(const char* key, const char* text, size_t size) override {
    Put(key, Value::Text(std::string(text, size)));
  }
  void BeginList(const char* key, uint64_t total) override {
    open_.push_back({key ? key : "", Value::List(total)});
  }
  void BeginEntry() override { open_.push_back({"", Value::Object()}); }
  void End() override {
    Open done = std::move(open_.back());
    open_.pop_back();
    Put(done.key.c_str(), std::move(done.value));
  }
  void Damage(const char* what) override { f_.damage = what; }

 private:
  struct Open {
    std::string key;
    Value value;
  };

  void Put(const char* key, Value v) {
    if (open_.empty())
      f_.Add(key, std::move(v));
    else if (open_.back().value.kind == Value::kList)
      open_.back().value.Add(std::move(v));
    else
      open_.back().value.Add(key, std::move(v));
  }

  Fields& f_;
  std::vector<Open> open_;  // lists and entries begun and not yet ended
};

// ---- the box table --------------------------------------------------------------------

// The fields the dump shows of a kind the library has no class for; its name, and whether
// it holds children, are the registry's.
struct sFieldKind {
  uint32_t type;
  void (*parse)(Payload&, Fields&);
  size_t minimum;  // the payload's least length for its fields
};


const sFieldKind kFieldKinds[] = {
    {Type("jP  "), &ParseSignature, 4},
    {Type("jp2c"), &ParseCodestream, 0},
};

const sFieldKind* FindFields(uint32_t type) {
  for (const sFieldKind& k : kFieldKinds)
    if (k.type == type) return &k;
  return nullptr;
}

// ---- the walk -------------------------------------------------------------------------

struct sBox {
  uint32_t type;
  uint64_t offset, length;  // the whole box, header included
  uint32_t header;          // 8 or 16
  bool toEnd;               // LBox 0: the box runs to the end of what holds it
  const qz::sBoxKind* kind;  // null: a kind the library does not know
  const sFieldKind* fields;  // null: nothing shown beyond offset and length
  int depth;
};

class cPrinter {
 public:
  cPrinter(bool json, FILE* out) : json_(json), out_(out) {}

  void Begin(const char* file, uint64_t size) {
    if (json_)
      std::fprintf(out_, "{\"file\": %s, \"size\": %" PRIu64 ", \"boxes\": [", JsonString(file).c_str(), size);
    else
      std::fprintf(out_, "%s: %" PRIu64 " bytes\n", PlainString(file).c_str(), size);
  }

  void Box(const sBox& b, const Fields& f) {
    if (json_) {
      std::fprintf(out_, "%s\n%*s{\"type\": %s, \"offset\": %" PRIu64 ", \"length\": %" PRIu64
                  ", \"header\": %u",
                  first_ ? "" : ",", 2 * (b.depth + 1), "", JsonString(TypeText(b.type)).c_str(),
                  b.offset, b.length, b.header);
      if (b.toEnd) std::fputs(", \"to_end\": true", out_);
      if (b.kind) std::fprintf(out_, ", \"name\": %s", JsonString(b.kind->name).c_str());
      if (!f.values.items.empty()) {
        std::fputs(", \"fields\": ", out_);
        PrintJson(out_, f.values);
      }
      if (!f.damage.empty()) std::fprintf(out_, ", \"damage\": %s", JsonString(f.damage).c_str());
      if (b.kind && b.kind->children >= 0) {
        std::fputs(", \"boxes\": [", out_);
        first_ = true;
      } else {
        std::fputc('}', out_);
        first_ = false;
      }
      return;
    }
    std::fprintf(out_, "%*s%s at %" PRIu64 ", %" PRIu64 " bytes%s", 2 * b.depth, "",
                PlainString(TypeText(b.type)).c_str(), b.offset, b.length,
                b.toEnd ? " (to the end)" : "");
    if (b.kind) std::fprintf(out_, " (%s)", b.kind->name);
    if (!f.values.items.empty()) {
      std::fputs(": ", out_);
      PrintPlain(out_, f.values);
    }
    if (!f.damage.empty()) std::fprintf(out_, " [damaged: %s]", f.damage.c_str());
    std::fputc('\n', out_);
  }

  // After the children of a superbox.
  void End(const sBox& b) {
    if (!json_) return;
    std::fprintf(out_, "\n%*s]}", 2 * (b.depth + 1), "");
    first_ = false;
  }

  void Finish(bool stopped, uint64_t offset, const std::string& reason, uint64_t boxes) {
    if (json_) {
      std::fputs("\n], \"stopped\": ", out_);
      if (stopped)
        std::fprintf(out_, "{\"offset\": %" PRIu64 ", \"reason\": %s}", offset, JsonString(reason).c_str());
      else
        std::fputs("null", out_);
      std::fprintf(out_, ", \"box_count\": %" PRIu64 "}\n", boxes);
    } else if (stopped) {
      std::fprintf(out_, "walk stopped at offset %" PRIu64 ": %s\n", offset, reason.c_str());
    }
  }

 private:
  bool json_;
  FILE* out_;
  bool first_ = true;
};

class cWalk {
 public:
  cWalk(FILE* in, uint64_t size, cPrinter& out) : in_(in), size_(size), out_(out) {}

  // 1 when every box was walked; otherwise the walk stopped, and offset/reason say why.
  bool Run() {
    if (size_ == 0) return Stop(0, "the file is empty");
    if (!Level(0, size_, 0, nullptr)) return false;
    return true;
  }

  uint64_t boxes = 0;
  bool stopped = false;
  uint64_t stopOffset = 0;
  std::string reason;
  std::string firstDamage;  // where the first damaged box lies, for the exit line

 private:
  bool Stop(uint64_t at, std::string why) {
    stopped = true;
    stopOffset = at;
    reason = std::move(why);
    return false;
  }

  bool Read(uint64_t at, void* buf, size_t n) {
    return fseeko(in_, off_t(at), SEEK_SET) == 0 && std::fread(buf, 1, n, in_) == n;
  }

  static uint64_t Be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  }

  // The boxes of [begin, end), inside `parent` (null: the file).
  bool Level(uint64_t begin, uint64_t end, int depth, const sBox* parent) {
    const std::string where = parent ? " inside the " + Name(parent->type) + " box at " +
                                           std::to_string(parent->offset)
                                     : "";
    const std::string limit = parent ? "its superbox" : "the file";
    for (uint64_t at = begin; at < end;) {
      if (end - at < 8)
        return Stop(at, std::to_string(end - at) + " bytes left" + where + ", too few for a box header");
      uint8_t h[16];
      if (!Read(at, h, 8)) return Stop(at, "the file could not be read here");
      sBox b{};
      b.type = uint32_t(Be(h + 4, 4));
      b.offset = at;
      b.depth = depth;
      b.header = 8;
      b.kind = qz::FindBoxKind(b.type);
      b.fields = FindFields(b.type);
      const uint64_t lbox = Be(h, 4);
      if (depth == 0 && at == 0 && (b.type != Type("jP  ") || lbox != 12)) {
        const char* what = Be(h, 4) == 0xFF4FFF51u ? " (it is a bare JPEG 2000 codestream)"
                           : Be(h, 3) == 0xFFD8FFu  ? " (it is a JPEG file)"
                                                    : "";
        return Stop(at, std::string("the file does not begin with a JPEG 2000 signature box") + what);
      }
      if (lbox == 1) {
        if (end - at < 16)
          return Stop(at, "the " + Name(b.type) + " box has no room for its 64-bit length" + where);
        if (!Read(at + 8, h + 8, 8)) return Stop(at, "the file could not be read here");
        b.length = Be(h + 8, 8);
        b.header = 16;
        if (b.length < 16)
          return Stop(at, "the " + Name(b.type) + " box's 64-bit length " + std::to_string(b.length) +
                              " is shorter than its header" + where);
      } else if (lbox == 0) {
        b.length = end - at;
        b.toEnd = true;
      } else if (lbox < 8) {
        return Stop(at, "the " + Name(b.type) + " box's length " + std::to_string(lbox) +
                            " is shorter than its header" + where);
      } else {
        b.length = lbox;
      }
      if (b.length > end - at)
        return Stop(at, "the " + Name(b.type) + " box claims " + std::to_string(b.length) +
                            " bytes, but " + limit + " ends " + std::to_string(end - at) +
                            " bytes further, at " + std::to_string(end) + where);
      ++boxes;
      if (!Box(b)) return false;
      at += b.length;
    }
    return true;
  }

  // The fields by the registry row's printer, from the library's parse; of a superbox,
  // those of the `length` bytes before its children.
  bool Printed(const sBox& b, const qz::sFieldPrinter& printer, uint64_t payload, uint64_t length,
               Fields& f) {
    const uint64_t want = length < printer.looks ? length : printer.looks;
    const size_t held = size_t(want < kFieldBytes ? want : kFieldBytes);
    buffer_.resize(held);
    if (held && !Read(b.offset + b.header, buffer_.data(), held))
      return Stop(b.offset, "the file could not be read here");
    cSink sink(f);
    if (payload < printer.minimum)
      f.damage = std::to_string(payload) + " bytes are too few for its fields (" +
                 std::to_string(printer.minimum) + ")";
    else if (!qz::PrintFields(printer, buffer_.data(), uint32_t(held), length, sink) &&
             f.damage.empty())
      f.damage = "its fields run past its payload";
    NoteDamage(b, f);
    return true;
  }

  void NoteDamage(const sBox& b, const Fields& f) {
    if (!f.damage.empty() && firstDamage.empty())
      firstDamage = "the " + Name(b.type) + " box at " + std::to_string(b.offset) + ": " + f.damage;
  }

  bool Box(const sBox& b) {
    const uint64_t payload = b.length - b.header;
    Fields f;
    const bool super = b.kind && b.kind->children >= 0;
    if (b.kind && b.kind->fields) {
      const uint64_t length = super ? uint64_t(b.kind->children) : payload;
      if (!Printed(b, *b.kind->fields, payload, length, f)) return false;
    } else if (b.fields) {
      // Boxes shown by their size alone need none of their bytes; a codestream, its SIZ.
      const uint64_t want = super                           ? uint64_t(b.kind->children)
                            : b.fields->parse == &ParseCodestream ? (payload < 42 ? payload : 42)
                                                                : payload;
      const size_t held = size_t(want < kFieldBytes ? want : kFieldBytes);
      buffer_.resize(held);
      if (held && !Read(b.offset + b.header, buffer_.data(), held))
        return Stop(b.offset, "the file could not be read here");
      Payload p{buffer_.data(), held, super ? want : payload};
      if (payload < b.fields->minimum) {
        f.damage = std::to_string(payload) + " bytes are too few for its fields (" +
                   std::to_string(b.fields->minimum) + ")";
      } else {
        b.fields->parse(p, f);
        if (p.short_ && f.damage.empty()) f.damage = "its fields run past its payload";
      }
      NoteDamage(b, f);
    }
    out_.Box(b, f);
    if (!super) return true;
    if (b.depth + 1 >= kMaxDepth)
      return Stop(b.offset, "boxes nest deeper than " + std::to_string(kMaxDepth));
    const uint64_t first = b.offset + b.header + uint64_t(b.kind->children);
    const bool ok = payload < uint64_t(b.kind->children) ||
                    Level(first, b.offset + b.length, b.depth + 1, &b);
    out_.End(b);
    return ok;
  }

  FILE* in_;
  uint64_t size_;
  cPrinter& out_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

int DumpBoxes(const sInput& input, bool json, FILE* out, std::string* what) {
  const char* file = input.file ? input.file : "the bytes given";
  // Bytes are walked as a file in memory, by the same reads.
  FILE* in = input.file ? std::fopen(input.file, "rb")
             : input.size ? fmemopen(const_cast<unsigned char*>(input.data), input.size, "rb")
                          : std::tmpfile();
  if (!in) {
    *what = std::string("opening ") + file;
    return QZ_ERR_OPEN_FAILED;
  }
  uint64_t size = 0;
  if (fseeko(in, 0, SEEK_END) == 0) {
    const off_t end = ftello(in);
    if (end > 0) size = uint64_t(end);
  }
  cPrinter printer(json, out);
  printer.Begin(file, size);
  cWalk walk(in, size, printer);
  walk.Run();
  std::fclose(in);
  printer.Finish(walk.stopped, walk.stopOffset, walk.reason, walk.boxes);
  if (std::fflush(out) != 0) {
    *what = "writing the output";
    return QZ_ERR_WRITE_FAILED;
  }
  if (walk.stopped) {
    *what = std::string(file) + ": the walk stopped at offset " + std::to_string(walk.stopOffset) +
            ": " + walk.reason;
    return QZ_ERR_READ_FAILED;
  }
  if (!walk.firstDamage.empty()) {
    *what = std::string(file) + ": " + walk.firstDamage;
    return QZ_ERR_INVALID_DATA;
  }
  return 1;
}

int DumpBoxes(const char* file, bool json, std::string* what) {
  sInput in;
  in.file = file;
  return DumpBoxes(in, json, stdout, what);
}

int RunDump(int argc, char** argv) {
  bool json = false;
  const char* file = nullptr;
  if (int usage = ParseJsonFile("dump", argc, argv, &json, &file)) return usage;

  std::string what;
  const int status = DumpBoxes(file, json, &what);
  return status == 1 ? kExitOk : Fail(status, what.c_str());
}

}  // namespace qzjp2tool
