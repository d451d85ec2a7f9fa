/*
 * Shared tools of the life tests: they name a row, match a program's output against the row's
 * texts, time its return to service and count what it holds. The checks report through gtest and
 * carry on, so one run can show several failures. Only Respawner keeps state, and it moves on only
 * when tend() is called.
 */
#include "lifecycle.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>

namespace lifecycle {

namespace {

std::string camel(const char *program) {
  std::string s = program;
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string replaced(std::string text, const std::string &what, const std::string &with) {
  // The search resumes behind the inserted text, so a replacement that contains what is not
  // replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

std::string rowName(const Row &r) {
  // Other events get no suffix, so two rows of one program for such an event would share a name.
  std::string name = camel(r.program) + "_" + testkit::lifeEventName(r.event);
  if (r.event == LifeEvent::VelmoRestart) name += r.moment == Moment::Idle ? "_Idle" : "_Busy";
  return name;
}

void PrintTo(const Row &r, std::ostream *os) { *os << rowName(r); }

// Reached when a row applies to a program whose Subject has no override; failing keeps the row
// from passing unchecked.
void Subject::restartVelmo(const Row &row) { ADD_FAILURE() << rowName(row) << ": " << row.program << " has no link"; }
void Subject::restartBus(const Row &row) { ADD_FAILURE() << rowName(row) << ": " << row.program << " has no bus"; }

void expectPrinted(testkit::Process &p, const std::vector<Said> &prints, pid_t pid, const std::string &bin) {
  for (const Said &s : prints) {
    // Filled in before the escaping below, so that a dot in the program's path matches only a dot.
    std::string text = replaced(replaced(s.text, "@PID", std::to_string(pid)), "@BIN", bin);
    // Everything but @LINE stands for itself.
    std::string pattern;
    for (size_t at = 0; at < text.size(); ++at) {
      if (text.compare(at, 5, "@LINE") == 0) {
        pattern += "[0-9]+";
        // With the loop's own step this skips the five characters of "@LINE".
        at += 4;
      } else {
        if (std::strchr("\\^$.|?*+()[]{}", text[at])) pattern += '\\';
        pattern += text[at];
      }
    }
    std::string seen = s.stream == Stream::Out ? p.out() : p.err();
    EXPECT_TRUE(std::regex_search(seen, std::regex(pattern)))
        << "not on the standard " << (s.stream == Stream::Out ? "output" : "error") << ": \"" << text << "\"";
  }
}

// A negative time means that serving() did not hold within the bound; it is returned to the caller
// as it is.
milliseconds expectServingWithin(const Row &row, Clock::time_point since, const std::function<bool()> &serving,
                                 const std::string &part) {
  const std::string what = part.empty() ? rowName(row) : rowName(row) + " (" + part + ")";
  milliseconds took = testkit::timeUntil(since, serving, row.bound);
  EXPECT_GE(took.count(), 0) << what << ": not serving again within " << row.bound.count() << " ms";
  if (took.count() >= 0) {
    std::printf("%s: serving again after %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
    ::testing::Test::RecordProperty(part.empty() ? "serving_again_ms" : "serving_again_ms_" + part,
                                    static_cast<int>(took.count()));
  }
  return took;
}

std::string poolBlocks(const testkit::Env &env) {
  testkit::Process::Options o;
  o.env = env;
  testkit::RunResult r = testkit::run({testkit::bin("linkstat")}, o);
  std::smatch m;
  static const std::regex blocks(R"(pool: (\d+ blocks))");
  return std::regex_search(r.out, m, blocks) ? m[1].str() : r.out + r.err;
}

// Gives 0 as well when the directory can't be opened, as after the process has ended.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

Respawner::Respawner(std::function<std::unique_ptr<testkit::Process>()> start, milliseconds delay)
    : start_(std::move(start)), delay_(delay) {
  startedAt_ = Clock::now();
  copies_.push_back(start_());
}

// The delay runs from the call that first sees the copy ended, not from the end itself, so rare
// polling lengthens the gap. Ended copies stay in copies_, which is what copies() counts.
void Respawner::tend() {
  if (!ended_) {
    if (now().running()) return;
    ended_ = true;
    endedAt_ = Clock::now();
  }
  if (Clock::now() - endedAt_ < delay_) return;
  startedAt_ = Clock::now();
  copies_.push_back(start_());
  ended_ = false;
}

}  // namespace lifecycle
