// Runs the command-line tool as a user does, capturing its exit status and output.
#ifndef QZJP2_TESTS_TOOL_RUN_H
#define QZJP2_TESTS_TOOL_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support.h"

extern char** environ;

namespace qzt {

struct ToolRun {
  int exit = -1;  // -1 when the tool did not start or did not exit normally
  std::string out, err;
};

inline ToolRun RunTool(std::vector<std::string> args) {
  TempFile out(".out"), err(".err");
  args.insert(args.begin(), QZ_TOOL_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ToolRun r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.exit = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&actions);
  Bytes o = out.Read(), e = err.Read();
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

}  // namespace qzt

#endif
