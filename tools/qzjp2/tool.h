// tool.h - shared pieces of the qzjp2 command-line tool.
#ifndef QZJP2_TOOL_TOOL_H
#define QZJP2_TOOL_TOOL_H

#include <string>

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
int RunEncode(int argc, char** argv);     // cmd_encode.cpp
int RunFramesAppend(int argc, char** argv);  // cmd_encode.cpp
int RunBoxAppend(int argc, char** argv);  // cmd_append.cpp
int RunInfo(int argc, char** argv);       // info.cpp
int RunDecode(int argc, char** argv);     // decode.cpp
int RunFramesRead(int argc, char** argv); // decode.cpp
int RunFramesExtract(int argc, char** argv);  // decode.cpp
int RunBoxGet(int argc, char** argv);     // box.cpp
int RunDump(int argc, char** argv);       // dump.cpp
int RunGml(int argc, char** argv);        // cmd_gml.cpp
int RunFragment(int argc, char** argv);   // cmd_fragment.cpp

// Prints the box tree of `file` on stdout: 1 when every box was walked and read; otherwise
// QZ_ERR_OPEN_FAILED, QZ_ERR_READ_FAILED (the walk stopped), QZ_ERR_INVALID_DATA (a box's
// fields are damaged) or QZ_ERR_WRITE_FAILED, with `what` saying where and why.
int DumpBoxes(const char* file, bool json, std::string* what);

// A whole non-negative number of at most `max`, the whole string; false otherwise.
bool ParseCount(const char* text, unsigned long max, unsigned long* value);

// Options every command that codes takes, wherever they stand before a "--":
// --threads N (0: every core). The dispatcher takes them out of the arguments of a command
// marked as coding before the command runs; the command codes with the records below.
constexpr const char* kCodingSynopsis = "[--threads N]";
int TakeCodingOptions(const char* command, int* argc, char** argv);  // kExitOk or a usage error
LOADFILEOPTION CodingLoadOptions();
SAVEFILEOPTION CodingSaveOptions();

}  // namespace qzjp2tool

#endif
