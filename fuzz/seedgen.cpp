// qzjp2_seedgen OUTDIR [FILE|DIR]... - seeds for the fuzz targets.
//
// OUTDIR/files/: small JP2 and JPX files this library's own box writers and encoder make
// (a grey image, a colour image with metadata boxes, a palette image, a JPX file with the
// structural boxes), for the targets that take whole files.
// OUTDIR/boxes/: inputs of the box target: the payload of every box of a known class
// found in the given files (and in the generated ones), superboxes walked, each filed
// under its class number.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "box_table.h"
#include "platform/qzfile.h"
#include "qzjp2/qzkernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds box bytes by chained calls, each appending to d and returning the same object. Numbers go
// out most significant byte first, as the JP2 family stores them: u32(0x01020304) splits into two
// u16 calls and then four u8 calls, giving 01 02 03 04. Higher bits than a method's width are
// dropped by the cast in u8.
struct Out {
  Bytes d;
  Out& u8(uint32_t v) { d.push_back(uint8_t(v)); return *this; }
  Out& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Out& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Out& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
  Out& raw(const Bytes& b) { d.insert(d.end(), b.begin(), b.end()); return *this; }
  Out& str(const char* s) { d.insert(d.end(), s, s + std::strlen(s)); return *this; }
  // The length counts its own four bytes and the type as well as the payload, so a 10-byte payload
  // gets the length 18. type must point to at least four characters. The length is 32 bits wide,
  // so larger payloads need the 64-bit form that longBox writes in OwnFiles.
  Out& box(const char* type, const Bytes& payload) {
    u32(uint32_t(8 + payload.size()));
    d.insert(d.end(), type, type + 4);
    return raw(payload);
  }
};

// Returns the finished box as plain bytes, so that it can serve as the payload of an enclosing
// one.
Bytes Box(const char* type, const Bytes& payload) { return Out().box(type, payload).d; }

// True means the whole buffer reached the file. An empty buffer makes an empty file.
bool WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result counts because buffered data may fail to reach the disk only at this point.
  return std::fclose(f) == 0 && ok;
}

// Appends to *out without clearing it, so callers pass an empty vector. False means the file could
// not be opened.
bool ReadFile(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Names a seed by its content: xor in a byte, multiply modulo 2^64, print as 16 hex digits (s has
// one more place for the terminator). Equal seeds get equal names and so end up as one file.
std::string Hash(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  char s[17];
  std::snprintf(s, sizeof s, "%016llx", (unsigned long long)h);
  return s;
}

// What one box writer appends to an empty sink.
Bytes Written(qz::cBox& box) {
  // The writer borrows this local sink through target. The bytes are copied out while the sink is
  // still alive, and the pointer is cleared before both locals go away.
  qz::cBuffer sink;
  qz::cWriterEngine writer;
  writer.target = &sink;
  box.Write(writer);
  Bytes out(sink.data, sink.data + sink.length);
  writer.target = nullptr;
  return out;
}

// A tiny codestream of a patterned bitmap.
Bytes Codestream(int width, int height, int bpp, int order) {
  // An empty result means failure, whether the bitmap could not be allocated or the encoder
  // refused it; OwnFiles tests for that before it builds anything.
  BITMAPHANDLE bmp{};
  if (QzK_BitmapAllocate(&bmp, sizeof bmp, QZK_MEM_CONVENTIONAL, width, height, bpp, order,
                         nullptr, 1, nullptr, 0) != 1)
    return {};
  // The shifted term changes the pattern from one run of 32 bytes to the next, so it does not
  // simply repeat after 256 bytes. Byte 1 is 37, byte 7 is 259 cut to 3, and byte 32 is 1185 cut
  // to 161.
  for (uint64_t i = 0; i < bmp.uDataSize; ++i) bmp.pData[i] = uint8_t(i * 37 + (i >> 5));
  // Room for four times the raw pixels plus 64 KiB. For images this small the fixed part
  // dominates, which leaves space for headers that outweigh the pixel data. The vector is cut to
  // the written length below.
  Bytes out(size_t(bmp.BytesPerLine) * height * 4 + 65536);
  uint64_t written = 0;
  int st = QzF_SaveMemory(out.data(), out.size(), &written, &bmp, QZF_FORMAT_J2K, 0, 0,
                          QZF_SAVE_PLAIN, nullptr, nullptr, nullptr, nullptr);
  QzK_BitmapFree(&bmp);
  out.resize(st == 1 ? size_t(written) : 0);
  return out;
}

// The length 12 is the 8-byte box header plus the four bytes that follow the type.
Bytes Signature() { return Out().u32(12).str("jP  ").u32(0x0D0A870A).d; }

// Builds the file type box with its brand and compatibility list. A JP2 file lists its own brand
// alone; a JPX file lists all three codes. Mind the local names: jpxb holds the code "jpx " and
// jpxr holds "jpxb".
Bytes FileType(bool jpx) {
  qz::cFileTypeBox ftyp;
  const uint32_t jp2 = qz::FourCC("jp2 "), jpxb = qz::FourCC("jpx "), jpxr = qz::FourCC("jpxb");
  const uint32_t list[] = {jp2, jpxb, jpxr};
  ftyp.Build(jpx ? jpxb : jp2, 0, list, jpx ? 3 : 1);
  return Written(ftyp);
}

// The default header box. Width, height and depth must repeat what was passed to Codestream for
// the image that follows, since nothing here compares the two.
Bytes Header(uint32_t width, uint32_t height, uint32_t bpp, bool withRes, bool alpha) {
  qz::cJP2HeaderBox jp2h;
  jp2h.ihdr.Build(width, height, bpp, false);
  jp2h.colr.Build(bpp);
  if (withRes) {
    // The four resolutions all differ, so exchanging horizontal with vertical, or capture with
    // display, changes the bytes.
    jp2h.res.uCaptureHorizontal = 300;
    jp2h.res.uCaptureVertical = 150;
    jp2h.res.uDisplayHorizontal = 72;
    jp2h.res.uDisplayVertical = 96;
    jp2h.res.bPresent = 1;
  }
  if (alpha) jp2h.cdef.Build(4, true);
  return Written(jp2h);
}

// A fixed 16-byte identifier counting up in threes, so that runs are repeatable: seed 1 gives 1,
// 4, 7 and so on up to 46.
Bytes Uuid(uint8_t seed) {
  Bytes id(16);
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(seed + 3 * i);
  return id;
}

// The files: each a list of top-level boxes this library's writers made.
std::vector<std::pair<std::string, Bytes>> OwnFiles() {
  // The four codestreams below are shared by all the files. If one of them is missing, the list
  // goes back empty, which main takes as the encoder having failed.
  std::vector<std::pair<std::string, Bytes>> files;
  const Bytes grey = Codestream(8, 8, 8, QZK_ORDER_GRAY);
  const Bytes colour = Codestream(9, 7, 24, QZK_ORDER_BGR);
  const Bytes rgba = Codestream(5, 4, 32, QZK_ORDER_BGR);
  const Bytes deep = Codestream(6, 3, 16, QZK_ORDER_GRAY);
  if (grey.empty() || colour.empty() || rgba.empty() || deep.empty()) return files;

  files.push_back({"grey.jp2", Out().raw(Signature()).raw(FileType(false))
                                   .raw(Header(8, 8, 8, false, false)).box("jp2c", grey).d});
  files.push_back({"grey16.jp2", Out().raw(Signature()).raw(FileType(false))
                                     .raw(Header(6, 3, 16, true, false)).box("jp2c", deep).d});

  {
    // The lengths passed to Build leave out the string terminator: "<a>one</a>" is 10 bytes and
    // "<b/>" is 4. The second XML box is placed after the codestream, so finding it takes a reader
    // that walks on past jp2c.
    qz::cXMLBox xml1, xml2;
    xml1.Build("<a>one</a>", 10);
    xml2.Build("<b/>", 4);
    qz::cIntellectualPropertyBox ipr;
    ipr.Build("rights", 6);
    const Bytes id = Uuid(1);
    qz::cUUIDBox uuid;
    uuid.Build(id.data(), "vendor", 6);
    qz::cUUIDINFOBox uinf;
    const uint8_t flags[3] = {0, 0, 0};
    uinf.Build(1, id.data(), 0, flags, "http://example.invalid/x", 24);
    files.push_back({"colour-meta.jp2",
                     Out().raw(Signature()).raw(FileType(false)).raw(Header(9, 7, 24, true, false))
                         .raw(Written(xml1)).raw(Written(ipr)).raw(Written(uuid)).raw(Written(uinf))
                         .box("jp2c", colour).raw(Written(xml2)).d});
  }
  files.push_back({"rgba.jp2", Out().raw(Signature()).raw(FileType(false))
                                   .raw(Header(5, 4, 32, false, true)).box("jp2c", rgba).d});
  // Four components and no cdef: the fourth is the opacity. Three components of sYCC.
  files.push_back({"rgba-nocdef.jp2", Out().raw(Signature()).raw(FileType(false))
                                          .raw(Header(5, 4, 32, false, false)).box("jp2c", rgba).d});
  {
    Bytes ihdr = Out().u32(9).u32(7).u16(3).u8(7).u8(7).u8(0).u8(0).d;
    // Method 1 selects an enumerated colour space, and 18 is the code for sYCC. The same layout
    // recurs below with 16 for sRGB and 17 for greyscale.
    Bytes colr = Out().u8(1).u8(0).u8(0).u32(18).d;
    files.push_back({"sycc.jp2", Out().raw(Signature()).raw(FileType(false))
                                     .box("jp2h", Out().box("ihdr", ihdr).box("colr", colr).d)
                                     .box("jp2c", colour).d});
  }
  {
    // An index image through a four-entry palette.
    Bytes pclr = Out().u16(4).u8(3).u8(7).u8(7).u8(7).d;
    // Entry e is (60e, 255 - 60e, 20e), so entry 3 is (180, 75, 60). The grey samples used as
    // indices run 0, 37, 74 and so on, so most of them point beyond these four entries.
    for (int e = 0; e < 4; ++e) {
      pclr.push_back(uint8_t(e * 60));
      pclr.push_back(uint8_t(255 - e * 60));
      pclr.push_back(uint8_t(e * 20));
    }
    // Three output channels, each made from component 0 (first u16) by palette mapping (type 1)
    // through columns 0, 1 and 2.
    Bytes cmap = Out().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1).u16(0).u8(1).u8(2).d;
    // An ihdr payload holds height, width, a 16-bit component count, the bit depth less one (7 for
    // 8 bits), the compression type 7 and two flags: 14 bytes. The component count sits at bytes 8
    // and 9, where Harvest picks it up.
    Bytes ihdr = Out().u32(8).u32(8).u16(1).u8(7).u8(7).u8(0).u8(0).d;
    Bytes colr = Out().u8(1).u8(0).u8(0).u32(16).d;
    Bytes jp2h = Out().box("ihdr", ihdr).box("colr", colr).box("pclr", pclr).box("cmap", cmap).d;
    files.push_back({"palette.jp2", Out().raw(Signature()).raw(FileType(false))
                                        .box("jp2h", jp2h).box("jp2c", grey).d});
  }
  {
    // A JPX file: reader requirements, a default header, one codestream header and one
    // layer header, a composition, a data reference, metadata boxes of every kind, the
    // first codestream contiguous and the second through a fragment table.
    Bytes rreq = Out().u8(1).u8(0x80).u8(0x40).u16(2).u16(5).u8(0x80).u16(18).u8(0x40)
                     .u16(0).d;
    qz::cCodeStreamHeaderBox jpch;
    jpch.ihdr.Build(9, 7, 24, false);
    qz::cCompositingLayerHeaderBox jplh;
    jplh.cgrp.colr.Build(24);
    jplh.cdef.Build(3, false);
    const qz::sRegistration reg[] = {{0, 1, 1, 0, 0}};
    jplh.creg.Build(1, 1, reg, 1);
    jplh.opct.Build(qz::cOpacityBox::kLastChannel, 0, nullptr, 0);
    qz::cComopositionBox comp;
    comp.BuildOptions(7, 9, 255);
    // The set added below carries offset, size and life. The offsets are not assigned, so they
    // stay 0 from the braces.
    QZ_JP2_INSTRUCTION ins{};
    ins.uStructSize = sizeof ins;
    ins.uWidth = 9;
    ins.uHeight = 7;
    ins.uLife = 10;
    comp.AddInstructionSet(qz::cInstructionsSetBox::kOffset | qz::cInstructionsSetBox::kSize |
                               qz::cInstructionsSetBox::kLife,
                           0, 100, &ins, 1);
    qz::cDataReferenceBox dtbl;
    dtbl.AddLocation("file:///nonexistent/qzjp2-seed.j2c", 34);
    qz::cMPEG7Box mp7;
    mp7.Build("<Mpeg7/>", 8);
    qz::cFreeBox freeBox;
    // The length has to be given explicitly, because the payload is all zero bytes and a string
    // length would come out as 0.
    freeBox.Build("\0\0\0\0", 4);
    qz::cBinaryFilterBox bfil;
    const Bytes filter = Uuid(9);
    bfil.Build(filter.data(), "filtered", 8);
    qz::cDesiredReproductionBox drep;
    drep.Build("profile", 7);
    qz::cDigitalSignatureBox chck;
    chck.Build(1, 1, 0, 40, "signature", 9);
    qz::cMediaDataBox mdat;
    mdat.Build("media", 5);
    Bytes asoc = Out().box("lbl ", Out().str("gml.data").d)
                     .raw(Box("asoc", Out().box("lbl ", Out().str("gml.root-instance").d)
                                          .box("xml ", Out().str("<gml:FeatureCollection/>").d).d))
                     .d;
    Out head;
    head.raw(Signature()).raw(FileType(true)).box("rreq", rreq)
        .raw(Header(9, 7, 24, false, false)).raw(Written(jpch)).raw(Written(jplh))
        .raw(Written(comp)).raw(Written(dtbl)).raw(Written(mp7)).raw(Written(freeBox))
        .raw(Written(bfil)).raw(Written(drep)).raw(Written(chck)).raw(Written(mdat))
        .box("asoc", asoc);
    // The second codestream's bytes sit in the mdat-like box after the fragment table.
    const uint64_t ftblSize = 8 + 8 + 2 + 14;
    // Offset of the mdat payload from the start of the file. It must be computed before the next
    // three boxes are appended, while head.d.size() is still where jp2c will start. The 32 bytes
    // of ftbl are two box headers, a count and one 14-byte fragment entry. With a head of 1000 and
    // a codestream of 200 bytes: 1000 + 208 + 32 + 8 = 1248.
    const uint64_t dataAt = head.d.size() + 8 + colour.size() + ftblSize + 8;
    // One fragment: 64-bit offset, 32-bit length, and data reference 0, which means this file
    // itself.
    Bytes flst = Out().u16(1).u64(dataAt).u32(uint32_t(colour.size())).u16(0).d;
    head.box("jp2c", colour).box("ftbl", Box("flst", flst)).box("mdat", colour);
    files.push_back({"layers.jpx", head.d});
  }
  {
    // A codestream in three fragments of this file laid out last first, and a codestream
    // header whose palette lies elsewhere in the file, named by a cross-reference.
    const Bytes pclr = Out().u16(2).u8(3).u8(7).u8(7).u8(7).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).d;
    Out head;
    head.raw(Signature()).raw(FileType(true)).raw(Header(9, 7, 24, false, false));
    // The cut points in the codestream: bytes 0 to 39, 40 to 89, and 90 to the end. It must be at
    // least 90 bytes long for the iterators below to stay in range.
    const size_t a = 40, b = 90;
    // Where the payload of the free box will start: the present end of the file plus that box's
    // 8-byte header. It holds only as long as nothing else is appended before that box.
    const uint64_t stash = head.d.size() + 8;
    Bytes pieces;
    pieces.insert(pieces.end(), colour.begin() + long(b), colour.end());
    pieces.insert(pieces.end(), colour.begin() + long(a), colour.begin() + long(b));
    pieces.insert(pieces.end(), colour.begin(), colour.begin() + long(a));
    pieces.insert(pieces.end(), pclr.begin(), pclr.end());
    head.box("free", pieces);
    // Offsets follow the stored order, last piece first. With stash 200 and a 300-byte codestream:
    // third is 200 (210 bytes), second is 410 (50 bytes), first is 460 (40 bytes), and the palette
    // starts at 500.
    const uint64_t third = stash, second = third + (colour.size() - b), first = second + (b - a);
    // The list is in codestream order, which is the reverse of the storage order, so joining the
    // fragments as listed restores the codestream.
    Bytes flst = Out().u16(3).u64(first).u32(uint32_t(a)).u16(0)
                     .u64(second).u32(uint32_t(b - a)).u16(0)
                     .u64(third).u32(uint32_t(colour.size() - b)).u16(0).d;
    // Points at the 12 palette bytes right behind the first fragment. They are a bare payload: the
    // box type comes from the "pclr" at the start of the cref instead.
    Bytes crefList = Out().u16(1).u64(first + a).u32(uint32_t(pclr.size())).u16(0).d;
    Bytes jpch = Out().box("ihdr", Out().u32(7).u32(9).u16(3).u8(7).u8(7).u8(0).u8(0).d)
                     .box("cref", Out().str("pclr").raw(Box("flst", crefList)).d).d;
    head.box("jpch", jpch).box("ftbl", Box("flst", flst));
    files.push_back({"fragments.jpx", head.d});
  }
  {
    // JPX layouts the file information and box reading walk differently: empty header
    // boxes that keep their place, layers registered from several codestreams with a
    // palette and a channel definition, codestream headers without a default colr box,
    // and boxes in the XLBox form, empty, and running to the end.
    const Bytes ihdr8 = Out().u32(8).u32(8).u16(1).u8(7).u8(7).u8(0).u8(0).d;
    const Bytes colr = Out().u8(1).u8(0).u8(0).u32(17).d;
    const Bytes jp2h = Box("jp2h", Out().box("ihdr", ihdr8).box("colr", colr).d);
    // The length field of a box with nothing but its 8-byte header; emptyBox adds the type.
    const Bytes empty = Out().u32(8).d;
    auto emptyBox = [&](const char* type) { return Out().raw(empty).str(type).d; };
    files.push_back({"empty-headers.jpx", Out().raw(Signature()).raw(FileType(true)).raw(jp2h)
                                              .raw(emptyBox("jpch")).raw(emptyBox("jplh"))
                                              .raw(emptyBox("xml ")).box("jp2c", grey)
                                              .raw(emptyBox("free")).d});
    Bytes pclr = Out().u16(2).u8(3).u8(7).u8(7).u8(7).u8(0).u8(0).u8(0).u8(255).u8(255).u8(255).d;
    Bytes cmap = Out().u16(0).u8(1).u8(0).u16(0).u8(1).u8(1).u16(0).u8(1).u8(2).d;
    // Two channels: channel 0 is colour (type 0) and channel 1 opacity (type 1), both associated
    // with colour 1.
    Bytes cdef = Out().u16(2).u16(0).u16(0).u16(1).u16(1).u16(1).u16(1).d;
    // A registration starts with the grid size, then gives for each codestream its number, two
    // spacings and two offsets. The first layer draws on codestreams 0 and 1 over an 8 by 8 grid;
    // the one below uses codestream 1 alone on a 16 by 16 grid.
    Bytes creg2 = Out().u16(8).u16(8).u16(0).u8(1).u8(1).u8(0).u8(0).u16(1).u8(1).u8(1).u8(0).u8(0).d;
    Bytes creg1 = Out().u16(16).u16(16).u16(1).u8(2).u8(2).u8(0).u8(0).d;
    Out reg;
    reg.raw(Signature()).raw(FileType(true)).raw(jp2h)
        .box("jpch", Out().box("ihdr", ihdr8).box("pclr", pclr).box("cmap", cmap).d)
        .box("jpch", Out().box("ihdr", ihdr8).d)
        .box("jplh", Out().box("cgrp", Box("colr", colr)).box("cdef", cdef).box("creg", creg2).d)
        .box("jplh", Out().box("creg", creg1).d)
        .box("jp2c", grey);
    // Length 0 means the box runs to the end of the file, so nothing may be appended after it.
    reg.u32(0).str("jp2c").raw(grey);
    files.push_back({"registered.jpx", reg.d});
    // Three codestream headers stand against two codestreams, so the last header has none to
    // describe.
    files.push_back({"no-default-colour.jpx",
                     Out().raw(Signature()).raw(FileType(true)).box("jp2h", Box("ihdr", ihdr8))
                         .box("jpch", Box("ihdr", ihdr8)).box("jpch", Box("ihdr", ihdr8))
                         .box("jpch", Box("ihdr", ihdr8)).box("jp2c", grey).box("jp2c", grey).d});
    Out xl;
    xl.raw(Signature()).raw(FileType(true)).raw(jp2h);
    // Length 1 announces a 64-bit length after the type, which counts the whole 16-byte header:
    // "<long/>" with its 7 bytes gives 23. Boxes nested in the payloads keep the short form.
    auto longBox = [&](const char* type, const Bytes& payload) {
      xl.u32(1).str(type).u64(16 + payload.size()).raw(payload);
    };
    longBox("xml ", Out().str("<long/>").d);
    longBox("drep", Box("gtso", Out().str("icc").d));
    longBox("uinf", Out().box("ulst", Out().u16(0).d).box("url ", Out().u32(0).str("x").u8(0).d).d);
    longBox("jpch", Box("ihdr", ihdr8));
    longBox("jp2c", grey);
    // A length of 16 is the long header alone, the smallest value that Harvest accepts in this
    // form.
    xl.u32(1).str("free").u64(16);
    files.push_back({"long-boxes.jpx", xl.d});

    // Layers of their own codestreams without registration: a grey layer with its opacity
    // channel, a colour layer keyed by a chroma key, an RGBA layer whose last channel is
    // every colour's premultiplied opacity, of different sizes.
    const Bytes ihdr97 = Out().u32(7).u32(9).u16(3).u8(7).u8(7).u8(0).u8(0).d;
    const Bytes ihdr54 = Out().u32(4).u32(5).u16(4).u8(7).u8(7).u8(0).u8(0).d;
    const Bytes srgb = Out().u8(1).u8(0).u8(0).u32(16).d;
    // Opacity type 2 is a chroma key: a channel count of 3, then the key value of each channel.
    const Bytes key = Out().u8(2).u8(3).u8(10).u8(20).u8(30).d;
    // With no registration, position alone ties things together: the nth jpch, jplh and jp2c
    // belong to each other. The three groups must therefore keep one order, here 8x8 grey, 9x7
    // colour and 5x4 RGBA.
    files.push_back({"layers-opacity.jpx",
                     Out().raw(Signature()).raw(FileType(true)).raw(jp2h)
                         .box("jpch", Box("ihdr", ihdr8)).box("jpch", Box("ihdr", ihdr97))
                         .box("jpch", Box("ihdr", ihdr54))
                         .box("jplh", Box("cdef", Out().u16(1).u16(0).u16(1).u16(0).d))
                         .box("jplh", Out().box("cgrp", Box("colr", srgb)).box("opct", key).d)
                         .box("jplh", Out().box("cgrp", Box("colr", srgb)).box("opct", Out().u8(1).d).d)
                         .box("jp2c", grey).box("jp2c", colour).box("jp2c", rgba).d});
  }
  return files;
}

// Payloads of the known classes inside `data`, superboxes walked.
void Harvest(const uint8_t* data, size_t size, int depth, uint32_t* nc,
             std::vector<Bytes>* seeds) {
  // Walks the boxes lying side by side in data and calls itself on the contents of superboxes. The
  // first malformed length ends the walk at that level, but seeds already gathered are kept. nc is
  // shared through the recursion, so a component count read inside one header still applies to
  // boxes that come later.
  size_t count = 0;
  const qzf::BoxClass* classes = qzf::BoxClasses(&count);
  static const uint32_t kSuper[] = {qz::FourCC("jp2h"), qz::FourCC("res "), qz::FourCC("uinf"),
                                    qz::FourCC("jpch"), qz::FourCC("jplh"), qz::FourCC("cgrp"),
                                    qz::FourCC("comp"), qz::FourCC("drep"), qz::FourCC("dtbl"),
                                    qz::FourCC("asoc"), qz::FourCC("ftbl"), qz::FourCC("cref")};
  size_t at = 0;
  // at never passes size, because a length beyond the remainder is refused below, so the
  // subtraction cannot wrap. A tail shorter than a box header is ignored.
  while (size - at >= 8) {
    const uint8_t* h = data + at;
    uint64_t lbox = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    const uint32_t type = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
    size_t header = 8;
    if (lbox == 1) {
      if (size - at < 16) return;
      lbox = 0;
      for (int i = 8; i < 16; ++i) lbox = lbox << 8 | h[i];
      header = 16;
    } else if (lbox == 0) {
      // Here the box reaches to the end of the enclosing range, which inside a superbox is the end
      // of that superbox's payload.
      lbox = size - at;
    }
    // This keeps n from wrapping below zero and makes the walk advance by at least 8 bytes each
    // time, so it must come before both uses of lbox.
    if (lbox < header || lbox > size - at) return;
    const uint8_t* payload = h + header;
    const size_t n = size_t(lbox) - header;
    // Runs before the seeds are made, so an ihdr seed already carries its own component count.
    if (type == qz::FourCC("ihdr") && n >= 10) *nc = uint32_t(payload[8]) << 8 | payload[9];
    // A cref's payload starts with its type; its flst follows.
    const size_t skip = type == qz::FourCC("cref") ? 4 : 0;
    // There is no break after a match, so a type listed under several classes yields a seed for
    // each of them.
    for (size_t i = 0; i < count; ++i) {
      // Payloads over 256 KiB make no seed, yet a superbox of that size is still opened below for
      // its smaller children.
      if (classes[i].type != type || n > (1u << 18)) continue;
      // Three bytes precede the payload: the class index, a zero and the low byte of the component
      // count. As the index is a position in the BoxClasses table, reordering that table changes
      // what existing seeds mean.
      Bytes seed = {uint8_t(i), 0, uint8_t(*nc)};
      seed.insert(seed.end(), payload, payload + n);
      seeds->push_back(seed);
    }
    // The outermost boxes are at depth 0, so those at depth 4 still give seeds but are not opened.
    // The test on n keeps n - skip from wrapping for a cref shorter than its type field.
    if (depth < 4 && n >= skip)
      for (uint32_t s : kSuper)
        if (s == type) Harvest(payload + skip, n - skip, depth + 1, nc, seeds);
    at += size_t(lbox);
  }
}

// Expands one argument into file paths, descending into directories. Paths that cannot be examined
// or opened are passed over silently, so a missing input does not stop the run.
void Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    // Besides hidden files this drops "." and "..", which would otherwise send the recursion round
    // in circles.
    if (e->d_name[0] == '.') continue;
    Collect(path + "/" + e->d_name, files);
  }
  closedir(dir);
}

}  // namespace

// Returns 2 for wrong usage and 1 when a step fails. The generated files are written and harvested
// first, then the given inputs; the box seeds are written at the end.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [FILE|DIR]...\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  // The results are not looked at because the directories may exist from an earlier run. If one
  // really cannot be made, WriteFile fails later and ends the program.
  mkdir(out.c_str(), 0755);
  mkdir((out + "/files").c_str(), 0755);
  mkdir((out + "/boxes").c_str(), 0755);

  std::vector<Bytes> seeds;
  int made = 0;
  {
    auto own = OwnFiles();
    if (own.empty()) {
      std::fprintf(stderr, "seedgen: the encoder made no codestream\n");
      return 1;
    }
    for (auto& f : own) {
      if (!WriteFile(out + "/files/" + f.first, f.second)) return 1;
      ++made;
      // Starts at 0 for each file, so that a component count does not carry over from one file to
      // the next.
      uint32_t nc = 0;
      Harvest(f.second.data(), f.second.size(), 0, &nc, &seeds);
    }
  }
  std::vector<std::string> inputs;
  for (int i = 2; i < argc; ++i) Collect(argv[i], &inputs);
  for (const auto& path : inputs) {
    Bytes data;
    if (!ReadFile(path, &data)) continue;
    uint32_t nc = 0;
    Harvest(data.data(), data.size(), 0, &nc, &seeds);
  }
  for (const auto& s : seeds)
    if (!WriteFile(out + "/boxes/" + Hash(s), s)) return 1;

  // By now the bitmaps and box objects made for the generated files have gone out of use, so these
  // counts should be back at 0. Otherwise the run fails even though its files are already written.
  QZK_STATS stats{};
  QzK_GetStats(&stats);
  if (stats.liveBlocks || stats.liveBitmaps || stats.liveTracked[QZK_TRACK_OBJECT]) {
    std::fprintf(stderr, "seedgen: kernel allocations left live\n");
    return 1;
  }
  // The seed figure counts harvested payloads, repeats included, so the boxes directory may hold
  // fewer files than it says.
  std::printf("seedgen: %d files, %zu box seeds from %zu inputs\n", made, seeds.size(),
              inputs.size());
  return 0;
}
