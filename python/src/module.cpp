// module.cpp - the extension module qzjp2._qzjp2: sources, failures and the module's table.
#include "common.h"

namespace qzpy {

Source::Source(const py::object& source) {
  // Bytes objects name a path, so file contents have to arrive as some other buffer, such as a
  // memoryview or a bytearray.
  if (py::isinstance<py::bytes>(source) && !py::isinstance<py::memoryview>(source)) {
    // A path, already encoded by the package (os.fsencode).
    path_ = source.cast<std::string>();
    // The path is handed on through c_str(), where a NUL would end it early and name a different
    // file.
    if (path_.find('\0') != std::string::npos) throw py::value_error("a path holds no NUL byte");
    name_ = path_;
    return;
  }
  if (!PyObject_CheckBuffer(source.ptr())) throw py::type_error("a path or a bytes-like object is needed");
  view_ = py::reinterpret_borrow<py::buffer>(source).request();
  // Only a pointer and a length are kept from the view, so a stepped slice such as view[::2],
  // whose stride is 2, is refused.
  if (view_.ndim != 1 || view_.itemsize != 1 || view_.strides[0] != 1)
    throw py::value_error("the bytes must be one contiguous run of bytes");
  memory_ = true;
  data_ = static_cast<const unsigned char*>(view_.ptr);
  size_ = static_cast<unsigned long>(view_.size);
  name_ = "the bytes given";
}

Composite::~Composite() {
  // The bitmaps go first because they sit in the records that the call below frees. A slot whose
  // pixels an array took over was zeroed, so its flag is clear and it is skipped here.
  for (uint32_t i = 0; i < c_.uLayerCount; ++i)
    for (BITMAPHANDLE* b : {&c_.pLayers[i].Image, &c_.pLayers[i].Opacity,
                            &c_.pLayers[i].PremultipliedOpacity})
      if (b->Flags & QZK_BMF_ALLOCATED) QzK_BitmapFree(b);
  if (c_.pLayers) Qz_Jp2FreeComposite(h_, &c_);
}

std::string DetailOf(int status) {
  QZ_JP2_FAILURE f{};
  return qzjp2tool::LastFailure(status, &f) ? qzjp2tool::FailureDetail(f) : std::string();
}

}  // namespace qzpy

PYBIND11_MODULE(_qzjp2, m) {
  using namespace qzpy;
  m.doc() = "The qzjp2 library's calls; the package qzjp2 is their public face.";
  py::register_exception_translator([](std::exception_ptr p) {
    // Only StatusFailure is handled; any other exception leaves this function and pybind11 offers
    // it to the next translator.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const StatusFailure& f) {
      py::object make = py::module_::import("qzjp2.errors").attr("_from_status");
      py::object error = make(f.status, f.what,
                              f.detail.empty() ? py::object(py::none()) : py::str(f.detail));
      // The Python side picks the class, so the type to raise is taken from the object it built.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
  // The kernel's live counts, for tests that check nothing is left behind.
  m.def("_kernel_stats", [] {
    QZK_STATS s{};
    QzK_GetStats(&s);
    py::dict d;
    d["live_blocks"] = s.liveBlocks;
    d["live_bytes"] = s.liveBytes;
    d["live_caller_blocks"] = s.liveCallerBlocks;
    d["live_bitmaps"] = s.liveBitmaps;
    d["live_lists"] = s.liveLists;
    return d;
  });
  DefineRead(m);
  DefineDescribe(m);
  DefineWrite(m);
}
