// Stand-in for the library's ipcInfoDisplay, linked with linkstat's own main
// for its tests: prints what it was handed, one line each, and returns the
// result that LINKSTAT_PROBE_RESULT names (0 without it).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ipc_core.h"

extern "C" int32_t ipcInfoDisplay(int argc, char **argv, char **envp) {
  std::printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
  std::printf("argv[argc]=%s\n", argv[argc] == nullptr ? "null" : "set");
  for (char **e = envp; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).rfind("LINKSTAT_PROBE=", 0) == 0) std::printf("env %s\n", *e);
  const char *result = std::getenv("LINKSTAT_PROBE_RESULT");
  return result ? static_cast<int32_t>(std::atoi(result)) : 0;
}
