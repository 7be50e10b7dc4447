// main.cpp - the qzjp2 command-line tool: the command table (the one list of the commands
// and their subcommands), dispatch, help and version.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzjp2/qzjp2.h"
#include "tool.h"

#ifndef QZJP2_VERSION
#define QZJP2_VERSION "0.0.0"
#endif

namespace qzjp2tool {

namespace {

// The head of the help text; PrintOverview adds a line per command from kCommands, so a new
// command needs no edit here.
const char kOverview[] =
    "usage: qzjp2 COMMAND [ARGS...]\n"
    "\n"
    "Reads and writes JPEG 2000 files of the JP2 and JPX formats.\n"
    "\n"
    "commands:\n";

// A subcommand of a command (`box get`), by its name.
struct sSubcommand {
  const char* name;
  // Receives the arguments after the subcommand's name: for `box get FILE KIND`, argc is 2 and
  // argv[0] is FILE.
  int (*run)(int argc, char** argv);
};

struct sCommand {
  const char* name;
  const char* synopsis;  // arguments after the name
  const char* summary;
  // argc/argv start at the command's first argument; null for a command of subcommands.
  int (*run)(int argc, char** argv);
  const std::vector<sSubcommand> subcommands;
  bool codes;  // reads pixels or saves: takes the coding options (tool.h)
  // Last and with a default, so entries that leave it out count as readers; encode and version set
  // it to false.
  bool reads = true;  // reads a file: takes the reading options (tool.h)
};

// Reached by `qzjp2 version` through the table, and by `qzjp2 --version` directly with no
// arguments.
int RunVersion(int argc, char** argv) {
  cArgs args("version");
  if (int usage = args.Parse(argc, argv)) return usage;
  std::printf("qzjp2 %s\n", QZJP2_VERSION);
  return kExitOk;
}

// Entries are filled by position: name, synopsis, summary, run, subcommands, codes, reads. Their
// order is the order in the help, and the two flags decide both which shared options Main handles
// before the command runs and which ones PrintCommandHelp shows.
const sCommand kCommands[] = {
    {"info", "[--json] FILE",
     "describe a JP2 or JPX file: its frames, where its boxes lie and what each codestream "
     "offers (tiles, levels, layers, progression, the size at each reduction)",
     &RunInfo, {}, false},
    {"decode",
     "FILE OUT [--layer N | --all] [--plane image|opacity|premultiplied] [--bpp N] "
     "[--reduce R] [--region X,Y,W,H] [--components I,J...] [--quality-layers N] "
     "[--format png|pgm|ppm|pam] [--png-compression N]",
     "decode a layer (JP2: the image) into an image file, its opacity as alpha where the "
     "format holds one; --all: every layer into OUT-0.png, OUT-1.png, ... OUT by its "
     "extension: .png, .pgm (grey), .ppm (grey or colour), .pam (with alpha); '-' with "
     "--format: standard output. --reduce R halves the size R times; --region X,Y,W,H (in "
     "full-resolution coordinates) decodes that part, clipped to the image; --components "
     "decodes those codestream components only; --quality-layers the first N layers; "
     "--png-compression 0 to 9 (default 2) trades time for smaller PNG files",
     &RunDecode, {}, true},
    {"encode", "IN.png... OUT [--jpx] [--opacity-planes] [--quality Q] [--bpp N]",
     "save PNG images as a JPEG 2000 file: one as JP2, several (or --jpx) as a JPX file of one "
     "layer each, --opacity-planes each alpha as a plane of its own (quality 0: lossless; in "
     "a JP2 file palette images are always saved losslessly, their indices cannot be coded "
     "lossily; in a JPX file they are coded lossily as their colours)",
     &RunEncode, {}, true, false},
    {"frames", "append FILE IN.png... [--quality Q] [--bpp N] [--opacity-planes] | read FILE OUT N... [--reduce R] [--region X,Y,W,H] [--components I,J...] [--quality-layers N] [--format F] [--png-compression N] | extract FILE OUT N...",
     "add PNG images to a JPX file as further layers (or its image to a JP2 file without one); "
     "read: decode only frames N... (as qzjp2 info numbers them) into OUT-N.png each (or "
     "OUT's extension), with decode's options; "
     "extract: a new file OUT holding only those frames",
     nullptr,
     {{"append", &RunFramesAppend}, {"read", &RunFramesRead}, {"extract", &RunFramesExtract}},
     true},
    {"box", "get FILE KIND [INDEX] [-o OUT] | append FILE KIND DATAFILE...",
     "get one box's payload, or append one box per data file (uuid, bfil: identifier, data)",
     nullptr, {{"get", &RunBoxGet}, {"append", &RunBoxAppend}}, false},
    {"gml", "read FILE [OUTDIR] [--force] | append FILE NAME=XMLFILE...",
     "list the GML documents of a JPX file (with OUTDIR, made when missing: write each to a "
     "file named from its label, made safe; an existing file is kept unless --force), or "
     "append documents",
     nullptr, {{"read", &RunGmlRead}, {"append", &RunGmlAppend}}, false},
    {"fragment", "SRC OUT --codestream I --location L --offset O ... [--no-write-data]",
     "rewrite a JPX file with the codestreams named read from locations (a URL or a file; a "
     "relative name is beside OUT), writing each codestream's bytes at its offset in its "
     "location when that is a local file",
     &RunFragment, {}, false},
    {"merge", "OUT.jpx IN... [--link [--base URL]]",
     "one JPX file of the inputs' images, one layer each, in order: an input is a JP2 file, a "
     "JPX file (all its layers) or FILE:N (layer N of a JPX file); each input's XML is "
     "associated with its layer; --link references the codestreams where they lie rather "
     "than copying them, by names relative to OUT's folder, or by URLs under --base",
     &RunMerge, {}, false},
    {"dump", "[--json] FILE",
     "print every box of the file, superbox children included, with its main fields", &RunDump,
     {}, false},
    {"version", "", "print the library version", &RunVersion, {}, false, false},
};

// Runs the subcommand named by the command's first argument.
int RunSubcommand(const sCommand& c, int argc, char** argv) {
  // Gathered from the table for the usage error, "append, read, extract" for `frames`, so the
  // message follows the table when a subcommand is added.
  std::string names;
  for (const sSubcommand& s : c.subcommands)
    names += (names.empty() ? "" : ", ") + std::string(s.name);
  // argv[0] may be read only past this test.
  if (argc < 1) return UsageError("%s: needs a subcommand (%s)", c.name, names.c_str());
  for (const sSubcommand& s : c.subcommands)
    if (std::strcmp(s.name, argv[0]) == 0) return s.run(argc - 1, argv + 1);
  return UsageError("%s: unknown subcommand '%s'", c.name, argv[0]);
}

// The match is exact, case included. The result points into kCommands and so stays valid for the
// whole run; an unknown name gives null, which Main turns into a usage error.
const sCommand* FindCommand(const char* name) {
  for (const sCommand& c : kCommands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// The caller chooses the stream: stdout for help that was asked for, stderr when the command is
// missing.
void PrintOverview(FILE* out) {
  std::fputs(kOverview, out);
  for (const sCommand& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fputs("\nRun 'qzjp2 COMMAND --help' for a command's arguments.\n", out);
}

void PrintCommandHelp(const sCommand& c) {
  const bool codes = c.codes;
  // Each optional part brings its own separator, empty when the part is, so no stray blanks
  // appear: `version`, with an empty synopsis and both flags false, prints just "usage: qzjp2
  // version" above its summary.
  std::printf("usage: qzjp2 %s%s%s%s%s%s%s\n\n%s\n", c.name, *c.synopsis ? " " : "", c.synopsis,
              codes ? " " : "", codes ? kCodingSynopsis : "", c.reads ? " " : "",
              c.reads ? kReadingSynopsis : "", c.summary);
  // One blank line ahead of whichever option lines follow, and none when neither does.
  if (codes || c.reads) std::printf("\n");
  if (codes) std::printf("--threads N    threads to code on, 0 (the default) for every core\n");
  if (c.reads)
    std::printf("--no-external  open and fetch nothing a JPX file names elsewhere (its data "
                "references: other files, URLs); a file that needs such data fails with "
                "QZ_ERR_EXTERNAL_REFUSED. For files from untrusted sources.\n");
}

}  // namespace

// Handles the help and version words first, then looks up the command, answers its help, takes the
// shared options and runs it; the first step that fails gives the exit code.
int Main(int argc, char** argv) {
  if (argc < 2) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
      std::strcmp(name, "help") == 0) {
    // Only the word `help` takes a topic: `qzjp2 help decode` describes decode, while `qzjp2
    // --help decode` prints the overview.
    if (std::strcmp(name, "help") == 0 && argc > 2) {
      const sCommand* c = FindCommand(argv[2]);
      if (!c) return UsageError("unknown command '%s'", argv[2]);
      PrintCommandHelp(*c);
      return kExitOk;
    }
    PrintOverview(stdout);
    return kExitOk;
  }
  // Anything after --version is ignored, as no arguments are passed on.
  if (std::strcmp(name, "--version") == 0) return RunVersion(0, nullptr);
  const sCommand* c = FindCommand(name);
  if (!c) return UsageError("unknown command '%s'", name);
  // Asked before the shared options are taken, so help is given even when one of them would be
  // refused.
  if (WantsHelp(argc, argv, 2)) {
    PrintCommandHelp(*c);
    return kExitOk;
  }
  // Counts the arguments after the command's name: `qzjp2 info a.jp2` has argc 3 and rest 1. Both
  // option steps get its address, and the command sees the count they leave in it.
  int rest = argc - 2;
  if (c->codes) {
    const int taken = TakeCodingOptions(c->name, &rest, argv + 2);
    if (taken != kExitOk) return taken;
  }
  if (c->reads) {
    const int taken = TakeReadingOptions(c->name, &rest, argv + 2);
    if (taken != kExitOk) return taken;
  }
  // An entry has `run` or subcommands; were both given, `run` would win and the subcommands would
  // not be looked at.
  return c->run ? c->run(rest, argv + 2) : RunSubcommand(*c, rest, argv + 2);
}

}  // namespace qzjp2tool

int main(int argc, char** argv) { return qzjp2tool::Main(argc, argv); }
