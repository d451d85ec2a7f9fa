// ps for the host's simulated devices. On a device, ps (BusyBox's) lists the
// processes of that device; a host runs the programs of many simulated
// devices side by side, one link socket each. This ps prints what BusyBox's
// prints, in its columns and with its command column, for the processes whose
// environment names the caller's link socket (no socket named: the default
// link). A process whose environment can't be read (another user's) is on no
// link of the caller's and is left out.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <common/unique_dir.h>

#include "link_protocol.h"

namespace {

bool readAll(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The link socket a process's environment names.
bool linkOf(const std::string &proc, std::string *socket) {
  std::string env;
  if (!readAll(proc + "/environ", &env)) return false;
  const std::string key = std::string(velmolink::kSocketEnv) + "=";
  *socket = velmolink::kDefaultSocket;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, key.size(), key) == 0 && end > at + key.size()) socket->assign(env, at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return true;
}

// The process name (between the first "(" and the last ")") and the state
// letter of /proc/PID/stat.
bool nameAndState(const std::string &proc, std::string *name, char *state) {
  std::string stat;
  if (!readAll(proc + "/stat", &stat)) return false;
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) return false;
  *name = stat.substr(open + 1, close - open - 1);
  *state = stat[close + 2];
  return true;
}

// BusyBox's command column: the command line with its separators as blanks;
// "{name} " before it when its first word's last component (up to a blank)
// does not begin with the process name; "[name]" when there is none.
std::string commandColumn(const std::string &proc, const std::string &name) {
  std::string line;
  readAll(proc + "/cmdline", &line);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  if (line.empty()) return "[" + name + "]";
  std::string first = line.substr(0, line.find('\0'));
  first = first.substr(0, first.find(' '));
  std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
  if (!base.empty() && base[0] == '-') base.erase(0, 1);
  for (char &ch : line)
    if (static_cast<unsigned char>(ch) < ' ') ch = ' ';
  if (base.compare(0, name.size(), name) != 0) return "{" + name + "} " + line;
  return line;
}

std::string userOf(const std::string &proc) {
  struct stat st;
  if (stat(proc.c_str(), &st) != 0) return "?";
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(st.st_uid);
}

}  // namespace

int main() {
  const std::string mine = velmolink::socketPath();
  std::printf("  PID USER       VSZ STAT COMMAND\n");
  UniqueDir procs(opendir("/proc"));
  if (!procs.valid()) return 1;
  while (struct dirent *e = readdir(procs.get())) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string proc = std::string("/proc/") + e->d_name, socket, name;
    char state = '?';
    if (!linkOf(proc, &socket) || socket != mine || !nameAndState(proc, &name, &state)) continue;
    std::printf("%5s %-8.8s %5d %-4c %s\n", e->d_name, userOf(proc).c_str(), 0, state,
                commandColumn(proc, name).c_str());
  }
  return 0;
}
