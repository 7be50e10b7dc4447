// The property that a file's description and its reads agree: for every frame that
// Qz_Jp2GetFileInfo and fltInfo describe, the images Qz_Jp2Read, ReadList, ReadComposite and
// fltLoad build have its size, bits per pixel and palette, and fltLoad gives the rows the
// engine's read gives. Public calls only, so that the tests and the fuzz target hold the
// same property.
#ifndef QZJP2_TESTS_DESCRIBE_AGREE_H
#define QZJP2_TESTS_DESCRIBE_AGREE_H

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "qzjp2/qzkernel.h"

namespace qzagree {

inline bool Filled(const BITMAPHANDLE& b) { return (b.Flags & QZK_BMF_ALLOCATED) != 0; }
// An image of palette indices (grey images carry a grey ramp, which is no palette).
inline bool Indexed(const BITMAPHANDLE& b) {
  return b.BitsPerPixel == 8 && b.Order != QZK_ORDER_GRAY && b.pPalette;
}

struct Frame {
  uint32_t width = 0, height = 0, bpp = 0;
  uint32_t codestreams = 0, first = 0;  // its codestream count and the first of them
};

class cAgreement {
 public:
  // data: the file's bytes; path: the same bytes in a file for the filter entries, or
  // null to leave them out. strict: every codestream of the file decodes, so a read that
  // builds nothing must be one the description foresaw.
  // Nothing the file names elsewhere is opened or fetched.
  cAgreement(const uint8_t* data, size_t size, const char* path, bool strict)
      : data_(data), size_(size), path_(path), strict_(strict) {
    h_ = Qz_Jp2Create();
    QZ_JP2_EXTERNAL_POLICY policy{};
    policy.uStructSize = sizeof policy;
    policy.uFlags = QZ_JP2_EXTERNAL_REFUSE_ALL;
    policy.uSchemes = QZ_JP2_SCHEMES_DEFAULT;
    if (h_ && Qz_Jp2SetExternalPolicy(h_, &policy) != 1) {
      Qz_Jp2Destroy(h_);
      h_ = nullptr;
    }
    options_.uStructSize = sizeof options_;
    options_.Flags = QZK_LOADOPT_NO_EXTERNAL;
  }
  ~cAgreement() {
    for (BITMAPHANDLE& b : images_)
      if (Filled(b)) QzK_BitmapFree(&b);
    Qz_Jp2Destroy(h_);
  }
  cAgreement(const cAgreement&) = delete;
  cAgreement& operator=(const cAgreement&) = delete;

  // The first disagreement found, or an empty string. *described tells whether the
  // description answered 1 (nothing else is compared when it did not).
  std::string Check(bool* described = nullptr) {
    if (described) *described = false;
    if (!h_) return "no handle refusing external data";
    if (!Describe()) return why_.str();
    if (described) *described = true;
    if (format_ == 0) {
      if (!frames_.empty()) Say() << "a file of neither format describes " << frames_.size() << " frames";
      return why_.str();
    }
    // A file whose image headers contradict their codestreams (size, components, depths)
    // is read by the codestream and described by the header: which is right is the file's
    // contradiction, so beyond a decodable corpus the property is not claimed for it.
    if (!strict_)
      for (uint32_t c = 0; c < codestreamAt_.size(); ++c)
        if (HeaderContradictsCodestream(Frame{0, 0, 0, 1, c})) return why_.str();
    if (format_ == JP2_FORMAT_JPX ? !CheckComposite() : !CheckJp2Read()) return why_.str();
    if (!CheckFirstRead() || !CheckList()) return why_.str();
    if (path_ && (!CheckFilterInfo() || !CheckFilterLoad())) return why_.str();
    return why_.str();
  }

  uint32_t Format() const { return format_; }
  size_t FrameCount() const { return frames_.size(); }
  bool References() const { return references_; }

 private:
  std::ostringstream& Say() { return why_; }
  // Fresh load options for each call: a call may write its page back.
  LOADFILEOPTION* Options() {
    scratch_ = options_;
    return &scratch_;
  }

  bool Describe() {
    QZ_JP2_FILEINFO info{};
    info.uStructSize = sizeof info;
    const int st = Qz_Jp2GetFileInfoMemory(h_, data_, size_, &info);
    if (st == 1) {
      format_ = info.uFormat;
      references_ = info.DataReferences.uCount > 0;
      for (uint32_t c = 0; info.Codestreams.pDataOffsets && c < info.Codestreams.uCount; ++c)
        codestreamAt_.push_back(info.Codestreams.pDataOffsets[c]);
      for (uint32_t i = 0; info.pFrames && i < info.uFrameCount; ++i)
      {
        const QZ_JP2_FRAME_INFO& f = info.pFrames[i];
        frames_.push_back({f.uWidth, f.uHeight, f.uBitsPerPixel, f.uCodestreamCount,
                           f.pCodestreams && f.uCodestreamCount ? f.pCodestreams[0] : 0});
      }
    }
    Qz_Jp2FreeFileInfo(h_, &info);
    return st == 1;
  }

  // A codestream whose own size is not the one its image header gives: which of the two a
  // read shows is the file's contradiction, not the description's.
  bool Contradicts(const Frame& f) {
    if (f.codestreams != 1) return false;
    QZ_JP2_CODESTREAMINFO ci{};
    ci.uStructSize = sizeof ci;
    const int st = Qz_Jp2GetCodestreamInfoMemory(h_, data_, size_, f.first, &ci);
    const bool differs = st == 1 && (ci.uWidth != f.width || ci.uHeight != f.height);
    Qz_Jp2FreeCodestreamInfo(h_, &ci);
    return differs;
  }

  // A file whose image header for a codestream (its jpch's, else jp2h's) gives another
  // size, other components or depths than the codestream's own SIZ: the description is the header's,
  // the read the codestream's, and which is right is the file's contradiction.
  bool HeaderContradictsCodestream(const Frame& f) const {
    if (f.codestreams != 1 || f.first >= codestreamAt_.size()) return false;
    // The top-level boxes: jp2h's ihdr, and each jpch's own ihdr (null when it has none).
    const uint8_t* jp2h = nullptr;
    std::vector<const uint8_t*> jpch;
    auto ihdrIn = [&](size_t from, size_t to) -> const uint8_t* {
      for (size_t at = from; at + 8 + 14 <= to; ++at)
        if (std::memcmp(data_ + at + 4, "ihdr", 4) == 0) return data_ + at + 8;
      return nullptr;
    };
    for (size_t at = 0; at + 8 <= size_;) {
      auto be = [&](size_t p, int n) {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 8 | data_[p + size_t(k)];
        return v;
      };
      uint64_t length = be(at, 4);
      if (length == 1 && at + 16 <= size_) length = be(at + 8, 8);
      if (length == 0) length = size_ - at;
      if (length < 8 || length > size_ - at) break;
      if (std::memcmp(data_ + at + 4, "jp2h", 4) == 0 && !jp2h) jp2h = ihdrIn(at + 8, at + length);
      if (std::memcmp(data_ + at + 4, "jpch", 4) == 0) jpch.push_back(ihdrIn(at + 8, at + length));
      at += length;
    }
    const uint8_t* ihdr = f.first < jpch.size() && jpch[f.first] ? jpch[f.first] : jp2h;
    const size_t cs = size_t(codestreamAt_[f.first]);
    if (!ihdr || cs + 42 > size_ || data_[cs] != 0xFF || data_[cs + 1] != 0x4F || data_[cs + 2] != 0xFF ||
        data_[cs + 3] != 0x51)
      return false;
    auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    const uint32_t nc = uint32_t(ihdr[8]) << 8 | ihdr[9], bpc = ihdr[10];
    const uint32_t csiz = uint32_t(data_[cs + 40]) << 8 | data_[cs + 41];
    if (csiz != nc) return true;
    // HEIGHT, WIDTH against Ysiz - YOsiz, Xsiz - XOsiz.
    const uint32_t width = be32(data_ + cs + 8) - be32(data_ + cs + 16);
    const uint32_t height = be32(data_ + cs + 12) - be32(data_ + cs + 20);
    if (be32(ihdr) != height || be32(ihdr + 4) != width) return true;
    for (uint32_t c = 0; bpc != 255 && c < csiz && cs + 42 + 3 * size_t(c) < size_; ++c)
      if (data_[cs + 42 + 3 * size_t(c)] != bpc) return true;
    return false;
  }

  bool Same(const char* what, size_t i, const BITMAPHANDLE& b) {
    const Frame& f = frames_[i];
    if (uint32_t(b.Width) == f.width && uint32_t(b.Height) == f.height &&
        uint32_t(b.BitsPerPixel) == f.bpp)
      return true;
    if (!strict_ && uint32_t(b.BitsPerPixel) == f.bpp && Contradicts(f)) return true;
    if (!strict_ && HeaderContradictsCodestream(f)) return true;
    Say() << what << " frame " << i << ": read " << b.Width << "x" << b.Height << " at "
          << b.BitsPerPixel << " bpp, described " << f.width << "x" << f.height << " at " << f.bpp;
    return false;
  }

  // A read that built nothing: in a strict check the description must have foreseen it.
  bool Foreseen(const char* what, int st) {
    if (!strict_) return true;
    for (size_t i = 0; i < frames_.size(); ++i)
      if (frames_[i].bpp != 0) {
        Say() << what << " answers " << st << " though frame " << i << " is described at "
              << frames_[i].bpp << " bpp";
        return false;
      }
    return true;
  }

  bool CheckComposite() {
    QZ_JP2_JPXCOMPOSITE c{sizeof c, nullptr, 0};
    const int st = Qz_Jp2ReadCompositeMemory(h_, data_, size_, &c, 0, QZK_ORDER_BGR, Options(),
                                             nullptr, nullptr, nullptr);
    bool ok = true;
    if (st != 1) {
      ok = Foreseen("ReadComposite", st);
    } else if (c.uLayerCount != frames_.size()) {
      Say() << "ReadComposite builds " << c.uLayerCount << " layers, " << frames_.size()
            << " described";
      ok = false;
    }
    for (uint32_t i = 0; st == 1 && i < c.uLayerCount; ++i) {
      QZ_JP2_JPXLAYER& l = c.pLayers[i];
      if (ok && i < frames_.size()) {
        if (Filled(l.Image)) {
          ok = Same("ReadComposite", i, l.Image);
          if (ok && frames_[i].bpp == 0) {
            Say() << "ReadComposite builds layer " << i << ", described as not built";
            ok = false;
          }
        } else if (strict_ && frames_[i].bpp != 0) {
          Say() << "ReadComposite leaves layer " << i << " empty, described at " << frames_[i].bpp;
          ok = false;
        }
      }
      // What a page's load gives: the image with its opacity plane applied.
      BITMAPHANDLE image = l.Image;
      l.Image = BITMAPHANDLE();
      if (Filled(image) && Filled(l.Opacity))
        QzE_Combine(&image, 0, 0, image.Width, image.Height, &l.Opacity, 0, 0,
                    QZE_COMBINE_OPACITY | QZE_COMBINE_BLACK, 0);
      images_.push_back(image);
      for (BITMAPHANDLE* b : {&l.Opacity, &l.PremultipliedOpacity})
        if (Filled(*b)) QzK_BitmapFree(b);
    }
    if (c.pLayers) Qz_Jp2FreeComposite(h_, &c);
    return ok;
  }

  bool CheckJp2Read() {
    BITMAPHANDLE b{};
    b.uStructSize = sizeof b;
    const int st = Qz_Jp2ReadMemory(h_, data_, size_, &b, 0, QZK_ORDER_BGR, Options(), nullptr,
                                    nullptr, nullptr);
    images_.push_back(b);
    if (st != 1) return Foreseen("Qz_Jp2Read", st);
    if (frames_.size() != 1) {
      Say() << "Qz_Jp2Read builds an image, " << frames_.size() << " frames described";
      return false;
    }
    return Same("Qz_Jp2Read", 0, b);
  }

  bool CheckFirstRead() {
    if (format_ != JP2_FORMAT_JPX) return true;
    BITMAPHANDLE b{};
    b.uStructSize = sizeof b;
    const int st = Qz_Jp2ReadMemory(h_, data_, size_, &b, 0, QZK_ORDER_BGR, Options(), nullptr,
                                    nullptr, nullptr);
    bool ok = true;
    if (st == 1 && frames_.empty()) {
      Say() << "Qz_Jp2Read builds an image, no frame described";
      ok = false;
    } else if (st == 1) {
      ok = Same("Qz_Jp2Read", 0, b);
    }
    if (Filled(b)) QzK_BitmapFree(&b);
    return ok;
  }

  bool CheckList() {
    HBITMAPLIST list = nullptr;
    const int st = Qz_Jp2ReadListMemory(h_, data_, size_, &list, 0, QZK_ORDER_BGR, Options(),
                                        nullptr, nullptr, nullptr);
    if (st != 1) return true;
    bool ok = true;
    uint32_t count = 0;
    QzK_ListCount(list, &count);
    if (count != frames_.size()) {
      Say() << "ReadList builds " << count << " bitmaps, " << frames_.size() << " described";
      ok = false;
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
      BITMAPHANDLE b{};
      if (QzK_ListGet(list, i, &b, sizeof b) == 1) ok = Same("ReadList", i, b);
    }
    QzK_ListDestroy(list);
    return ok;
  }

  bool CheckFilterInfo() {
    for (size_t i = 0; i < frames_.size(); ++i) {
      FILEINFO fi{};
      fi.uStructSize = sizeof fi;
      LOADFILEOPTION options = options_;
      options.PageNumber = int32_t(i + 1);
      QZ_FILTER_INFO rec{path_, &fi, &options};
      const int st = fltInfo(&rec);
      const Frame& f = frames_[i];
      if (st != 1) {
        Say() << "fltInfo of page " << i + 1 << " answers " << st;
        return false;
      }
      if (uint32_t(fi.Width) != f.width || uint32_t(fi.Height) != f.height ||
          uint32_t(fi.BitsPerPixel) != f.bpp) {
        Say() << "fltInfo of page " << i + 1 << " gives " << fi.Width << "x" << fi.Height << " at "
              << fi.BitsPerPixel;
        return false;
      }
      const bool flag = (fi.Flags & QZK_FILEINFO_PALETTE) != 0;
      if (i < images_.size() && Filled(images_[i]) && flag != Indexed(images_[i])) {
        Say() << "fltInfo of page " << i + 1 << " says palette " << flag << ", the read gives "
              << Indexed(images_[i]);
        return false;
      }
    }
    return true;
  }

  struct Rows {
    std::vector<std::vector<uint8_t>> rows;
    static int Take(FILEINFO*, BITMAPHANDLE* bm, unsigned char* p, unsigned, int, int, void* user) {
      auto* self = static_cast<Rows*>(user);
      const size_t line = bm && bm->BytesPerLine > 0 ? size_t(bm->BytesPerLine) : 0;
      self->rows.emplace_back(p, p + line);
      return 1;
    }
  };

  // Every page loaded through the filter gives the rows of the engine's read of it.
  bool CheckFilterLoad() {
    for (size_t i = 0; i < frames_.size() && i < images_.size(); ++i) {
      const BITMAPHANDLE& want = images_[i];
      if (!Filled(want)) continue;
      FILEINFO fi{};
      fi.uStructSize = sizeof fi;
      fi.Width = want.Width;
      fi.Height = want.Height;
      fi.BitsPerPixel = 0;
      fi.Order = QZK_ORDER_BGR;
      LOADFILEOPTION options = options_;
      options.PageNumber = int32_t(i + 1);
      BITMAPHANDLE target{};
      target.uStructSize = sizeof target;
      target.BitsPerPixel = want.BitsPerPixel;
      target.Width = want.Width;
      target.Height = want.Height;
      target.BytesPerLine = want.BytesPerLine;
      Rows got;
      QZ_FILTER_LOAD rec{path_, &target, &Rows::Take, &got, &fi, &options};
      const int st = fltLoad(&rec);
      if (Filled(target)) QzK_BitmapFree(&target);
      if (st != 1) {
        Say() << "fltLoad of page " << i + 1 << " answers " << st << " where the read builds it";
        return false;
      }
      const size_t used = (size_t(want.Width) * size_t(want.BitsPerPixel) + 7) / 8;
      if (got.rows.size() != size_t(want.Height)) {
        Say() << "fltLoad of page " << i + 1 << " delivers " << got.rows.size() << " rows of "
              << want.Height;
        return false;
      }
      for (int32_t y = 0; y < want.Height; ++y) {
        const uint8_t* row = want.pData + size_t(y) * size_t(want.BytesPerLine);
        if (got.rows[size_t(y)].size() < used ||
            std::memcmp(got.rows[size_t(y)].data(), row, used) != 0) {
          Say() << "fltLoad of page " << i + 1 << " differs from the read in row " << y;
          return false;
        }
      }
    }
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  const char* path_;
  bool strict_;
  std::vector<uint64_t> codestreamAt_;  // where each codestream's bytes start
  HJP2FILEFORMAT h_ = nullptr;
  uint32_t format_ = 0;
  bool references_ = false;
  std::vector<Frame> frames_;
  std::vector<BITMAPHANDLE> images_;  // per frame, the read's image as a page load gives it
  std::ostringstream why_;
  LOADFILEOPTION options_{}, scratch_{};
};

}  // namespace qzagree

#endif
