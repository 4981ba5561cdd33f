#include "web_processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tw::test {

// The live web processes this test program started, through any number of
// processes between (a sandbox's, say): what /proc says now.
std::set<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // One line; a process that ends between the open and the read leaves it
    // empty (the stream's read takes the failure, where a buffer iterator's
    // would throw).
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid …: the name may hold blanks and parentheses.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' || state == 'X') continue;
    parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    name[static_cast<pid_t>(pid)] = text.substr(open + 1, close - open - 1);
  }
  closedir(proc);
  std::set<pid_t> found;
  for (const auto& [pid, comm] : name) {
    // The kernel keeps 15 characters of the name.
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == getpid()) {
        found.insert(pid);
        break;
      }
    }
  }
  return found;
}

// The one web process of the test's window, once it runs; 0 when there is
// not exactly one within the limit.
pid_t the_web_process(PageWindow& window) {
  pid_t found = 0;
  window.wait_until([&] {
    const auto now = web_processes();
    found = now.size() == 1 ? *now.begin() : 0;
    return found != 0;
  });
  return found;
}

// Ends the window's web process as the system would, and waits until it is
// gone; returns its pid (0 when there was none to end).
pid_t kill_web_process(PageWindow& window) {
  const pid_t pid = the_web_process(window);
  if (pid == 0) return 0;
  kill(pid, SIGKILL);
  window.wait_until([&] { return !web_processes().contains(pid); });
  return pid;
}

}  // namespace tw::test
