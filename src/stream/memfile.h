// memfile.h - a memory block seen as the one file of this thread's redirected I/O.
//
// The memory forms of the operations run the file form on kRedirectedFileName while the
// kernel's file I/O of the calling thread goes to five callbacks over a memory-file
// record. Input runs read the caller's block in place; output and append runs grow a
// caller block that is handed back, whatever the status, for the caller to release
// with QzK_CallerFree.
#ifndef QZJP2_STREAM_MEMFILE_H
#define QZJP2_STREAM_MEMFILE_H

#include <cstdint>
#include <type_traits>

#include "platform/redirect.h"
#include "qzjp2/qzkernel.h"

namespace qz {

// The file: `current` always points into the block (data + position, held at the end of
// the data while the position lies past it), so no pointer outside the block is formed.
struct cMemoryFile {
  uint64_t size = 0;      // bytes of data
  uint64_t position = 0;
  unsigned char* data = nullptr;
  unsigned char* current = nullptr;
};

// The five callbacks; the descriptor is ignored, user is the cMemoryFile.
int MemFileOpen(const char* name, int flags, int mode, void* user);        // 5
uint32_t MemFileRead(int fd, void* buffer, uint32_t count, void* user);
// Grows the block (a caller block) to exactly the end of the write; a gap left by a
// seek past the end reads as zeros.
uint32_t MemFileWrite(int fd, const void* buffer, uint32_t count, void* user);
// Origin 2 never passes the end; a seek before the start, or past the largest block the
// kernel allocates (1 TiB), answers -1 and leaves the position alone.
int64_t MemFileSeek(int fd, int64_t offset, int origin, void* user);
int MemFileClose(int fd, void* user);
// Writes into a caller's input block are refused (0 bytes): it is read in place.
uint32_t MemFileWriteRefused(int fd, const void* buffer, uint32_t count, void* user);

// Whether bytes can be written at a position sought back to in an output file: through
// this thread's redirection when one is installed (its seek answering), else on a regular
// file only (not a pipe, nor a device whose position stays put).
bool OutputSeeks(int descriptor);

// Whether CutOutput can cut the output: this thread's memory file, or a regular file when
// no redirection is installed.
bool OutputCuts(int descriptor);

// Cuts an output file back to `length` bytes (no longer): this thread's memory file when
// that is the redirection installed, else the descriptor when none is. False when the
// output is another redirection's or cannot be cut.
bool CutOutput(int descriptor, uint64_t length);

// A callable returning a status, passed without std::function.
class cStatusFn {
 public:
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, cStatusFn>::value>>
  cStatusFn(F&& f) : object_(const_cast<void*>(static_cast<const void*>(&f))),
                     call_([](void* o) -> int { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
  int operator()() const { return call_(object_); }

 private:
  void* object_;
  int (*call_)(void*);
};

// Runs op with this thread's I/O on `file`, then puts back the redirection that was
// installed before (so runs nest).
int RunWithMemoryFile(cMemoryFile& file, bool writable, cStatusFn op);

// Input: the caller's block, read in place. QZ_ERR_BAD_PARAMETER for a null block of nonzero size
// or a size past 1 TiB.
int RunOnMemoryInput(const unsigned char* buf, unsigned long size, cStatusFn op);
// Output: an empty file; *out and *outSize receive what was written (null and 0 when
// nothing), whatever op answered.
int RunOnMemoryOutput(unsigned char** out, unsigned long* outSize, cStatusFn op);
// Append: a caller block holding a copy of the input; QZ_ERR_OUT_OF_MEMORY (op not run) when the
// copy cannot be made, else handed back as for output.
int RunOnMemoryAppend(const unsigned char* in, unsigned long size, unsigned char** out,
                      unsigned long* outSize, cStatusFn op);

}  // namespace qz

#endif
