// Figures of the Python package: bench/python_bench.py, run once with this run's threads and
// repetitions, measures them (the package against glymur, a Dask read against one whole
// read); its lines are read back here so that --check holds them to their targets. The large
// image of the Dask figure is the window area's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "bench.h"

#ifndef QZB_PYTHON
#define QZB_PYTHON "/usr/bin/python3"
#endif

namespace qzb {
namespace {

struct Script {
  bool ran = false;
  int status = 0;  // the script's exit status; -1: it could not be run
  std::map<std::string, double> values;
};

// The figures and checks, printed where their figure stands; every other line is context.
const char* const kOwnLines[] = {
    "python_read_vs_glymur",           "python_read_pixels_match_glymur",
    "python_read_peak_memory_vs_glymur", "python_reduce3_vs_glymur",
    "python_reduce3_pixels_match_glymur", "dask_read_vs_whole_read",
    "dask_read_pixels_match_whole_read",
};

bool Own(const std::string& name) {
  for (const char* n : kOwnLines)
    if (name == n) return true;
  return false;
}

// Runs the script (no shell between: the paths are passed as they are) and keeps its lines.
Script& Ran(Run& r) {
  static Script s;
  if (s.ran) return s;
  s.ran = true;
  const std::string big = WindowImage(r);
  const std::string threads = std::to_string(r.o.threads), reps = std::to_string(r.o.reps);
  std::vector<std::string> args = {QZB_PYTHON, QZB_PYTHON_SCRIPT, "--package", QZB_PYTHON_PACKAGE,
                                   "--threads", threads, "--reps", reps, "--scratch", r.dir};
  if (!big.empty()) {
    args.push_back("--big");
    args.push_back(big);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    s.status = -1;
    return s;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    s.status = -1;
    return s;
  }
  FILE* out = fdopen(fds[0], "r");
  char text[512];
  while (out && std::fgets(text, sizeof text, out)) {
    const char* colon = std::strchr(text, ':');
    if (!colon) continue;
    const std::string name(text, size_t(colon - text));
    char* end = nullptr;
    const double v = std::strtod(colon + 1, &end);
    if (end == colon + 1) continue;
    s.values[name] = v;
    if (!Own(name)) std::printf("%s", text);
  }
  std::fflush(stdout);
  if (out) std::fclose(out);
  int status = 0;
  s.status = waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

Measured Figure(Run& r, const char* name) {
  Script& s = Ran(r);
  auto it = s.values.find(name);
  if (it == s.values.end()) return Failed("bench/python_bench.py", s.status);
  Line(name, "%.3f", it->second);
  return Value(it->second);
}

int Check(Run& r, const char* name) {
  Script& s = Ran(r);
  auto it = s.values.find(name);
  return it == s.values.end() ? 0 : int(it->second);
}

Measured Read(Run& r) { return Figure(r, "python_read_vs_glymur"); }
Measured ReadMemory(Run& r) { return Figure(r, "python_read_peak_memory_vs_glymur"); }
Measured Reduce3(Run& r) { return Figure(r, "python_reduce3_vs_glymur"); }
Measured Dask(Run& r) { return Figure(r, "dask_read_vs_whole_read"); }
int CheckRead(Run& r) { return Check(r, "python_read_pixels_match_glymur"); }
int CheckReduce3(Run& r) { return Check(r, "python_reduce3_pixels_match_glymur"); }
int CheckDask(Run& r) { return Check(r, "dask_read_pixels_match_whole_read"); }

}  // namespace

QZ_BENCH_FIGURE({"python_read_vs_glymur", "python", 700, 0.9, Read, "python_read_pixels_match_glymur",
                 CheckRead});
QZ_BENCH_FIGURE({"python_read_peak_memory_vs_glymur", "python", 710, 0.7, ReadMemory, nullptr, nullptr});
QZ_BENCH_FIGURE({"python_reduce3_vs_glymur", "python", 720, 0.9, Reduce3, "python_reduce3_pixels_match_glymur",
                 CheckReduce3});
QZ_BENCH_FIGURE({"dask_read_vs_whole_read", "python", 730, 1.2, Dask, "dask_read_pixels_match_whole_read",
                 CheckDask});

}  // namespace qzb
