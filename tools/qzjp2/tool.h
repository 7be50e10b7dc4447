// tool.h - shared pieces of the qzjp2 command-line tool.
#ifndef QZJP2_TOOL_TOOL_H
#define QZJP2_TOOL_TOOL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"

namespace qzjp2tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The name of a status code ("QZ_ERR_READ_FAILED"), or null for a code we do not know.
const char* StatusName(int code);

// Reports a failed operation as "qzjp2: NAME (CODE): what" on stderr, then, on a line of
// its own, the detail the library kept of the failure (the box, the step, the location and
// the system's or codec's words) when a handle of this run failed with that status;
// returns kExitFailed.
int Fail(int code, const char* what);

// Handles of the tool: made with --no-external's refusal when it was given, and known to
// Fail for their failure detail. Every command makes its handles with these.
HJP2FILEFORMAT NewHandle();
void DestroyHandle(HJP2FILEFORMAT h);
void SetNoExternal(bool refuse);
// One line of a failure's detail: "in box ftbl at 1234: opening external file /x: why".
std::string FailureDetail(const QZ_JP2_FAILURE& f);
// The failure with status `code` that a handle of this thread made by NewHandle met: a live
// one's, newest first, else the last one kept from a handle destroyed since.
bool LastFailure(int code, QZ_JP2_FAILURE* out);

// Reports a usage error as one line on stderr; returns kExitUsage.
int UsageError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Commands; argc/argv start at the command's first argument.
int RunInfo(int argc, char** argv);           // cmd_info.cpp
int RunDecode(int argc, char** argv);         // cmd_decode.cpp
int RunEncode(int argc, char** argv);         // cmd_encode.cpp
int RunFramesAppend(int argc, char** argv);   // cmd_frames.cpp
int RunFramesRead(int argc, char** argv);     // cmd_frames.cpp
int RunFramesExtract(int argc, char** argv);  // cmd_frames.cpp
int RunBoxGet(int argc, char** argv);         // cmd_box.cpp
int RunBoxAppend(int argc, char** argv);      // cmd_box_append.cpp
int RunGmlRead(int argc, char** argv);        // cmd_gml.cpp
int RunGmlAppend(int argc, char** argv);      // cmd_gml.cpp
int RunFragment(int argc, char** argv);       // cmd_fragment.cpp
int RunDump(int argc, char** argv);           // cmd_dump.cpp
int RunMerge(int argc, char** argv);          // cmd_merge.cpp

// What info and dump read: a file named, or the bytes of one (`file` null).
struct sInput {
  const char* file = nullptr;
  const unsigned char* data = nullptr;
  unsigned long size = 0;
};

// Prints what info prints of the file (`json`: the one object of --json) to `out`:
// QZ_SUCCESS, or the failing status with `what` saying what failed.
int WriteInfo(const sInput& in, bool json, FILE* out, std::string* what);

// Prints the box tree of the file to `out`: QZ_SUCCESS when every box was walked and read;
// otherwise QZ_ERR_OPEN_FAILED, QZ_ERR_READ_FAILED (the walk stopped), QZ_ERR_INVALID_DATA
// (a box's fields are damaged) or QZ_ERR_WRITE_FAILED, with `what` saying where and why.
// The tree is printed whole in every case.
int DumpBoxes(const sInput& in, bool json, FILE* out, std::string* what);
int DumpBoxes(const char* file, bool json, std::string* what);  // a file, on stdout

// A whole non-negative number of at most `max`, the whole string; false otherwise.
bool ParseCount(const char* text, unsigned long max, unsigned long* value);
// A whole number of lo..hi, the whole string (strtol's sign and leading space allowed).
bool ParseInt(const char* text, long lo, long hi, int* value);

// True when argv[first..argc) asks for help before any "--".
bool WantsHelp(int argc, char** argv, int first);

// One command's arguments (args.cpp). Options are matched by their whole name wherever they
// stand before a "--"; a value is the next argument, whatever it looks like, and is checked
// as it is met, so the first fault in the order given is the one reported. Other words are
// the positionals. A command that declares no options takes every word as a positional.
// Usage errors read "COMMAND: what (try 'qzjp2 --help')" and give kExitUsage.
class cArgs {
 public:
  explicit cArgs(const char* command) : command_(command) {}
  cArgs(const cArgs&) = delete;
  cArgs& operator=(const cArgs&) = delete;

  cArgs& Flag(const char* name, bool* set);
  // An option with a value; without one the error is "NAME needs `needs`". `take` checks
  // and keeps the value: kExitOk or a usage error (Error below).
  cArgs& Value(const char* name, const char* needs, std::function<int(const char* value)> take);
  cArgs& Text(const char* name, const char* needs, const char** value);
  // A number of 0..max; any other value is refused as "NAME takes `takes`, not 'VALUE'".
  cArgs& Count(const char* name, const char* needs, unsigned long max, const char* takes,
               unsigned long* value);
  // least..most positionals into `into`; fewer is refused with the message `missing`,
  // one more than `most` as an unexpected argument. Without this, none is taken.
  cArgs& Positionals(size_t least, size_t most, const char* missing,
                     std::vector<const char*>* into);

  // Parses argv[0..argc): kExitOk or the usage exit, the error reported.
  int Parse(int argc, char** argv);
  // Takes out of argv only the options declared, leaving every other word (a "--"
  // included) in order; for options that several commands take before their own parse.
  int TakeOut(int* argc, char** argv);

  // Reports "COMMAND: " and the formatted message as a usage error; returns kExitUsage.
  int Error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  struct sOption {
    const char* name;
    const char* needs;  // null for a flag
    std::function<int(const char*)> take;
  };
  const sOption* Find(const char* name) const;
  int Scan(int* argc, char** argv, bool all);

  const char* command_;
  std::vector<sOption> options_;
  size_t least_ = 0, most_ = 0;
  const char* missing_ = "";
  std::vector<const char*>* positionals_ = nullptr;
};

// `COMMAND [--json] FILE`, the words of info and dump: kExitOk or the usage exit.
int ParseJsonFile(const char* command, int argc, char** argv, bool* json, const char** file);

// A save of PNG images, as encode and frames append make it (cmd_encode.cpp): the
// command's options, the images loaded as layers, a handle, the coding save options and
// the progress on a terminal.
struct sSaveCommand {
  const char* name;
  bool jpxOption;       // takes --jpx
  bool targetFirst;     // FILE IN.png... rather than IN.png... OUT
  const char* missing;  // the usage error for fewer than two words
  const char* failed;   // the error line's words when the save fails
};
struct sSaveJob {
  const char* target = nullptr;
  std::vector<const char*> inputs;
  bool jpx = false;
  bool planes = false;  // each image's alpha an opacity plane of its own
  int quality = 0;
  int bpp = 0;
  std::vector<QZ_JP2_JPXLAYER>* layers = nullptr;
  HJP2FILEFORMAT handle = nullptr;
  SAVEFILEOPTION* options = nullptr;
  QZ_SAVECALLBACK progress = nullptr;
  void* progressData = nullptr;
};
// Parses, loads and runs `save` on the job: an exit status, every failure reported.
int RunSave(const sSaveCommand& command, int argc, char** argv, int (*save)(sSaveJob& job));

// The whole of a file of at most 2^32 - 1 bytes (readfile.cpp); false when it cannot be read.
bool ReadWholeFile(const char* path, std::vector<unsigned char>* out);

// Options every command that codes takes, wherever they stand before a "--":
// --threads N (0: every core). The dispatcher takes them out of the arguments of a command
// marked as coding before the command runs; the command codes with the records below.
constexpr const char* kCodingSynopsis = "[--threads N]";
int TakeCodingOptions(const char* command, int* argc, char** argv);  // kExitOk or a usage error
// --no-external, which every command that reads a file takes: data the file names
// elsewhere (other files, URLs) is neither opened nor fetched.
constexpr const char* kReadingSynopsis = "[--no-external]";
int TakeReadingOptions(const char* command, int* argc, char** argv);  // kExitOk or a usage error
LOADFILEOPTION CodingLoadOptions();
SAVEFILEOPTION CodingSaveOptions();

}  // namespace qzjp2tool

#endif
