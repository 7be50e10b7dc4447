// The command-line tool as a user meets it: exit statuses, help, the error line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "support.h"
#include "tool.h"
#include "tool_run.h"


namespace {

using Result = qzt::ToolRun;
using qzt::RunTool;

TEST(ToolCli, ExitStatusesAndOutput) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    // regex_match has to cover the whole stream, so "" demands that nothing was printed. The
    // patterns use [^]* for text of several lines because a dot stops at a newline.
    const char* out;  // regular expressions the whole stream must match; null: the version line
    const char* err;
  } cases[] = {
      {{"--help"}, 0, "usage: qzjp2 COMMAND[^]*\n  version +print the library version\n[^]*", ""},
      {{"help", "version"}, 0, "usage: qzjp2 version\n[^]*", ""},
      {{"version", "--help"}, 0, "usage: qzjp2 version\n[^]*", ""},
      {{"version"}, 0, nullptr, ""},
      {{"--version"}, 0, nullptr, ""},
      {{}, 2, "", "usage: qzjp2 COMMAND[^]*"},
      {{"frobnicate"}, 2, "", "qzjp2: unknown command 'frobnicate' \\(try 'qzjp2 --help'\\)\n"},
      {{"help", "frobnicate"}, 2, "", "qzjp2: unknown command 'frobnicate'[^\n]*\n"},
      {{"version", "extra"}, 2, "", "qzjp2: version: unexpected argument 'extra'[^\n]*\n"},
  };
  // Taken from the header's macro, so a new version number needs no change here.
  const std::string versionLine = std::string("qzjp2 ") + QZJP2_VERSION + "\n";
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("qzjp2" + shown);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.exit, c.exit);
    if (c.out)
      EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    else
      EXPECT_EQ(r.out, versionLine);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

// Every command and subcommand answers --help with its own synopsis, wherever the flag
// stands before a "--".
TEST(ToolCli, EveryCommandTakesHelp) {
  const std::vector<std::vector<std::string>> asks = {
      {"info", "--help"},   {"decode", "a", "--help"},  {"encode", "-h"},
      {"frames", "--help"}, {"frames", "read", "--help"}, {"frames", "append", "a", "-h"},
      {"frames", "extract", "--threads", "2", "--help"},  {"box", "get", "--help"},
      {"box", "append", "--help"}, {"gml", "read", "a", "--help"}, {"gml", "append", "-h"},
      {"fragment", "a", "b", "--help"}, {"dump", "--help"}};
  for (const std::vector<std::string>& a : asks) {
    SCOPED_TRACE(a[0] + " " + a.back());
    Result r = RunTool(a);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.rfind("usage: qzjp2 " + a[0] + " ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // After "--" it is a word like any other.
  Result r = RunTool({"info", "--", "--help"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "qzjp2: QZ_ERR_OPEN_FAILED (-14): reading the file information of --help\n");
}

// The arguments of every command go through one parser: the same words give the same
// answers whichever command reads them.
TEST(ToolCli, ArgumentsOfEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* err;  // the whole line
  } cases[] = {
      // options anywhere, values checked as met, the first fault in order reported
      {{"decode", "a", "b", "--layer", "x", "--bpp", "7"}, 2,
       "qzjp2: decode: --layer takes a layer number, not 'x' (try 'qzjp2 --help')\n"},
      {{"decode", "--plane"}, 2,
       "qzjp2: decode: --plane needs image, opacity or premultiplied (try 'qzjp2 --help')\n"},
      {{"decode", "a", "b", "c", "--bogus"}, 2, "qzjp2: decode: unexpected argument 'c' (try 'qzjp2 --help')\n"},
      {{"encode", "a", "b", "--quality", "-1"}, 2,
       "qzjp2: encode: --quality: '-1' is not a valid value (try 'qzjp2 --help')\n"},
      {{"frames", "append", "a", "b", "--jpx"}, 2,
       "qzjp2: frames append: unknown option '--jpx' (try 'qzjp2 --help')\n"},
      {{"box", "get", "a", "xml", "0", "-o"}, 2, "qzjp2: box get: -o needs a file name (try 'qzjp2 --help')\n"},
      {{"gml", "read", "a", "b", "c"}, 2, "qzjp2: gml read: unexpected argument 'c' (try 'qzjp2 --help')\n"},
      {{"fragment", "a", "b", "--offset", "1"}, 2,
       "qzjp2: fragment: --offset comes after its --codestream (try 'qzjp2 --help')\n"},
      {{"fragment", "a", "b", "--codestream", "0", "--location", "x"}, 2,
       "qzjp2: fragment: --codestream 0 needs its --location and --offset (try 'qzjp2 --help')\n"},
      // the coding options, taken out before the command's own
      {{"frames", "read", "a", "b", "1", "--threads", "257"}, 2,
       "qzjp2: frames: --threads takes 0 (every core) to 256, not '257' (try 'qzjp2 --help')\n"},
      // commands without options take every word as it is
      {{"frames", "extract", "a", "b", "-1"}, 2,
       "qzjp2: frames extract: '-1' is not a frame number (try 'qzjp2 --help')\n"},
      {{"gml", "append", "a", "--x"}, 2, "qzjp2: gml append: '--x' is not NAME=XMLFILE (try 'qzjp2 --help')\n"},
      // "--" ends the options: what follows is a file name
      {{"encode", "--", "--jpx", "out.jp2"}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): cannot open the PNG image --jpx\n"},
      {{"gml", "read", "--", "--force"}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): reading the GML data of --force\n"},
      {{"dump", "--", "--json"}, 1, "qzjp2: QZ_ERR_OPEN_FAILED (-14): opening --json\n"},
      // subcommands come from the command table
      {{"gml"}, 2, "qzjp2: gml: needs a subcommand (read, append) (try 'qzjp2 --help')\n"},
      {{"box", "put"}, 2, "qzjp2: box: unknown subcommand 'put' (try 'qzjp2 --help')\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("qzjp2" + shown);
    Result r = RunTool(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Every status the public header names is printed with that name.
TEST(ToolCli, EveryPublicStatusHasItsName) {
  FILE* f = std::fopen(QZ_SOURCE_DIR "/include/qzjp2/qzjp2.h", "r");
  ASSERT_NE(f, nullptr);
  std::string header;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) header.append(buf, n);
  std::fclose(f);

  // Takes the number with or without parentheses: "#define QZ_ERR_READ_FAILED (-7)" yields the
  // name and -7.
  std::regex define("#define (QZ_(?:SUCCESS|ERR_[A-Z0-9_]+)) +\\(?(-?[0-9]+)\\)?");
  int seen = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
    const std::string name = (*it)[1];
    const int code = std::stoi((*it)[2]);
    const char* got = qzjp2tool::StatusName(code);
    // EXPECT_STREQ accepts a null pointer as a mismatch, so an unnamed code fails here instead of
    // crashing. Two macros sharing a value would also fail, since one code has one name.
    EXPECT_STREQ(got, name.c_str()) << "code " << code;
    ++seen;
  }
  // Guards against a pattern that no longer fits the header: with no matches the loop would check
  // nothing and pass.
  EXPECT_GE(seen, 24);
  // The kernel's and the file library's own codes are named too.
  for (int code : {QZF_ERR_DECODE, QZF_ERR_ENCODE, QZF_ERR_NO_ROOM, QZF_ERR_FORMAT,
                   QZF_ERR_UNSUPPORTED})
    EXPECT_NE(qzjp2tool::StatusName(code), nullptr) << code;
  // An unknown code must give null, not a general text; the failure line replaces it with
  // QZ_ERR_UNKNOWN, as the next test expects.
  EXPECT_EQ(qzjp2tool::StatusName(-424242), nullptr);
}

TEST(ToolCli, FailureLineNamesTheStatus) {
  struct Case {
    int code;
    const char* line;
  } cases[] = {
      {QZ_ERR_READ_FAILED, "qzjp2: QZ_ERR_READ_FAILED (-7): reading a.jp2\n"},
      {QZF_ERR_DECODE, "qzjp2: QZF_ERR_DECODE (-2001): reading a.jp2\n"},
      {-424242, "qzjp2: QZ_ERR_UNKNOWN (-424242): reading a.jp2\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // Fail does two things: it writes the line to stderr and returns the exit status, so the
    // capture has to start before the call and both results are checked.
    int exit = qzjp2tool::Fail(c.code, "reading a.jp2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(exit, 1);
  }
}

}  // namespace
