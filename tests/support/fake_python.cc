// Stands in for the venv interpreter in the end-to-end and reliability
// tests.
//
// It records what it was started with into the file named by
// FAKE_PY_REPORT (when that variable is set), then behaves as the other
// FAKE_PY_* variables ask, in this order:
//   FAKE_PY_STDOUT  text written to standard output, one write per line
//   FAKE_PY_STDERR  the same for standard error, after standard output
//   FAKE_PY_LINES=N, FAKE_PY_TAG=T
//                   N lines of known content for tag T (line_content.h),
//                   one write(2) per line, alternating standard output
//                   (even lines) and standard error (odd lines); a short
//                   or failed write ends the fake with code 123
//   FAKE_PY_SIGNAL  signal number it sends itself (code 124 should that
//                   not end it)
//   FAKE_PY_EXIT    exit code (default 0)
// Run as `fake_python --line TAG J` it prints line J of tag TAG and
// nothing else, so that the tests take the content from one place.
//
// Report format: a sequence of records "key=value", each ended by a NUL
// byte, so that any value (environment entries that are not UTF-8, entries
// without "=") survives unchanged. Keys:
//   argv     one record per argument, in order
//   cwd      working directory
//   env      one record per environment entry, exactly as received, in order
//   fd       "N:target" for every open descriptor (readlink of /proc/self/fd/N)
//   fl       "N:flags" the F_GETFL flags of each open descriptor, in decimal
//   pfd      "N:target" for every descriptor the parent holds, while it
//            waits for us ("pfd=?" when the parent's table cannot be read)
//   shared12 "1" when descriptors 1 and 2 share one open file, "0" when not,
//            absent when either is closed
//   sigign, sigblk   the hexadecimal masks of /proc/self/status
//   pgrp, sid        own process group and session
//   ppgrp, psid      the parent's process group and session
// The shell scripts read it with `tr '\0' '\n'` (see reliability/lib.sh).
//
// Deliberately free of the C++ library's streams: the descriptor listing
// must see only what the process inherited. It is linked statically and
// without sanitizers, so that nothing preloaded into the launcher and no
// sanitizer runtime reaches it.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_content.h"

extern char** environ;

namespace {

void add(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += value;
  out += '\0';
}

std::string read_link(const std::string& path) {
  char buf[8192];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    std::string failed = "?";
    failed += std::to_string(errno);
    return failed;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// The descriptor numbers listed in `dir` (a /proc/<pid>/fd), leaving out
// the one used for the listing when it is our own table.
bool list_descriptors(const std::string& dir_path, std::vector<int>& fds) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return false;
  const int own = dir_path == "/proc/self/fd" ? ::dirfd(dir) : -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return true;
}

// Both descriptors refer to one open file exactly when a change of the
// file status flags through one is seen through the other.
std::string shares_open_file(int a, int b) {
  const int fa = ::fcntl(a, F_GETFL);
  const int fb = ::fcntl(b, F_GETFL);
  if (fa < 0 || fb < 0) return std::string();
  ::fcntl(a, F_SETFL, fa ^ O_NONBLOCK);
  const int fb2 = ::fcntl(b, F_GETFL);
  ::fcntl(a, F_SETFL, fa);
  return ((fb2 ^ fb) & O_NONBLOCK) ? "1" : "0";
}

std::string read_small_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::string status_field(const std::string& status, const std::string& name) {
  const std::string key = "\n" + name + ":\t";
  const size_t at = status.find(key);
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size();
  return status.substr(from, status.find('\n', from) - from);
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full output is not the fake's concern
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_lines(int fd, const char* text) {
  if (text == nullptr) return;
  while (*text != '\0') {
    const char* nl = std::strchr(text, '\n');
    const size_t len = nl ? static_cast<size_t>(nl - text) + 1 : std::strlen(text);
    write_all(fd, text, len);
    text += len;
  }
}

void write_report(const char* path, int argc, char** argv) {
  // Our own table first, before this function opens anything.
  std::vector<int> fds;
  list_descriptors("/proc/self/fd", fds);
  std::string out;
  for (int i = 0; i < argc; ++i) add(out, "argv", argv[i]);
  char cwd[16384];
  add(out, "cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (char** e = environ; *e != nullptr; ++e) add(out, "env", *e);
  for (int fd : fds) {
    add(out, "fd", std::to_string(fd) + ":" + read_link("/proc/self/fd/" + std::to_string(fd)));
    add(out, "fl", std::to_string(fd) + ":" + std::to_string(::fcntl(fd, F_GETFL)));
  }
  const std::string parent_dir = "/proc/" + std::to_string(::getppid()) + "/fd";
  std::vector<int> parent_fds;
  if (list_descriptors(parent_dir, parent_fds)) {
    for (int fd : parent_fds)
      add(out, "pfd", std::to_string(fd) + ":" + read_link(parent_dir + "/" + std::to_string(fd)));
  } else {
    add(out, "pfd", "?");
  }
  const std::string shared = shares_open_file(1, 2);
  if (!shared.empty()) add(out, "shared12", shared);
  const std::string status = read_small_file("/proc/self/status");
  add(out, "sigign", status_field(status, "SigIgn"));
  add(out, "sigblk", status_field(status, "SigBlk"));
  add(out, "pgrp", std::to_string(::getpgrp()));
  add(out, "sid", std::to_string(::getsid(0)));
  add(out, "ppgrp", std::to_string(::getpgid(::getppid())));
  add(out, "psid", std::to_string(::getsid(::getppid())));

  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(121);
  write_all(fd, out.data(), out.size());
  ::close(fd);
}

// The tagged lines, each with a single write: a line split over two
// writes could interleave with other writers, which the tests must not
// mistake for a fault of the launcher.
void write_tagged_lines(const char* tag, int count) {
  char line[fake_lines::kMaxBytes];
  for (int j = 0; j < count; ++j) {
    const size_t len = fake_lines::make_line(line, tag, j);
    const int fd = j % 2 == 0 ? STDOUT_FILENO : STDERR_FILENO;
    ssize_t n;
    do {
      n = ::write(fd, line, len);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(len)) std::_Exit(123);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--line") == 0) {
    char line[fake_lines::kMaxBytes];
    const size_t len = fake_lines::make_line(line, argv[2], std::atoi(argv[3]));
    return ::write(STDOUT_FILENO, line, len) == static_cast<ssize_t>(len) ? 0 : 1;
  }
  if (const char* report = std::getenv("FAKE_PY_REPORT")) write_report(report, argc, argv);
  write_lines(STDOUT_FILENO, std::getenv("FAKE_PY_STDOUT"));
  write_lines(STDERR_FILENO, std::getenv("FAKE_PY_STDERR"));
  if (const char* count = std::getenv("FAKE_PY_LINES")) {
    const char* tag = std::getenv("FAKE_PY_TAG");
    write_tagged_lines(tag != nullptr ? tag : "-", std::atoi(count));
  }
  if (const char* sig = std::getenv("FAKE_PY_SIGNAL")) {
    const int number = std::atoi(sig);
    ::signal(number, SIG_DFL);
    ::kill(::getpid(), number);
    return 124;
  }
  const char* code = std::getenv("FAKE_PY_EXIT");
  return code ? std::atoi(code) : 0;
}
