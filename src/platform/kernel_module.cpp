// kernel_module.cpp - codec modules: Qz_DllLoader over dlopen, and module registration.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel_internal.h"

struct Qz_DllLoader::Function {
  char* name;
  void* address;
};

namespace qz {
namespace kernel {
namespace {

struct ModuleEntry {
  int group, number;
  const char* file;
};

// One module per codec slot; the JPEG 2000 codec is the one we ship.
constexpr ModuleEntry kModules[] = {
    {0, 35, "libqzcodec_0_35.so"}, {0, 83, "libqzcodec_0_83.so"}, {0, 34, "libqzcodec_0_34.so"},
    {0, 54, "libqzj2k.so"},        {0, 57, "libqzcodec_0_57.so"}, {0, 72, "libqzcodec_0_72.so"},
    {0, 67, "libqzcodec_0_67.so"}, {0, 68, "libqzcodec_0_68.so"}, {7, -1, "libqzcodec_7_m1.so"},
    {0, 81, "libqzcodec_0_81.so"}, {0, 84, "libqzcodec_0_84.so"},
};

// The directory this library was loaded from, with a trailing slash; empty if unknown.
std::string KernelDir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&QzK_ModuleLoad), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::mutex g_registeredLock;
constexpr int kMaxRegistered = 64;
void* g_registered[kMaxRegistered];
int g_registeredCount = 0;

}  // namespace
}  // namespace kernel
}  // namespace qz

using namespace qz::kernel;

// The loader's own table lives as long as its codec slot (the life of the process), so it
// is kept apart from the tracked heap that the leak checks look at.
Qz_DllLoader::Qz_DllLoader() : m_handle(nullptr), m_functions(nullptr), m_count(0) {}

Qz_DllLoader::~Qz_DllLoader() {
  for (unsigned i = 0; i < m_count; ++i) std::free(m_functions[i].name);
  std::free(m_functions);
  if (m_handle) dlclose(m_handle);
}

const char* Qz_DllLoader::ModuleName(int group, int number) {
  for (const ModuleEntry& m : kModules)
    if (m.group == group && m.number == number) return m.file;
  return nullptr;
}

int Qz_DllLoader::LoadLib(int group, int number, void*) {
  if (m_handle) return QZ_SUCCESS;
  const char* file = ModuleName(group, number);
  if (!file) return QZ_ERR_OPEN_FAILED;
  std::string dir = KernelDir();
  if (!dir.empty() && dir.size() + std::strlen(file) < PATH_MAX)
    m_handle = dlopen((dir + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) m_handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  return m_handle ? QZ_SUCCESS : QZ_ERR_OPEN_FAILED;
}

int Qz_DllLoader::AddFunction(const char* name) {
  if (!name) return QZ_ERR_BAD_PARAMETER;
  if (!m_handle) return QZ_ERR_OPEN_FAILED;
  if (IsFunctionOk(name)) return QZ_SUCCESS;
  void* address = dlsym(m_handle, name);
  if (!address) return QZ_ERR_OPEN_FAILED;
  auto* grown = static_cast<Function*>(std::realloc(m_functions, (m_count + 1) * sizeof(Function)));
  if (!grown) return QZ_ERR_OUT_OF_MEMORY;
  m_functions = grown;
  char* copy = strdup(name);
  if (!copy) return QZ_ERR_OUT_OF_MEMORY;
  m_functions[m_count++] = Function{copy, address};
  return QZ_SUCCESS;
}

int Qz_DllLoader::IsLoaded() const { return m_handle ? 1 : 0; }

void* Qz_DllLoader::GetFunction(const char* name) const {
  if (!name) return nullptr;
  for (unsigned i = 0; i < m_count; ++i)
    if (std::strcmp(m_functions[i].name, name) == 0) return m_functions[i].address;
  return nullptr;
}

int Qz_DllLoader::IsFunctionOk(const char* name) const { return GetFunction(name) ? 1 : 0; }

extern "C" {

int QzK_ModuleLoad(void* entry) {
  if (!entry) return QZ_ERR_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(g_registeredLock);
  for (int i = 0; i < g_registeredCount; ++i)
    if (g_registered[i] == entry) return QZ_SUCCESS;
  if (g_registeredCount == kMaxRegistered) return QZ_ERR_OUT_OF_MEMORY;
  g_registered[g_registeredCount++] = entry;
  return QZ_SUCCESS;
}

int QzK_ModuleIsLoaded(void* entry) {
  if (!entry) return 0;
  std::lock_guard<std::mutex> lock(g_registeredLock);
  for (int i = 0; i < g_registeredCount; ++i)
    if (g_registered[i] == entry) return QZ_SUCCESS;
  return 0;
}

}  // extern "C"
