// Many threads, each with its own handle, reading files and memory blocks and saving
// bitmaps at the same time give exactly the results one thread gives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/qzfile.h"
#include "robust_ops.h"
#include "support.h"

namespace {

using qzt::Bytes;

constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 1;  // every access is checked: one pass is already slow
#else
constexpr int kRounds = 2;
#endif

// A patterned bitmap of the given form.
bool MakeBitmap(BITMAPHANDLE* b, int width, int height, int bpp, int order, int seed) {
  if (QzK_BitmapAllocate(b, sizeof *b, QZK_MEM_CONVENTIONAL, width, height, bpp, order, nullptr,
                         1, nullptr, 0) != 1)
    return false;
  for (uint64_t i = 0; i < b->uDataSize; ++i) b->pData[i] = uint8_t(i * 31 + seed * 17 + (i >> 7));
  return true;
}

struct SaveJob {
  BITMAPHANDLE* bitmap;  // the thread's own copy
  std::string path;      // empty: the memory form
};

qzt::OpResult RunSave(HJP2FILEFORMAT h, const SaveJob& job) {
  qzt::OpResult r;
  qzt::Digest d;
  if (job.path.empty()) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    r.status = Qz_Jp2SaveMemory(h, &out, &size, job.bitmap, JP2_FORMAT_JP2, 0, 0, nullptr,
                                nullptr, nullptr);
    if (out) {
      d.bytes(out, size);
      QzK_CallerFree(out, __LINE__, __FILE__);
    }
  } else {
    r.status = Qz_Jp2Save(h, job.path.c_str(), job.bitmap, JP2_FORMAT_JP2, 0, 0, nullptr,
                          nullptr, nullptr);
    Bytes b = qzt::ReadFile(job.path);
    d.bytes(b.data(), b.size());
  }
  r.digest = d.value();
  return r;
}

TEST(RobustThreads, HandlesOnManyThreadsGiveTheResultsOfOne) {
  // Inputs: a file of the test data and three this library saved.
  std::vector<BITMAPHANDLE> sources(3);
  ASSERT_TRUE(MakeBitmap(&sources[0], 33, 17, 8, QZK_ORDER_GRAY, 1));
  ASSERT_TRUE(MakeBitmap(&sources[1], 40, 30, 24, QZK_ORDER_BGR, 2));
  ASSERT_TRUE(MakeBitmap(&sources[2], 16, 9, 32, QZK_ORDER_BGR, 3));
  std::vector<qzt::TempFile> saved(sources.size());
  std::vector<std::string> paths = {qzt::Corpus("valid/palettedImage.jp2")};
  for (size_t i = 0; i < sources.size(); ++i) {
    HJP2FILEFORMAT h = Qz_Jp2Create();
    ASSERT_EQ(1, Qz_Jp2Save(h, saved[i].c(), &sources[i], JP2_FORMAT_JP2, 0, 0, nullptr, nullptr,
                            nullptr));
    Qz_Jp2Destroy(h);
    paths.push_back(saved[i].path());
  }
  std::vector<Bytes> contents;
  for (const auto& p : paths) {
    contents.push_back(qzt::ReadFile(p));
    ASSERT_FALSE(contents.back().empty()) << p;
  }

  // Every reading operation built for JP2 files, the box fetch on the JP2 kinds only (each
  // fetch opens the input twice).
  static const qzt::ReadOp lightBoxes = {"ReadBox", &qzt::OpReadJp2Boxes, false};
  std::vector<const qzt::ReadOp*> ops;
  for (const qzt::ReadOp& op : qzt::ReadOps())
    if (qzt::MustBeBuilt(op.name, false)) ops.push_back(std::string(op.name) == "ReadBox" ? &lightBoxes : &op);
  ASSERT_FALSE(ops.empty());

  // The work: every operation on every input in both forms, and every save in both forms.
  struct Item {
    const qzt::ReadOp* op;  // null: a save
    size_t input;
    bool memory;
  };
  std::vector<Item> items;
  for (const qzt::ReadOp* op : ops)
    for (size_t i = 0; i < paths.size(); ++i)
      for (bool memory : {false, true}) items.push_back({op, i, memory});
  for (size_t i = 0; i < sources.size(); ++i)
    for (bool memory : {false, true}) items.push_back({nullptr, i, memory});

  // Each thread owns its handle, its copies of the bitmaps and its output file names.
  struct Worker {
    HJP2FILEFORMAT h = nullptr;
    std::vector<BITMAPHANDLE> bitmaps;
    std::vector<qzt::TempFile> outputs;
  };
  auto run = [&](Worker& w, const Item& it) {
    if (it.op) {
      qzt::Input in;
      in.path = paths[it.input];
      if (it.memory) in.bytes = &contents[it.input];
      return it.op->run(w.h, in);
    }
    SaveJob job{&w.bitmaps[it.input], it.memory ? std::string() : w.outputs[it.input].path()};
    return RunSave(w.h, job);
  };
  auto makeWorker = [&](Worker& w) {
    w.h = Qz_Jp2Create();
    w.bitmaps.resize(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) QzK_BitmapCopy(&w.bitmaps[i], &sources[i], sizeof(BITMAPHANDLE));
    w.outputs.resize(sources.size());
  };
  auto dropWorker = [&](Worker& w) {
    for (auto& b : w.bitmaps) QzK_BitmapFree(&b);
    Qz_Jp2Destroy(w.h);
  };

  std::vector<qzt::OpResult> expected(items.size());
  {
    Worker one;
    makeWorker(one);
    for (size_t i = 0; i < items.size(); ++i) expected[i] = run(one, items[i]);
    dropWorker(one);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].op) {
      EXPECT_EQ(1, expected[i].status) << items[i].op->name << " " << paths[items[i].input];
    } else {
      EXPECT_EQ(1, expected[i].status) << "save " << items[i].input;
    }
  }

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  std::vector<Worker> workers(kThreads);
  for (auto& w : workers) makeWorker(w);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Handles scale out across threads; each codes on its own thread.
      QzF_SetThreads(1);
      for (int round = 0; round < kRounds; ++round)
        for (size_t k = 0; k < items.size(); ++k) {
          // Each thread walks the work from a different place, so different operations
          // overlap.
          const size_t i = (k + size_t(t) * 7 + size_t(round) * 3) % items.size();
          if (!(run(workers[size_t(t)], items[i]) == expected[i])) ++mismatches;
        }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& w : workers) dropWorker(w);
  for (auto& b : sources) QzK_BitmapFree(&b);
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
