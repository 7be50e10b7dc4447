// describe.cpp - what `qzjp2 info --json` and `qzjp2 dump --json` print, by the tool's own
// writers, for a file or for bytes.
#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "tool.h"

namespace qzpy {

namespace {

// The writer's output, gathered in memory.
class Gathered {
 public:
  Gathered() : out_(open_memstream(&text_, &size_)) {
    if (!out_) Fail(QZ_ERR_OUT_OF_MEMORY, "gathering the output");
  }
  ~Gathered() {
    if (out_) std::fclose(out_);
    std::free(text_);
  }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  FILE* out() { return out_; }
  py::str Text() {
    std::fclose(out_);
    out_ = nullptr;
    return py::str(text_ ? text_ : "", size_);
  }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* out_;
};

qzjp2tool::sInput InputOf(const Source& src) {
  qzjp2tool::sInput in;
  if (src.memory()) {
    in.data = src.data();
    in.size = src.size();
  } else {
    in.file = src.path();
  }
  return in;
}

py::str InfoJson(const py::object& source) {
  Source src(source);
  Gathered g;
  std::string what;
  int status;
  {
    py::gil_scoped_release release;
    status = qzjp2tool::WriteInfo(InputOf(src), true, g.out(), &what);
  }
  Check(status, what.c_str());
  return g.Text();
}

// The tree of a damaged file is still given: it says where the walk stopped and what is
// damaged, which is what a dump is for.
py::str DumpJson(const py::object& source) {
  Source src(source);
  Gathered g;
  std::string what;
  int status;
  {
    py::gil_scoped_release release;
    status = qzjp2tool::DumpBoxes(InputOf(src), true, g.out(), &what);
  }
  if (status != QZ_SUCCESS && status != QZ_ERR_READ_FAILED && status != QZ_ERR_INVALID_DATA)
    Fail(status, what);
  return g.Text();
}

// The GML documents of the file: label to document.
py::dict Gml(const py::object& source) {
  Source src(source);
  Handle h;
  QZ_JP2_GMLDATA gml{};
  gml.uStructSize = sizeof gml;
  int status;
  {
    py::gil_scoped_release release;
    status = src.memory() ? Qz_Jp2ReadGMLDataMemory(h, src.data(), src.size(), &gml)
                          : Qz_Jp2ReadGMLData(h, src.path(), &gml);
  }
  if (status != QZ_SUCCESS) {
    Qz_Jp2FreeGMLData(h, &gml);
    Fail(status, "reading the GML data of " + src.name());
  }
  py::dict out;
  try {
    for (uint32_t i = 0; i < gml.uEntryCount; ++i) {
      const QZ_JP2_GMLENTRY& e = gml.pEntries[i];
      py::object label = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          reinterpret_cast<const char*>(e.pLabel), Py_ssize_t(e.uLabelSize), "surrogateescape"));
      if (!label) throw py::error_already_set();
      out[label] = py::bytes(reinterpret_cast<const char*>(e.pXml), e.uXmlSize);
    }
  } catch (...) {
    Qz_Jp2FreeGMLData(h, &gml);
    throw;
  }
  Qz_Jp2FreeGMLData(h, &gml);
  return out;
}

}  // namespace

void DefineDescribe(py::module_& m) {
  m.def("info_json", &InfoJson, py::arg("source"));
  m.def("dump_json", &DumpJson, py::arg("source"));
  m.def("gml", &Gml, py::arg("source"));
}

}  // namespace qzpy
