// common.h - pieces the parts of the extension module share: where a file comes from,
// failures carried to Python, handles.
#ifndef QZJP2_PYTHON_COMMON_H
#define QZJP2_PYTHON_COMMON_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "tool.h"

namespace qzpy {

namespace py = pybind11;

// A status other than 1 from the library, with what was being done; raised in Python as the
// subclass of qzjp2.Error of its family.
struct StatusFailure {
  int status;
  std::string what;
  std::string detail;  // the library's account of the failure; empty when it kept none
};

// What a handle of this thread kept of its last failure when that failure was `status`
// (the box, the step, the external location, the codec's or the system's words).
std::string DetailOf(int status);

[[noreturn]] inline void Fail(int status, std::string what) {
  throw StatusFailure{status, std::move(what), DetailOf(status)};
}
inline void Check(int status, const std::string& what) {
  if (status != QZ_SUCCESS) Fail(status, what);
}

// A file named by a UTF-8 path (bytes), or its bytes held in memory (any buffer). A memory
// source keeps a view of the Python object for as long as it lives, so the bytes stay put
// while the GIL is released.
class Source {
 public:
  explicit Source(const py::object& source);
  bool memory() const { return memory_; }
  const char* path() const { return path_.c_str(); }
  const unsigned char* data() const { return data_; }
  unsigned long size() const { return size_; }
  const std::string& name() const { return name_; }  // for messages

 private:
  bool memory_ = false;
  std::string path_;
  std::string name_;
  py::buffer_info view_;
  const unsigned char* data_ = nullptr;
  unsigned long size_ = 0;
};

// A library handle for one call.
class Handle {
 public:
  // The tool's handles: a failure's detail stays known to DetailOf after the handle goes.
  Handle() : h_(qzjp2tool::NewHandle()) {
    if (!h_) Fail(QZ_ERR_OUT_OF_MEMORY, "creating a handle");
  }
  ~Handle() { qzjp2tool::DestroyHandle(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HJP2FILEFORMAT() const { return h_; }

 private:
  HJP2FILEFORMAT h_;
};

// A composite read by the library; frees its filled slots and its records.
class Composite {
 public:
  explicit Composite(HJP2FILEFORMAT h) : h_(h) { c_.uStructSize = sizeof c_; }
  ~Composite();
  Composite(const Composite&) = delete;
  Composite& operator=(const Composite&) = delete;
  QZ_JP2_JPXCOMPOSITE* get() { return &c_; }
  QZ_JP2_JPXCOMPOSITE& operator*() { return c_; }

 private:
  HJP2FILEFORMAT h_;
  QZ_JP2_JPXCOMPOSITE c_{};
};

// The planes of a layer a read hands back.
enum class Plane { kImage, kOpacity, kPremultiplied };

// What a four-channel image of two components holds: grey and alpha (channels 0 and 3, as
// a grey image with an opacity channel decodes), or the two components of a subset asked
// for (channels 0 and 1).
enum class ePair { kNone, kGreyAlpha, kFirstTwo };

// One layer as an array: its image (with the opacity plane as a last channel where every
// colour shares it), or one of its planes. Takes the pixels out of the layer's slots.
py::array LayerArray(QZ_JP2_JPXLAYER& layer, Plane plane, ePair pair, const char* what);

void DefineRead(py::module_& m);      // read.cpp
void DefineDescribe(py::module_& m);  // describe.cpp
void DefineWrite(py::module_& m);     // write.cpp

}  // namespace qzpy

#endif
