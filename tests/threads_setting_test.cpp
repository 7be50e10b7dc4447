// The thread count of the load and save options: what a read or a save may run at a time,
// the same pixels whatever the count, and counts that cannot be refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "jp2read_support.h"
#include "openjpeg_files.h"
#include "qzjp2/qzjp2.h"
#include "support.h"
#include "tool_run.h"

using jp2t::Bmp;
using jp2t::Handle;
using qzt::TempFile;

namespace {

int ProcessThreads() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  std::fclose(f);
  return n;
}

LOADFILEOPTION LoadThreads(int threads) {
  LOADFILEOPTION o;
  std::memset(&o, 0, sizeof o);
  o.uStructSize = sizeof o;
  o.Threads = threads;
  return o;
}

SAVEFILEOPTION SaveThreads(int threads) {
  SAVEFILEOPTION o;
  std::memset(&o, 0, sizeof o);
  o.uStructSize = sizeof o;
  o.PageNumber = 1;
  o.Threads = threads;
  return o;
}

// A picture large enough that every stage of a read works on several threads.
void SaveLarge(HJP2FILEFORMAT h, const std::string& path) {
  Bmp img;
  jp2t::MakeImage(img, 2048, 2048, 24);
  SAVEFILEOPTION save = SaveThreads(0);
  ASSERT_EQ(1, Qz_Jp2Save(h, path.c_str(), &img.b, JP2_FORMAT_JP2, 0, 20, &save, nullptr, nullptr));
}

// The most threads the process ran at once while read() ran, beyond those it had before
// (this one and a watcher that counts them).
template <class Read>
int MostThreadsAdded(Read read) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const int n = ProcessThreads();
      if (n > most.load()) most.store(n);
      std::this_thread::yield();
    }
  });
  while (most.load() == 0) std::this_thread::yield();
  const int before = most.load();
  read();
  done = true;
  watcher.join();
  return most.load() - before;
}

// An sYCC file (the conversion follows the decode) and a JPX file of three codestreams
// of their own sizes (each decoded, then converted and handed over as a layer).
void SaveSycc(const TempFile& file) {
  const qzt::Bytes bytes = qzt::OpenJpegJp2({{8}, {8}, {8}}, OPJ_CLRSPC_SYCC, 1024, 1024);
  ASSERT_FALSE(bytes.empty());
  file.Write(bytes);
}

void SaveJpx(HJP2FILEFORMAT h, const std::string& path) {
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(1, QzK_ListCreate(&list));
  for (int side : {2048, 512, 256}) {
    Bmp img;
    jp2t::MakeImage(img, side, side, 24);
    ASSERT_EQ(1, QzK_ListInsert(list, -1, &img.b));
    img.b = BITMAPHANDLE{};
  }
  SAVEFILEOPTION save = SaveThreads(0);
  EXPECT_EQ(1, Qz_Jp2SaveList(h, path.c_str(), list, JP2_FORMAT_JPX, 0, 20, &save, nullptr, nullptr));
  QzK_ListDestroy(list);
}

// A 2048 x 2048 palette image: the filter loads it through the engine, not straight from the
// codec module.
void SavePalette(HJP2FILEFORMAT h, const std::string& path) {
  Bmp img;
  ASSERT_EQ(1, QzK_BitmapAllocate(&img.b, sizeof(BITMAPHANDLE), QZK_MEM_CONVENTIONAL, 2048, 2048, 8, QZK_ORDER_BGR,
                                  nullptr, 1, nullptr, 0));
  for (int y = 0; y < 2048; ++y)
    for (int x = 0; x < 2048; ++x) img.b.pData[size_t(y) * size_t(img.b.BytesPerLine) + size_t(x)] = uint8_t(x ^ y);
  SAVEFILEOPTION save = SaveThreads(0);
  ASSERT_EQ(1, Qz_Jp2Save(h, path.c_str(), &img.b, JP2_FORMAT_JP2, 0, 0, &save, nullptr, nullptr));
}

int CountRow(FILEINFO*, BITMAPHANDLE*, unsigned char*, unsigned, int, int, void* user) {
  ++*static_cast<int*>(user);
  return 1;
}

// fltLoad of page 1 with the load options given; answers its status, *rows the rows delivered.
int FilterLoad(const char* file, LOADFILEOPTION* load, int* rows) {
  FILEINFO fi{};
  fi.uStructSize = sizeof fi;
  QZ_FILTER_INFO info{file, &fi, load};
  const int st = fltInfo(&info);
  if (st != 1) return st;
  BITMAPHANDLE target{};
  target.uStructSize = sizeof target;
  QZ_FILTER_LOAD rec{file, &target, &CountRow, rows, &fi, load};
  const int status = fltLoad(&rec);
  if (target.Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(&target);
  return status;
}

// A read asked for N threads never has more than N working beside the caller's own,
// whatever its path: the decoder's pool is gone before the rows are placed on threads
// of their own, and the conversions and layers after it take no more.
TEST(ThreadsSetting, ReadRunsAtMostTheThreadsItWasGiven) {
  Handle h;
  TempFile jp2(".jp2"), sycc(".jp2"), jpx(".jpx"), palette(".jp2");
  SaveLarge(h, jp2.path());
  SaveSycc(sycc);
  SaveJpx(h, jpx.path());
  SavePalette(h, palette.path());
  if (HasFatalFailure()) return;
  enum Kind { kRead, kComposite, kFilter };
  struct Case {
    const char* name;
    TempFile* file;
    Kind kind;
  } cases[] = {{"JP2", &jp2, kRead},
               {"sYCC", &sycc, kRead},
               {"JPX layers", &jpx, kComposite},
               {"JPX", &jpx, kRead},
               {"filter, from the codec module", &jp2, kFilter},
               {"filter, through the engine", &palette, kFilter}};
  for (const Case& c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      LOADFILEOPTION load = LoadThreads(threads);
      int status = 0;
      uint32_t layers = 0;
      int rows = 0;
      const int added = MostThreadsAdded([&] {
        if (c.kind == kFilter) {
          status = FilterLoad(c.file->c(), &load, &rows);
        } else if (c.kind == kComposite) {
          QZ_JP2_JPXCOMPOSITE comp{sizeof comp, nullptr, 0};
          status = Qz_Jp2ReadComposite(h, c.file->c(), &comp, 0, QZK_ORDER_RGB, &load, nullptr, nullptr, nullptr);
          layers = comp.uLayerCount;
          for (uint32_t i = 0; i < comp.uLayerCount; ++i)
            for (BITMAPHANDLE* b : {&comp.pLayers[i].Image, &comp.pLayers[i].Opacity, &comp.pLayers[i].PremultipliedOpacity})
              if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
          if (comp.pLayers) Qz_Jp2FreeComposite(h, &comp);
        } else {
          Bmp bm;
          status = Qz_Jp2Read(h, c.file->c(), &bm.b, 0, QZK_ORDER_RGB, &load, nullptr, nullptr, nullptr);
        }
      });
      ASSERT_EQ(1, status);
      if (c.kind == kComposite) {
        EXPECT_EQ(3u, layers);
      }
      if (c.kind == kFilter) {
        EXPECT_EQ(2048, rows);
      }
      EXPECT_LE(added, threads == 1 ? 0 : threads);
      // And the count asked for is used: a read that ignored it and ran alone would add none.
      if (threads > 1) {
        EXPECT_GE(added, threads);
      }
    }
  }
}

// The count changes how the work is shared, never its result.
TEST(ThreadsSetting, PixelsAreTheSameWhateverTheCount) {
  Handle h;
  TempFile file(".jp2");
  SaveLarge(h, file.path());
  Bmp one, all;
  LOADFILEOPTION a = LoadThreads(1), b = LoadThreads(0);
  ASSERT_EQ(1, Qz_Jp2Read(h, file.c(), &one.b, 0, QZK_ORDER_BGR, &a, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, Qz_Jp2Read(h, file.c(), &all.b, 0, QZK_ORDER_BGR, &b, nullptr, nullptr, nullptr));
  ASSERT_EQ(one.b.uDataSize, all.b.uDataSize);
  EXPECT_EQ(0, std::memcmp(one.b.pData, all.b.pData, size_t(one.b.uDataSize)));

  Bmp img;
  jp2t::MakeImage(img, 300, 200, 24);
  TempFile s1(".jp2"), s4(".jp2");
  SAVEFILEOPTION o1 = SaveThreads(1), o4 = SaveThreads(4);
  ASSERT_EQ(1, Qz_Jp2Save(h, s1.c(), &img.b, JP2_FORMAT_JP2, 0, 0, &o1, nullptr, nullptr));
  ASSERT_EQ(1, Qz_Jp2Save(h, s4.c(), &img.b, JP2_FORMAT_JP2, 0, 0, &o4, nullptr, nullptr));
  EXPECT_EQ(s1.Read(), s4.Read());
}

TEST(ThreadsSetting, NegativeCountsAreRefused) {
  Handle h;
  Bmp img;
  jp2t::MakeImage(img, 64, 64, 24);
  TempFile file(".jp2");
  SAVEFILEOPTION bad = SaveThreads(-1);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2Save(h, file.c(), &img.b, JP2_FORMAT_JP2, 0, 0, &bad, nullptr, nullptr));
  SAVEFILEOPTION good = SaveThreads(2);
  ASSERT_EQ(1, Qz_Jp2Save(h, file.c(), &img.b, JP2_FORMAT_JP2, 0, 0, &good, nullptr, nullptr));
  Bmp bm;
  LOADFILEOPTION load = LoadThreads(-2);
  EXPECT_EQ(QZ_ERR_BAD_PARAMETER, Qz_Jp2Read(h, file.c(), &bm.b, 0, QZK_ORDER_BGR, &load, nullptr, nullptr, nullptr));
  EXPECT_FALSE(bm.b.Flags & QZK_BMF_ALLOCATED);
}

// The tool's commands that code take --threads wherever it stands, and give what they give
// without it; a count they cannot take is a usage error.
TEST(ThreadsSetting, ToolCommandsThatCodeTakeThreads) {
  Handle h;
  Bmp img;
  jp2t::MakeImage(img, 96, 64, 24);
  TempFile jp2(".jp2"), png(".png"), png2(".png"), out(".jp2"), out2(".jp2");
  SAVEFILEOPTION save = SaveThreads(0);
  ASSERT_EQ(1, Qz_Jp2Save(h, jp2.c(), &img.b, JP2_FORMAT_JP2, 0, 0, &save, nullptr, nullptr));
  EXPECT_EQ(0, qzt::RunTool({"decode", jp2.path(), png.path()}).exit);
  EXPECT_EQ(0, qzt::RunTool({"decode", "--threads", "2", jp2.path(), png2.path()}).exit);
  EXPECT_EQ(png.Read(), png2.Read());
  EXPECT_EQ(0, qzt::RunTool({"encode", png.path(), out.path()}).exit);
  EXPECT_EQ(0, qzt::RunTool({"encode", png.path(), out2.path(), "--threads", "1"}).exit);
  EXPECT_EQ(out.Read(), out2.Read());
  for (const char* bad : {"-1", "257", "x"}) {
    qzt::ToolRun r = qzt::RunTool({"decode", jp2.path(), png2.path(), "--threads", bad});
    EXPECT_EQ(2, r.exit) << bad;
    EXPECT_NE(std::string::npos, r.err.find("--threads")) << r.err;
  }
  EXPECT_EQ(2, qzt::RunTool({"encode", png.path(), out2.path(), "--threads"}).exit);
}

}  // namespace
