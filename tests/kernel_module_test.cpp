// Codec-module loading and module registration.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "qzjp2/qzkernel.h"

namespace {

// Follows a codec slot, given as group and number, from its module file name to a loaded library
// and its functions, then checks the separate record of registered entries. The loader calls build
// on each other: LoadLib first, then AddFunction to look up a name, then GetFunction and
// IsFunctionOk to report on it. Success is 1, a missing module or function -14, a null argument
// -13.
TEST(KernelModule, EverySlotHasAModuleName) {
  struct Case {
    int group, number;
    const char* file;
  } cases[] = {{0, 35, "libqzcodec_0_35.so"}, {0, 83, "libqzcodec_0_83.so"},
               {0, 34, "libqzcodec_0_34.so"}, {0, 54, "libqzj2k.so"},
               {0, 57, "libqzcodec_0_57.so"}, {0, 72, "libqzcodec_0_72.so"},
               {0, 67, "libqzcodec_0_67.so"}, {0, 68, "libqzcodec_0_68.so"},
               {7, -1, "libqzcodec_7_m1.so"}, {0, 81, "libqzcodec_0_81.so"},
               {0, 84, "libqzcodec_0_84.so"}};
  for (const Case& c : cases) {
    // Names follow group and number, with -1 spelled m1; slot 0,54 is the exception with a name of
    // its own.
    const char* name = Qz_DllLoader::ModuleName(c.group, c.number);
    ASSERT_NE(name, nullptr) << c.group << "," << c.number;
    EXPECT_STREQ(name, c.file);
  }
  EXPECT_EQ(Qz_DllLoader::ModuleName(0, 55), nullptr);
  // 54 is known in group 0 only, so both numbers must match.
  EXPECT_EQ(Qz_DllLoader::ModuleName(7, 54), nullptr);
}

TEST(KernelModule, MissingModulesAnswerMinusFourteen) {
  std::string path = std::string(QZ_BUILD_LIB_DIR) + "/libqzcodec_0_35.so";
  // If this file existed, the -14 expected below would prove nothing.
  ASSERT_NE(access(path.c_str(), F_OK), 0) << "a module of that slot exists";
  Qz_DllLoader loader;
  EXPECT_EQ(loader.LoadLib(0, 35, nullptr), -14);
  EXPECT_EQ(loader.IsLoaded(), 0);
  EXPECT_EQ(loader.AddFunction("fltLoad"), -14);
  EXPECT_EQ(loader.GetFunction("fltLoad"), nullptr);
  EXPECT_EQ(loader.IsFunctionOk("fltLoad"), 0);
  Qz_DllLoader unknown;
  EXPECT_EQ(unknown.LoadLib(3, 3, nullptr), -14);
}

TEST(KernelModule, TheShippedModuleLoadsFromBesideTheKernel) {
  std::string path = std::string(QZ_BUILD_LIB_DIR) + "/libqzj2k.so";
  ASSERT_EQ(access(path.c_str(), F_OK), 0) << "the JPEG 2000 module was not built at " << path;
  Qz_DllLoader loader;
  ASSERT_EQ(loader.LoadLib(0, 54, nullptr), 1);
  EXPECT_EQ(loader.IsLoaded(), 1);
  EXPECT_EQ(loader.LoadLib(0, 54, nullptr), 1);  // once loaded, stays
  // What the loader finds is what the dynamic linker finds in that file.
  void* own = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(own, nullptr) << "the loader opened another file";
  for (const char* fn : {"fltInfo", "fltLoad", "fltSave"}) {
    void* expect = dlsym(own, fn);
    // The expectation comes from dlsym, so the loop holds whichever of the three names the module
    // exports.
    EXPECT_EQ(loader.AddFunction(fn), expect ? 1 : -14) << fn;
    EXPECT_EQ(loader.GetFunction(fn), expect) << fn;
    EXPECT_EQ(loader.IsFunctionOk(fn), expect ? 1 : 0) << fn;
  }
  dlclose(own);
  EXPECT_EQ(loader.AddFunction("no_such_function_here"), -14);
  EXPECT_EQ(loader.GetFunction("no_such_function_here"), nullptr);
  EXPECT_EQ(loader.AddFunction(nullptr), -13);
}

// Never called; only the two distinct addresses matter.
int EntryA() { return 1; }
int EntryB() { return 2; }

TEST(KernelModule, RegistrationRecordsEntries) {
  void* a = reinterpret_cast<void*>(&EntryA);
  void* b = reinterpret_cast<void*>(&EntryB);
  EXPECT_EQ(QzK_ModuleIsLoaded(b), 0);
  EXPECT_EQ(QzK_ModuleLoad(a), 1);
  // Registering the same entry again is a success, not an error.
  EXPECT_EQ(QzK_ModuleLoad(a), 1);
  EXPECT_EQ(QzK_ModuleIsLoaded(a), 1);
  EXPECT_EQ(QzK_ModuleIsLoaded(b), 0);
  EXPECT_EQ(QzK_ModuleLoad(nullptr), -13);
  EXPECT_EQ(QzK_ModuleIsLoaded(nullptr), 0);
}

}  // namespace
