// Load on one sidecar log: many launches, several at a time, every backend
// writing lines of known content with one write each, all appending to the
// same file. Afterwards nothing may be lost or damaged: every backend line
// is there whole and in its launch's order, between that launch's start
// and exit lines; every launcher message is there; and the file holds
// exactly as many line feeds as were written.
//
// A launcher line is two writes (the message, then its line feed), so
// other writers' output may land between a message and its line feed.
// The checker allows exactly that: a line feed standing alone must close
// a message written before it.
//
//   rel_load LAUNCHER FAKE_PYTHON [LAUNCHES [PARALLEL [LINES]]]
//
// Each launch's backend exits with the launch's number, which makes the
// exit lines tell the launches apart, so LAUNCHES is at most 256.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/line_content.h"
#include "support/temp_dir.h"

namespace {

using quorvane::testing::read_file;

int g_failures = 0;

void fail(const std::string& what) {
  if (++g_failures <= 20) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::perror(what.c_str());
    std::exit(2);
  }
}

std::string tag_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

struct Launch {
  std::string root;
  std::string start;  // the start message, without its line feed
  pid_t pid = -1;
  bool started = false, ended = false;
  int next_line = 0;
};

pid_t spawn(const std::string& launcher, const std::string& data, const Launch& l, int i,
            int lines, const std::string& err_file) {
  std::vector<std::string> env = {
      "QUORVANE_ROOT=" + l.root, "QUORVANE_DATA_DIR=" + data,
      "FAKE_PY_TAG=" + tag_of(i), "FAKE_PY_LINES=" + std::to_string(lines),
      "FAKE_PY_EXIT=" + std::to_string(i)};
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_fd < 0 || err < 0) _exit(200);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err, 2);
    char* argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    execve(launcher.c_str(), argv, envp.data());
    _exit(201);
  }
  return pid;
}

// Walks the log write by write; see the file comment for what is allowed.
void check_log(const std::string& text, std::vector<Launch>& launches, int lines) {
  constexpr std::string_view kStart = "Starting Quorvane runtime: ";
  constexpr std::string_view kExit = "Python runtime exited with code Some(";
  size_t pos = 0, line_feeds = 0, pending = 0;
  std::map<std::string, int> by_start;
  for (size_t i = 0; i < launches.size(); ++i) by_start[launches[i].start] = static_cast<int>(i);

  while (pos < text.size() && g_failures == 0) {
    std::string_view rest = std::string_view(text).substr(pos);
    const std::string where = " at offset " + std::to_string(pos);
    if (rest[0] == '\n') {
      if (pending == 0) fail("line feed with no message before it" + where);
      --pending;
      ++line_feeds;
      ++pos;
    } else if (rest.starts_with("B ")) {
      size_t end = rest.find('\n');
      if (end == std::string_view::npos) return fail("unterminated backend line" + where);
      std::string_view line = rest.substr(0, end + 1);
      int i = std::atoi(std::string(line.substr(2, 3)).c_str());
      if (i < 0 || i >= static_cast<int>(launches.size()))
        return fail("backend line of no launch" + where);
      Launch& l = launches[i];
      char want[fake_lines::kMaxBytes];
      size_t len = fake_lines::make_line(want, tag_of(i).c_str(), l.next_line);
      if (line != std::string_view(want, len))
        return fail("damaged or out-of-order backend line of launch " + std::to_string(i) + where);
      if (!l.started || l.ended) fail("backend line outside its launch" + where);
      ++l.next_line;
      ++line_feeds;
      pos += line.size();
    } else if (rest.starts_with(kStart)) {
      // The message ends with ")" and the next write never starts with
      // one, so the first ")" that completes a known message ends it.
      size_t close = rest.find(")", kStart.size());
      auto it = close == std::string_view::npos
                    ? by_start.end()
                    : by_start.find(std::string(rest.substr(0, close + 1)));
      // A root path could contain ")"; the roots here do not.
      if (it == by_start.end()) return fail("unknown start message" + where);
      Launch& l = launches[it->second];
      if (l.started) fail("start message twice" + where);
      l.started = true;
      ++pending;
      pos += it->first.size();
    } else if (rest.starts_with(kExit)) {
      size_t digits = kExit.size();
      int code = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        code = code * 10 + (rest[digits++] - '0');
      if (digits == kExit.size() || digits >= rest.size() || rest[digits] != ')' ||
          code >= static_cast<int>(launches.size()))
        return fail("malformed exit message" + where);
      Launch& l = launches[code];
      if (!l.started || l.ended) fail("exit message out of place" + where);
      if (l.next_line != lines) fail("exit message before all backend lines" + where);
      l.ended = true;
      ++pending;
      pos += digits + 1;
    } else {
      return fail("unexpected bytes" + where + ": " + std::string(rest.substr(0, 40)));
    }
  }
  if (pending != 0) fail(std::to_string(pending) + " message(s) without their line feed");
  const size_t want_feeds = launches.size() * static_cast<size_t>(lines + 2);
  if (line_feeds != want_feeds)
    fail(std::to_string(line_feeds) + " line feeds, expected " + std::to_string(want_feeds));
  for (size_t i = 0; i < launches.size(); ++i) {
    const Launch& l = launches[i];
    if (!l.started || !l.ended || l.next_line != lines)
      fail("launch " + std::to_string(i) + " incomplete in the log: " +
           std::to_string(l.next_line) + " lines");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rel_load LAUNCHER FAKE_PYTHON [LAUNCHES [PARALLEL [LINES]]]\n");
    return 2;
  }
  const std::string launcher = argv[1], fake = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 200;
  const int parallel = argc > 4 ? std::atoi(argv[4]) : 8;
  const int lines = argc > 5 ? std::atoi(argv[5]) : 20;
  if (count < 1 || count > 256 || parallel < 1 || lines < 0) return 2;

  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvane-load.XXXXXX";
  must(mkdtemp(work.data()) != nullptr, "mkdtemp");
  const std::string data = work + "/data";
  must(mkdir((work + "/roots").c_str(), 0755) == 0 && mkdir((work + "/err").c_str(), 0755) == 0,
       "mkdir");

  std::vector<Launch> launches(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Launch& l = launches[i];
    l.root = work + "/roots/r" + tag_of(i);
    must(mkdir(l.root.c_str(), 0755) == 0 && mkdir((l.root + "/.venv").c_str(), 0755) == 0 &&
             mkdir((l.root + "/.venv/bin").c_str(), 0755) == 0 &&
             mkdir((l.root + "/backend").c_str(), 0755) == 0 &&
             symlink(fake.c_str(), (l.root + "/.venv/bin/python3").c_str()) == 0,
         "install root");
    l.start = "Starting Quorvane runtime: " + l.root +
              "/.venv/bin/python3 -m app.runtime start --mode packaged (root=" + l.root + ")";
  }

  std::map<pid_t, int> running;
  int next = 0, done = 0;
  while (done < count) {
    while (next < count && static_cast<int>(running.size()) < parallel) {
      running[spawn(launcher, data, launches[next], next, lines,
                    work + "/err/" + tag_of(next))] = next;
      ++next;
    }
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    must(pid > 0, "waitpid");
    int i = running.at(pid);
    running.erase(pid);
    ++done;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != i)
      fail("launch " + std::to_string(i) + " ended with status " + std::to_string(status));
  }

  // Each launcher's standard error carries its own two lines, whole.
  for (int i = 0; i < count; ++i) {
    std::string want = launches[i].start + "\nPython runtime exited with code Some(" +
                       std::to_string(i) + ")\n";
    if (read_file(work + "/err/" + tag_of(i)) != want)
      fail("standard error of launch " + std::to_string(i));
  }
  check_log(read_file(data + "/logs/sidecar.log"), launches, lines);

  if (g_failures != 0) {
    std::fprintf(stderr, "%d failure(s); files kept in %s\n", g_failures, work.c_str());
    return 1;
  }
  std::printf("%d launches, %d at a time, %d lines each: log complete\n", count, parallel, lines);
  std::string rm = "rm -rf '" + work + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
