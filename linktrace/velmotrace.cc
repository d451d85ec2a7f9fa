// velmotrace: a link trace as text (see README, "Recording a device's link").
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "trace_reader.h"
#include "trace_text.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: velmotrace [-s SERVICE]... [--stats] FILE...\n"
               "  prints each record of a link trace (the files of one process) as a line;\n"
               "  -s keeps the records of SERVICE only, --stats prints counts and latencies instead\n");
}

}  // namespace

// Exit status 0 means the output was printed (or help was asked for), 1 that readTrace failed, 2
// that the arguments were wrong.
int main(int argc, char **argv) {
  std::set<std::string> services;
  std::vector<std::string> files;
  bool stats = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The word after -s is taken as it stands, so "-s --stats" asks for a service called
    // "--stats". A final -s without a word falls through to the unknown option branch and ends
    // with status 2.
    if (a == "-s" && i + 1 < argc) {
      services.insert(argv[++i]);
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage();
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    usage();
    return 2;
  }
  linktrace::Trace trace;
  std::string why;
  if (!linktrace::readTrace(files, &trace, &why)) {
    std::fprintf(stderr, "velmotrace: %s\n", why.c_str());
    return 1;
  }
  if (!stats) std::cout << "# " << trace.session << "\n";
  if (stats)
    linktrace::printStats(trace, services, std::cout);
  else
    linktrace::printTrace(trace, services, std::cout);
  // A warning leaves the status at 0 and goes to stderr, so piped output holds only the trace.
  if (!trace.warning.empty()) std::fprintf(stderr, "velmotrace: %s\n", trace.warning.c_str());
  return 0;
}
