// The filter entries (fltInfo, fltLoad, fltComment, fltEnumDimensions) on arbitrary files
// read from memory through the kernel's redirected I/O. The input's last byte picks the
// page (low two bits) and the comment asked for (next two bits); the rest is the file.
// Each call answers a status, a load hands rows its bitmap can hold, and nothing stays
// live.
#include <vector>

#include "api_support.h"
#include "platform/redirect.h"
#include "stream/memfile.h"

namespace {

// A status is 1 or an error, never 0 or another positive value.
void CheckStatus(int st, const char* what) {
  if (st == 0 || st > 1) qzf::Fail(what, st);
}

// Each delivery of rows lies within the image it belongs to (the callback's bitmap when it
// has rows, else the height the file information gives), and its bytes can be read: a row
// shorter than its bitmap says is a finding.
struct Rows {
  uint64_t count = 0;
  unsigned sum = 0;
  static int Take(FILEINFO* fi, BITMAPHANDLE* bm, unsigned char* p, unsigned, int row, int n, void* user) {
    auto* self = static_cast<Rows*>(user);
    if (row < 0 || n < 0) qzf::Fail("rows delivered at a negative place", row, n);
    if (n > 0 && !p) qzf::Fail("rows delivered without their bytes", row, n);
    const int32_t height = bm && bm->Height > 0 ? bm->Height : fi && fi->Height > 0 ? fi->Height : -1;
    if (height >= 0 && int64_t(row) + n > height) qzf::Fail("rows delivered past the image's height", row, height);
    self->count += uint64_t(n);
    if (n > 0 && bm && bm->BytesPerLine > 0) self->sum += p[0] + p[uint64_t(bm->BytesPerLine) * uint64_t(n) - 1];
    return 1;
  }
};

int CountDimension(int32_t, int32_t, void* user) {
  ++*static_cast<unsigned*>(user);
  return 1;
}

void Run(int page, int comment, uint32_t reduce) {
  const char* file = qz::kRedirectedFileName;
  LOADFILEOPTION options{};
  options.uStructSize = sizeof options;
  options.PageNumber = page;
  options.Reduce = reduce;
  // No input may reach the network or a file other than its own.
  options.Flags |= QZK_LOADOPT_NO_EXTERNAL;

  FILEINFO fi{};
  fi.uStructSize = sizeof fi;
  QZ_FILTER_INFO info{file, &fi, &options};
  const int infoStatus = fltInfo(&info);
  CheckStatus(infoStatus, "fltInfo answered a status that is neither 1 nor an error");
  if (infoStatus == 1) {
    if (fi.Width < 0 || fi.Height < 0 || fi.SizeMem < 0) qzf::Fail("fltInfo described a negative size", fi.Width, fi.Height);
    if (options.PageNumber > fi.TotalPages) qzf::Fail("fltInfo left a page past the last", options.PageNumber, fi.TotalPages);
  }

  BITMAPHANDLE target{};
  target.uStructSize = sizeof target;
  Rows rows;
  QZ_FILTER_LOAD load{file, &target, &Rows::Take, &rows, infoStatus == 1 ? &fi : nullptr, &options};
  const int loadStatus = fltLoad(&load);
  CheckStatus(loadStatus, "fltLoad answered a status that is neither 1 nor an error");
  if (target.Flags & QZK_BMF_ALLOCATED) {
    if (loadStatus == 1) qzf::CheckBitmap(target, "fltLoad target");
    QzK_BitmapFree(&target);
  }

  QZ_FILTER_COMMENT size{file, comment, nullptr, 0, &options};
  const int length = fltComment(&size);
  if (length > 0 && length <= (1 << 20)) {
    std::vector<unsigned char> buffer(static_cast<size_t>(length));
    QZ_FILTER_COMMENT text{file, comment, buffer.data(), uint32_t(length), &options};
    const int copied = fltComment(&text);
    if (copied > length) qzf::Fail("fltComment copied more than the length it gave", copied, length);
  }

  unsigned dimensions = 0;
  QZ_FILTER_DIMENSIONS dims{file, &CountDimension, &dimensions, 0};
  CheckStatus(fltEnumDimensions(&dims), "fltEnumDimensions answered a status that is neither 1 nor an error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qzf::LiveCountGuard guard("the filter entries");
  const uint8_t choice = data[size - 1];
  // A large image is loaded reduced to the pixel budget.
  const uint32_t reduce = qzf::BudgetReduction(data, size - 1);
  qz::RunOnMemoryInput(data, size - 1, [&] {
    Run(choice & 3, (choice >> 2) & 3, reduce);
    return 1;
  });
  return 0;
}
