// The handle, its exported operations, the class sharing one engine, the filter entries
// that work on their record alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/jp2fileformat.h"
#include "qzjp2/qzjp2.h"

namespace {

// Reads the kernel's running count of tracked objects. The tests take it at their start and
// compare differences, so objects already alive at that moment do not matter.
int64_t LiveObjects() {
  QZK_STATS stats{};
  QzK_GetStats(&stats);
  return stats.liveTracked[QZK_TRACK_OBJECT];
}

// The same idea for allocated memory blocks: a count equal to the one taken earlier means that
// everything allocated in between has been given back.
int64_t LiveBlocks() {
  QZK_STATS stats{};
  QzK_GetStats(&stats);
  return stats.liveBlocks;
}

// Shared by both callbacks below and not cleared by them, so a test sets it to 0 before each call
// it watches. A refused operation must leave it at 0.
int g_callbackCalls = 0;
int CountLoad(FILEINFO*, BITMAPHANDLE*, unsigned char*, unsigned int, int, int, void*) {
  return ++g_callbackCalls;
}
int CountSave(BITMAPHANDLE*, unsigned char*, unsigned int, unsigned int, void*) {
  return ++g_callbackCalls;
}

// Every argument an operation could touch, filled with a pattern that must survive.
struct Args {
  BITMAPHANDLE bitmap;
  HBITMAPLIST list;
  QZ_JP2_JPXCOMPOSITE composite;
  LOADFILEOPTION load;
  FILEINFO fileInfo;
  SAVEFILEOPTION save;
  QZ_JP2_FILEINFO info;
  QZ_JP2_GMLDATA gml;
  QZ_JP2_UUID_URL_BOX location;
  QZ_JP2_FRAGMENT fragment;
  QZ_JP2_DATA_BOX record;
  void* records;
  unsigned int count;
  unsigned char* out;
  unsigned long outSize;
  unsigned int frames[2];
  unsigned char input[32];
  char file[32];
  char outFile[32];
};

// The fill covers the whole struct, padding included, because the tests compare it with memcmp.
// The pointers inside then hold meaningless addresses, so an operation has to refuse before it
// follows any of them. The two paths are written over the fill; the longer takes 21 of its 32
// bytes with the terminator.
Args Pattern() {
  Args a;
  std::memset(&a, 0xA5, sizeof a);
  std::strcpy(a.file, "/nonexistent/in.jp2");
  std::strcpy(a.outFile, "/nonexistent/out.jp2");
  return a;
}

using COp = std::function<int(HJP2FILEFORMAT, Args&)>;
using ClassOp = std::function<int(QzJp2FileFormat&, Args&)>;
struct Op {
  const char* name;
  COp c;
  ClassOp method;
};

// One row per operation: the exported function and the method with the same arguments.
#define OP(name, ...)                                                                   \
  Op {                                                                                  \
    #name,                                                                              \
        [](HJP2FILEFORMAT h, [[maybe_unused]] Args& a) {                                \
          return Qz_Jp2##name(h, ##__VA_ARGS__);                                        \
        },                                                                              \
        [](QzJp2FileFormat& o, [[maybe_unused]] Args& a) { return o.name(__VA_ARGS__); } \
  }

// The table is built once, on first use. Both functions of a row name their parameter `a`, so the
// arguments are evaluated at each call against the Args passed in and not when the table is made.
// ResetBoxes is the row without arguments: there the `##` before __VA_ARGS__ drops the comma after
// the handle.
const std::vector<Op>& Operations() {
  static const std::vector<Op> ops = {
      OP(Read, a.file, &a.bitmap, 24, 1, &a.load, &a.fileInfo, CountLoad, &a),
      OP(ReadMemory, a.input, sizeof a.input, &a.bitmap, 24, 1, &a.load, &a.fileInfo, CountLoad,
         &a),
      OP(ReadList, a.file, &a.list, 24, 1, &a.load, &a.fileInfo, CountLoad, &a),
      OP(ReadListMemory, a.input, sizeof a.input, &a.list, 24, 1, &a.load, &a.fileInfo,
         CountLoad, &a),
      OP(ReadComposite, a.file, &a.composite, 24, 1, &a.load, &a.fileInfo, CountLoad, &a),
      OP(ReadCompositeMemory, a.input, sizeof a.input, &a.composite, 24, 1, &a.load,
         &a.fileInfo, CountLoad, &a),
      OP(FreeComposite, &a.composite),
      OP(Save, a.file, &a.bitmap, JP2_FORMAT_JP2, 24, 0, &a.save, CountSave, &a),
      OP(SaveMemory, &a.out, &a.outSize, &a.bitmap, JP2_FORMAT_JP2, 24, 0, &a.save, CountSave,
         &a),
      OP(SaveList, a.file, a.list, JP2_FORMAT_JPX, 24, 0, &a.save, CountSave, &a),
      OP(SaveListMemory, &a.out, &a.outSize, a.list, JP2_FORMAT_JPX, 24, 0, &a.save, CountSave,
         &a),
      OP(SaveComposite, a.file, &a.composite, JP2_FORMAT_JPX, 24, 0, &a.save, CountSave, &a),
      OP(SaveCompositeMemory, &a.out, &a.outSize, &a.composite, JP2_FORMAT_JPX, 24, 0, &a.save,
         CountSave, &a),
      OP(SetBoxes, JP2_XML_BOX, &a.record, 1),
      OP(GetBoxes, JP2_XML_BOX, &a.records, &a.count),
      OP(FreeBoxes, JP2_XML_BOX, &a.record, 1),
      OP(ResetBoxes),
      OP(GetFileInfo, a.file, &a.info),
      OP(GetFileInfoMemory, a.input, sizeof a.input, &a.info),
      OP(FreeFileInfo, &a.info),
      OP(ReadBox, a.file, JP2_XML_BOX, &a.records, 0),
      OP(ReadBoxMemory, a.input, sizeof a.input, JP2_XML_BOX, &a.records, 0),
      OP(AppendBoxes, a.file, JP2_XML_BOX, &a.record, 1),
      OP(AppendBoxesMemory, a.input, sizeof a.input, &a.out, &a.outSize, JP2_XML_BOX, &a.record,
         1),
      OP(ReadFrames, a.file, &a.composite, a.frames, 2, 24, 1, &a.load, &a.fileInfo, CountLoad,
         &a),
      OP(ReadFramesMemory, a.input, sizeof a.input, &a.composite, a.frames, 2, 24, 1, &a.load,
         &a.fileInfo, CountLoad, &a),
      OP(AppendFrames, a.file, &a.composite, 24, 0, &a.save, CountSave, &a),
      OP(AppendFramesMemory, a.input, sizeof a.input, &a.out, &a.outSize, &a.composite, 24, 0,
         &a.save, CountSave, &a),
      OP(ExtractFrames, a.file, a.outFile, a.frames, 2),
      OP(ExtractFramesBuffer, a.file, &a.out, &a.outSize, a.frames, 2),
      OP(ExtractFramesBufferMemory, a.input, sizeof a.input, &a.out, &a.outSize, a.frames, 2),
      OP(FragmentJpxFile, a.file, a.outFile, &a.location, 1, &a.fragment, 1),
      OP(ReadGMLData, a.file, &a.gml),
      OP(ReadGMLDataMemory, a.input, sizeof a.input, &a.gml),
      OP(AppendGMLData, a.file, &a.gml),
      OP(AppendGMLDataMemory, a.input, sizeof a.input, &a.out, &a.outSize, &a.gml),
      OP(FreeGMLData, &a.gml),
  };
  return ops;
}
#undef OP

// The set drops repeated names while the vector keeps them, so a row pasted twice makes the two
// sizes differ. Both numbers have to change when an operation is added to or removed from the
// table.
TEST(ApiHandle, TableNamesEveryOperationOnce) {
  std::set<std::string> names;
  for (const Op& op : Operations()) names.insert(op.name);
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(Operations().size(), 37u);
}

TEST(ApiHandle, NullHandleRefusedWithNothingTouched) {
  for (const Op& op : Operations()) {
    SCOPED_TRACE(op.name);
    Args args = Pattern();
    // Taken before the call, so that a write to any output, option record or input byte shows up
    // in the memcmp below.
    const Args before = args;
    const int64_t blocks = LiveBlocks();
    g_callbackCalls = 0;
    EXPECT_EQ(op.c(nullptr, args), QZ_ERR_BAD_HANDLE);
    EXPECT_EQ(std::memcmp(&args, &before, sizeof args), 0);
    EXPECT_EQ(g_callbackCalls, 0);
    EXPECT_EQ(LiveBlocks(), blocks);
  }
}

// The constructor does not report a failed engine allocation; the object simply holds no engine.
// Each method then has to answer with the same code as the export given a null handle, and the
// same must hold for a copy of such an object.
TEST(ApiHandle, ClassWithoutEngineRefusesEveryMethod) {
  const int64_t objects = LiveObjects();
  // With 1 the next allocation fails, which here is the one for the engine. Setting 0 straight
  // after the constructor ends this, otherwise later allocations in the test could be hit as well.
  QzK_FailAllocationAfter(1);
  QzJp2FileFormat failed;
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(LiveObjects(), objects);
  QzJp2FileFormat copy(failed);  // a copy of nothing is nothing
  for (QzJp2FileFormat* object : {&failed, &copy}) {
    for (const Op& op : Operations()) {
      SCOPED_TRACE(op.name);
      Args args = Pattern();
      const Args before = args;
      g_callbackCalls = 0;
      EXPECT_EQ(op.method(*object, args), QZ_ERR_BAD_HANDLE);
      EXPECT_EQ(std::memcmp(&args, &before, sizeof args), 0);
      EXPECT_EQ(g_callbackCalls, 0);
    }
  }
}

// Each handle stands for exactly one tracked object, so the count goes up by 2 and then down by
// one per Destroy. Destroying a null handle is refused with an error and is not treated as a
// harmless no-op.
TEST(ApiHandle, CreateAndDestroyTrackTheEngine) {
  const int64_t objects = LiveObjects();
  HJP2FILEFORMAT first = Qz_Jp2Create();
  HJP2FILEFORMAT second = Qz_Jp2Create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(LiveObjects(), objects + 2);
  EXPECT_EQ(Qz_Jp2Destroy(first), QZ_SUCCESS);
  EXPECT_EQ(LiveObjects(), objects + 1);
  EXPECT_EQ(Qz_Jp2Destroy(second), QZ_SUCCESS);
  EXPECT_EQ(LiveObjects(), objects);
  EXPECT_EQ(Qz_Jp2Destroy(nullptr), QZ_ERR_BAD_HANDLE);
}

TEST(ApiHandle, DestroyReleasesWhatTheEngineHolds) {
  const int64_t blocks = LiveBlocks();
  HJP2FILEFORMAT handle = Qz_Jp2Create();
  ASSERT_NE(handle, nullptr);
  // Reaches the engine behind the handle, so that the test can make it own memory in three places
  // without reading or writing an image.
  qz::cJp2FileFormat* engine = qz::EngineOf(handle);
  const uint32_t brands[] = {qz::FourCC("jp2 "), qz::FourCC("jpx ")};
  ASSERT_EQ(engine->fileType.Build(qz::FourCC("jpx "), 0, brands, 2), QZ_SUCCESS);
  ASSERT_EQ(engine->writer.embeddedBuffer.Allocate(64), QZ_SUCCESS);
  ASSERT_EQ(engine->reader.embeddedBuffer.Allocate(64), QZ_SUCCESS);
  // At least two blocks above the start. This shows that the engine really holds memory, so the
  // equality after Destroy means that it was released.
  EXPECT_GT(LiveBlocks(), blocks + 1);
  EXPECT_EQ(Qz_Jp2Destroy(handle), QZ_SUCCESS);
  EXPECT_EQ(LiveBlocks(), blocks);
}

// A failed creation is reported by the null handle alone, and neither an object nor a block may
// stay behind from the attempt.
TEST(ApiHandle, CreateReportsFailedAllocationWithNull) {
  const int64_t objects = LiveObjects();
  const int64_t blocks = LiveBlocks();
  QzK_FailAllocationAfter(1);
  HJP2FILEFORMAT handle = Qz_Jp2Create();
  QzK_FailAllocationAfter(0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(LiveObjects(), objects);
  EXPECT_EQ(LiveBlocks(), blocks);
  // Only reached with a handle when the expectation above has failed; it keeps that failure from
  // also leaking an engine.
  if (handle) Qz_Jp2Destroy(handle);
}

// A composite holding a layer array from the kernel's allocator, as the readers leave it.
QZ_JP2_JPXCOMPOSITE CompositeWithLayers(uint32_t count) {
  QZ_JP2_JPXCOMPOSITE composite{};
  composite.uStructSize = sizeof composite;
  // The array has to come from QzK_Alloc because FreeComposite gives it back to the kernel, and
  // the block counts in the tests see only the kernel's own allocations.
  composite.pLayers = static_cast<QZ_JP2_JPXLAYER*>(
      QzK_Alloc(count, sizeof(QZ_JP2_JPXLAYER), __LINE__, __FILE__));
  // The count follows the pointer: if the allocation fails, the composite has 0 layers and no
  // array, so it does not promise layers it lacks.
  composite.uLayerCount = composite.pLayers ? count : 0;
  return composite;
}

// FreeComposite releases the array and clears the pointer and count but keeps uStructSize. The
// cleared pointer is what makes a second call on the same composite succeed without freeing the
// block twice.
TEST(ApiHandle, FreeCompositeReleasesTheLayerArrayOnce) {
  HJP2FILEFORMAT handle = Qz_Jp2Create();
  ASSERT_NE(handle, nullptr);
  const int64_t blocks = LiveBlocks();
  QZ_JP2_JPXCOMPOSITE composite = CompositeWithLayers(3);
  ASSERT_NE(composite.pLayers, nullptr);
  // The array is a single block whatever the number of layers, so 3 layers add 1 to the count.
  EXPECT_EQ(LiveBlocks(), blocks + 1);

  EXPECT_EQ(Qz_Jp2FreeComposite(handle, &composite), QZ_SUCCESS);
  EXPECT_EQ(composite.pLayers, nullptr);
  EXPECT_EQ(composite.uLayerCount, 0u);
  EXPECT_EQ(composite.uStructSize, sizeof composite);
  EXPECT_EQ(LiveBlocks(), blocks);
  // A second call finds nothing to release.
  EXPECT_EQ(Qz_Jp2FreeComposite(handle, &composite), QZ_SUCCESS);
  EXPECT_EQ(composite.pLayers, nullptr);
  EXPECT_EQ(LiveBlocks(), blocks);

  // With a valid handle, a null composite has its own error code, distinct from QZ_ERR_BAD_HANDLE.
  EXPECT_EQ(Qz_Jp2FreeComposite(handle, nullptr), QZ_ERR_NULL_POINTER);
  EXPECT_EQ(Qz_Jp2Destroy(handle), QZ_SUCCESS);
}

TEST(ApiHandle, ClassFreeCompositeIsTheExport) {
  QzJp2FileFormat object;
  QZ_JP2_JPXCOMPOSITE composite = CompositeWithLayers(1);
  ASSERT_NE(composite.pLayers, nullptr);
  EXPECT_EQ(object.FreeComposite(&composite), QZ_SUCCESS);
  EXPECT_EQ(composite.pLayers, nullptr);
  EXPECT_EQ(composite.uLayerCount, 0u);
  EXPECT_EQ(object.FreeComposite(nullptr), QZ_ERR_NULL_POINTER);
}

TEST(ApiClass, CopiesShareOneEngineReleasedByTheLast) {
  const int64_t objects = LiveObjects();
  {
    // Made with new so that it can be deleted while the copies are still in scope.
    QzJp2FileFormat* original = new QzJp2FileFormat;
    EXPECT_EQ(LiveObjects(), objects + 1);
    QzJp2FileFormat copy(*original);
    QzJp2FileFormat another(copy);
    // Three objects, still one engine: copying shares the engine and does not make another.
    EXPECT_EQ(LiveObjects(), objects + 1);
    delete original;
    EXPECT_EQ(LiveObjects(), objects + 1);
    // The engine outlives the object that made it (a freed engine would show here).
    QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
    EXPECT_EQ(copy.FreeComposite(&composite), QZ_SUCCESS);
    EXPECT_EQ(another.FreeComposite(&composite), QZ_SUCCESS);
  }
  EXPECT_EQ(LiveObjects(), objects);
}

TEST(ApiClass, AssignmentReleasesTheEngineItHeldWhenNoOneElseDoes) {
  const int64_t objects = LiveObjects();
  {
    // The counts below follow the engines: 2 here, 1 once b takes a's, 2 with the one made for c
    // and kept by keeper, 1 when keeper lets go of it, and 0 at the end of the block.
    QzJp2FileFormat a, b;
    EXPECT_EQ(LiveObjects(), objects + 2);
    b = a;  // b's own engine had no other holder
    EXPECT_EQ(LiveObjects(), objects + 1);
    QzJp2FileFormat& alias = b;
    b = alias;  // self-assignment
    // Assigning between objects that already share an engine must not release it on the way, even
    // though one hold is dropped and another taken.
    a = b;  // already the same engine
    EXPECT_EQ(LiveObjects(), objects + 1);

    QzJp2FileFormat c;
    QzJp2FileFormat keeper(c);
    c = a;  // keeper still holds c's old engine
    EXPECT_EQ(LiveObjects(), objects + 2);

    QzK_FailAllocationAfter(1);
    QzJp2FileFormat empty;
    QzK_FailAllocationAfter(0);
    // Assigning from an object without an engine releases the old one and leaves keeper without
    // any, so its next call gives QZ_ERR_BAD_HANDLE.
    keeper = empty;  // the last hold on that engine goes
    EXPECT_EQ(LiveObjects(), objects + 1);
    QZ_JP2_JPXCOMPOSITE composite{sizeof(QZ_JP2_JPXCOMPOSITE), nullptr, 0};
    EXPECT_EQ(keeper.FreeComposite(&composite), QZ_ERR_BAD_HANDLE);
    empty = a;  // an object without engine can take one
    EXPECT_EQ(empty.FreeComposite(&composite), QZ_SUCCESS);
    // Still 1: a, b, c and now empty share the same engine.
    EXPECT_EQ(LiveObjects(), objects + 1);
  }
  EXPECT_EQ(LiveObjects(), objects);
}

// The null check comes before anything else. fltDeletePage shows it: with a record it answers
// QZ_ERR_NOT_SUPPORTED, without one QZ_ERR_BAD_PARAMETER.
TEST(ApiFilter, NullRecordIsABadParameterForEveryEntry) {
  EXPECT_EQ(fltInfo(nullptr), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(fltLoad(nullptr), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(fltSave(nullptr), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(fltComment(nullptr), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(fltEnumDimensions(nullptr), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(fltGetDimension(nullptr), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(fltDeletePage(nullptr), QZ_ERR_BAD_PARAMETER);
}

TEST(ApiFilter, DeletePageIsNotOffered) {
  // A plain int is enough to get past the null check, since the entry refuses the operation
  // itself.
  int record = 0;
  EXPECT_EQ(fltDeletePage(&record), QZ_ERR_NOT_SUPPORTED);
}

TEST(ApiFilter, GetDimensionStoresBothValues) {
  struct Case {
    int32_t first, second;
  };
  // Zero, negative and extreme values are stored as they stand; the entry makes no judgement on
  // whether they are usable dimensions.
  for (Case c : {Case{640, 480}, Case{0, -1}, Case{INT32_MIN, INT32_MAX}}) {
    int32_t first = 7, second = 7;
    QZ_FILTER_GETDIMENSION record{&first, &second, c.first, c.second};
    EXPECT_EQ(fltGetDimension(&record), QZ_SUCCESS);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  // A missing output pointer is refused and nothing is stored.
  int32_t kept = 7;
  // Both output pointers must be checked before the first store. If they were checked one at a
  // time, kept would already hold 1 when the missing second pointer is noticed.
  QZ_FILTER_GETDIMENSION noSecond{&kept, nullptr, 1, 2};
  EXPECT_EQ(fltGetDimension(&noSecond), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(kept, 7);
  QZ_FILTER_GETDIMENSION noFirst{nullptr, &kept, 1, 2};
  EXPECT_EQ(fltGetDimension(&noFirst), QZ_ERR_BAD_PARAMETER);
  EXPECT_EQ(kept, 7);
}

TEST(ApiModule, LoadRegistersItsOwnEntry) {
  EXPECT_EQ(QZ_Load(), QZ_SUCCESS);
  // The module is looked up by the address of QZ_Load itself, the entry that the call above
  // registered.
  EXPECT_NE(QzK_ModuleIsLoaded(reinterpret_cast<void*>(&QZ_Load)), 0);
}

}  // namespace
