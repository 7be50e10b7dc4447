// tool.h - shared pieces of the qzjp2 command-line tool.
#ifndef QZJP2_TOOL_TOOL_H
#define QZJP2_TOOL_TOOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"

namespace qzjp2tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The name of a status code ("QZ_ERR_READ_FAILED"), or null for a code we do not know.
const char* StatusName(int code);

// Reports a failed operation as "qzjp2: NAME (CODE): what" on stderr; returns kExitFailed.
int Fail(int code, const char* what);

// Reports a usage error as one line on stderr; returns kExitUsage.
int UsageError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// True when argv[first..argc) asks for help.
bool WantsHelp(int argc, char** argv, int first);

// Commands; argc/argv start at the command's first argument.
int RunInfo(int argc, char** argv);           // cmd_info.cpp
int RunDecode(int argc, char** argv);         // cmd_decode.cpp
int RunEncode(int argc, char** argv);         // cmd_encode.cpp
int RunFramesAppend(int argc, char** argv);   // cmd_frames.cpp
int RunFramesRead(int argc, char** argv);     // cmd_frames.cpp
int RunFramesExtract(int argc, char** argv);  // cmd_frames.cpp
int RunBoxGet(int argc, char** argv);         // cmd_box.cpp
int RunBoxAppend(int argc, char** argv);      // cmd_box_append.cpp
int RunGml(int argc, char** argv);            // cmd_gml.cpp
int RunFragment(int argc, char** argv);       // cmd_fragment.cpp
int RunDump(int argc, char** argv);           // cmd_dump.cpp

// Prints the box tree of `file` on stdout: 1 when every box was walked and read; otherwise
// QZ_ERR_OPEN_FAILED, QZ_ERR_READ_FAILED (the walk stopped), QZ_ERR_INVALID_DATA (a box's
// fields are damaged) or QZ_ERR_WRITE_FAILED, with `what` saying where and why.
int DumpBoxes(const char* file, bool json, std::string* what);

// A whole non-negative number of at most `max`, the whole string; false otherwise.
bool ParseCount(const char* text, unsigned long max, unsigned long* value);

// The options encode and frames append share (cmd_encode.cpp).
struct sCodingArgs {
  std::vector<const char*> positional;
  bool jpx = false;
  bool planes = false;
  int quality = 0;
  int bpp = 0;
};

// Parses argv into args; `jpxOption` allows --jpx. 0 when parsed, else the usage exit.
int ParseCodingArgs(const char* command, int argc, char** argv, bool jpxOption, sCodingArgs* args);

// The progress of a save on a terminal (progress.cpp), in rows of the tallest input;
// ShowSaveProgress is its row callback.
struct sSaveProgress {
  bool show = false;
  uint32_t height = 0;
  int shown = -1;
  explicit sSaveProgress(uint32_t rows);
  // Ends a line left unfinished.
  void Finish() const;
};
int ShowSaveProgress(BITMAPHANDLE*, unsigned char*, unsigned int row, unsigned int lines,
                     void* user);

// Options every command that codes takes, wherever they stand before a "--":
// --threads N (0: every core). The dispatcher takes them out of the arguments of a command
// marked as coding before the command runs; the command codes with the records below.
constexpr const char* kCodingSynopsis = "[--threads N]";
int TakeCodingOptions(const char* command, int* argc, char** argv);  // kExitOk or a usage error
LOADFILEOPTION CodingLoadOptions();
SAVEFILEOPTION CodingSaveOptions();

}  // namespace qzjp2tool

#endif
