// The single-instance check: another process of this program, run by this
// program's user, found in the system's process listing.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tolvad.h"

namespace {

// The kernel keeps this much of a program's file name as the process name,
// which is what ps shows where it shows no command line.
constexpr size_t kProcessNameChars = 15;

// Splits off the first count blank-separated words of line; *rest is what
// follows them, its leading blanks and final newline gone.
std::vector<std::string> leadingWords(const char *line, size_t count, std::string *rest) {
  std::vector<std::string> words;
  const char *p = line;
  while (words.size() < count) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\n') break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    words.emplace_back(start, static_cast<size_t>(p - start));
  }
  while (*p == ' ' || *p == '\t') ++p;
  *rest = p;
  while (!rest->empty() && (rest->back() == '\n' || rest->back() == '\r')) rest->pop_back();
  return words;
}

// Where the header puts the columns the check reads; -1 for one it lacks.
struct Columns {
  int pid = -1, user = -1, command = -1;
  bool commandIsName = false;  // the column holds the process name, not the command line
};

Columns columnsOf(const char *header) {
  std::string rest;
  std::vector<std::string> names = leadingWords(header, 64, &rest);
  Columns c;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &n = names[i];
    int at = static_cast<int>(i);
    if (n == "PID") c.pid = at;
    if (n == "USER" || n == "UID") c.user = at;
    if (n == "COMMAND" || n == "ARGS" || n == "CMD") {
      c.command = at;
      c.commandIsName = n == "CMD";
      break;  // the command runs to the end of the line
    }
  }
  return c;
}

// The process name a command column shows. BusyBox's ps shows the command
// line, "{name} args" when the command line does not begin with the name,
// and "[name]" for a process without one (a kernel thread, a zombie): none
// of those is running a program. *isName: the name as the kernel keeps it.
bool shownName(const std::string &command, bool commandIsName, std::string *name, bool *isName) {
  *isName = commandIsName;
  if (commandIsName) {
    *name = command;
    return !command.empty();
  }
  if (command.empty() || command[0] == '[') return false;
  if (command[0] == '{') {
    size_t end = command.find('}');
    if (end == std::string::npos) return false;
    *name = command.substr(1, end - 1);
    *isName = true;
    return true;
  }
  std::string first = command.substr(0, command.find(' '));
  if (!first.empty() && first[0] == '-') first.erase(0, 1);  // a login shell
  *name = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
  return !name->empty();
}

bool sameName(const std::string &shown, bool isName, const char *own) {
  if (!isName) return shown == own;
  return shown == std::string(own).substr(0, kProcessNameChars);
}

// ps shows a user by name, cut to 8 characters, or by number when it has no
// name.
bool sameUser(const std::string &shown, const TolvadInstanceKey &key) {
  if (key.uid && shown == key.uid) return true;
  if (!key.user) return false;
  if (shown == key.user) return true;
  return shown.size() == 8 && std::strlen(key.user) > 8 && std::strncmp(shown.c_str(), key.user, 8) == 0;
}

bool allDigits(const std::string &s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

}  // namespace

long tolvadFindInstance(FILE *listing, const TolvadInstanceKey &key) {
  char line[1024];
  if (!std::fgets(line, sizeof line, listing)) return 0;
  Columns c = columnsOf(line);
  if (c.pid < 0 || c.command < 0) return 0;
  while (std::fgets(line, sizeof line, listing)) {
    size_t len = std::strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    std::string command;
    std::vector<std::string> w = leadingWords(line, static_cast<size_t>(c.command), &command);
    // The rest of a line longer than the buffer belongs to its command.
    while (!whole && std::fgets(line, sizeof line, listing)) {
      len = std::strlen(line);
      whole = len > 0 && line[len - 1] == '\n';
    }
    if (w.size() != static_cast<size_t>(c.command) || !allDigits(w[c.pid])) continue;
    long pid = std::strtol(w[c.pid].c_str(), nullptr, 10);
    if (pid == key.pid) continue;
    if (c.user >= 0 && !sameUser(w[c.user], key)) continue;
    std::string name;
    bool isName;
    if (!shownName(command, c.commandIsName, &name, &isName) || !sameName(name, isName, key.name)) continue;
    return pid;
  }
  return 0;
}

int tolvadCheckRunning() {
  char path[512] = {0};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 0;
  const char *slash = std::strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  tolvadInfo("[info]pid: %d, name: %s, realpath: %s\n", static_cast<int>(getpid()), name, path);

  // Only this user's processes count: another user's process of the same
  // name (a copy of anything, named so) must not keep the daemon from
  // starting.
  char uid[24];
  std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(geteuid()));
  struct passwd pw, *found = nullptr;
  char pwBuf[1024];
  getpwuid_r(geteuid(), &pw, pwBuf, sizeof pwBuf, &found);
  TolvadInstanceKey key;
  key.name = name;
  key.user = found ? found->pw_name : nullptr;
  key.uid = uid;
  key.pid = static_cast<long>(getpid());

  TolvadPipe listing(popen("ps", "r"));
  if (!listing) return 0;
  long other = tolvadFindInstance(listing.get(), key);
  if (other == 0) return 0;
  tolvadInfo("[info]%s is running, pid is %ld\n\n", path, other);
  return 1;
}
