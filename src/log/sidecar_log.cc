#include "log/sidecar_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/fs.h"
#include "os/io.h"
#include "os/unique_fd.h"

namespace quorvane {

namespace {

constexpr std::string_view kLineFeed = "\n";

// A line is the message and the line feed, written separately; when the
// message does not get through, the line feed is not attempted.
bool write_line(int fd, std::string_view message) {
  return write_all(fd, message) && write_all(fd, kLineFeed);
}

// Standard error that was closed under us counts as written; any other
// failure (EPIPE, with SIGPIPE ignored) drops the rest of the line.
bool write_stderr(std::string_view data) {
  return write_all(STDERR_FILENO, data) || errno == EBADF;
}

constexpr const char* kLogName = "sidecar.log";
constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
// As many links on the way to the log as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The launcher opens the log up to three times in a launch; a refusal is
// told once.
bool refusal_told = false;

void tell_refusal(std::string_view data_dir, Refusal why) {
  if (refusal_told) return;
  refusal_told = true;
  std::string line = "Not writing to ";
  line += sidecar_log_path(data_dir);
  line += ": other users can write to its directory, and ";
  line += refusal_reason(why);
  line += '\n';
  write_stderr(line);
}

// The steps of a link's target, without the empty ones and ".".
std::vector<std::string> steps_of(std::string_view path) {
  std::vector<std::string> steps;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return steps;
}

// The way to the log where others can write on it. Each step is opened on
// its own without following a link and judged on its descriptor, so that
// an entry swapped in between is judged as what it is.
class CarefulWay {
 public:
  explicit CarefulWay(uid_t euid) : euid_(euid) {}

  // The log `name` in `dir`, whose fstat is `dir_st`: a regular file, or
  // what a link there leads to. The descriptor, or -1.
  int open_log(int dir, const struct stat& dir_st, const char* name) {
    struct stat st;
    if (stat_at(dir, name, st, false)) {
      if (S_ISLNK(st.st_mode)) {
        UniqueFd link(open_entry_at(dir, name));
        if (!link.valid() || !stat_at(link.get(), "", st, false) || !S_ISLNK(st.st_mode))
          return -1;
        struct stat unused;
        return follow(dir, dir_st, link.get(), st, true, unused);
      }
      // Looked at first so that no device is opened.
      if (!S_ISREG(st.st_mode)) return refuse(Refusal::kNotRegular);
    }
    // O_NONBLOCK keeps a FIFO put there since the look from holding the
    // launch until a reader comes.
    const unsigned mode = others_can_write(dir_st, euid_) ? 0600 : 0666;
    UniqueFd fd(openat_retry(dir, name, kAppend | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd.valid()) return errno == ENXIO ? refuse(Refusal::kNotRegular) : -1;
    if (!stat_at(fd.get(), "", st, true)) return -1;
    const Refusal verdict = judge_log_file(st, euid_);
    if (verdict != Refusal::kNone) return refuse(verdict);
    if (!clear_nonblock(fd.get())) return -1;
    return fd.release();
  }

  Refusal refusal() const { return why_; }

 private:
  // The link `link` (fstat `link_st`) found in `dir`, followed when it is
  // the user's or root's: to the log when `leaf`, else to a directory,
  // whose fstat goes to `st`.
  int follow(int dir, const struct stat& dir_st, int link, const struct stat& link_st, bool leaf,
             struct stat& st) {
    if (!trusted_step(link_st, euid_)) return refuse(Refusal::kLinkOfOther);
    if (--links_left_ < 0) return -1;
    const std::string target = read_link(link);
    if (target.empty()) return -1;
    return walk(dir, dir_st, target, leaf, st);
  }

  // `path`, a link's target, from `dir` (from / when absolute), one step
  // at a time; every directory a name is looked up in is the user's or
  // root's.
  int walk(int dir, const struct stat& dir_st, std::string_view path, bool leaf,
           struct stat& st) {
    UniqueFd held;
    int cur = dir;
    struct stat cur_st = dir_st;
    if (path.front() == '/') {
      held.reset(open_dir_at(AT_FDCWD, "/", true));
      if (!held.valid() || !stat_at(held.get(), "", cur_st, true)) return -1;
      cur = held.get();
    }
    const std::vector<std::string> steps = steps_of(path);
    if (steps.empty() && leaf) return refuse(Refusal::kNotRegular);  // a directory
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!trusted_step(cur_st, euid_)) return refuse(Refusal::kStepOfOther);
      if (leaf && i + 1 == steps.size()) return open_log(cur, cur_st, steps[i].c_str());
      UniqueFd next(open_entry_at(cur, steps[i].c_str()));
      struct stat next_st;
      if (!next.valid() || !stat_at(next.get(), "", next_st, false)) return -1;
      if (S_ISLNK(next_st.st_mode)) {
        const struct stat link_st = next_st;
        next.reset(follow(cur, cur_st, next.get(), link_st, false, next_st));
        if (!next.valid()) return -1;
      } else if (!S_ISDIR(next_st.st_mode)) {
        return -1;
      }
      held.reset(next.release());
      cur = held.get();
      cur_st = next_st;
    }
    st = cur_st;
    return held.valid() ? held.release() : open_dir_at(cur, ".", false);
  }

  int refuse(Refusal why) {
    why_ = why;
    return -1;
  }

  const uid_t euid_;
  int links_left_ = kMaxLinks;
  Refusal why_ = Refusal::kNone;
};

// logs/ when it is a link or not a directory: followed only when the data
// directory is the user's alone. `data_st` and `logs_st` get the fstat of
// both.
int open_linked_logs(std::string_view data_dir, uid_t euid, struct stat& data_st,
                     struct stat& logs_st, Refusal& why) {
  const Path dir_path(data_dir.empty() ? "." : data_dir);
  UniqueFd data(open_dir_at(AT_FDCWD, dir_path.c_str(), true));
  struct stat st;
  if (!data.valid() || !stat_at(data.get(), "", data_st, true) ||
      !stat_at(data.get(), "logs", st, false) || !S_ISLNK(st.st_mode))
    return -1;
  if (others_can_write(data_st, euid)) {
    why = Refusal::kLogsIsLink;
    return -1;
  }
  UniqueFd logs(open_dir_at(data.get(), "logs", true));
  if (!logs.valid() || !stat_at(logs.get(), "", logs_st, true)) return -1;
  return logs.release();
}

}  // namespace

bool others_can_write(const struct stat& dir, uid_t euid) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || dir.st_uid != euid;
}

bool trusted_step(const struct stat& st, uid_t euid) { return st.st_uid == euid || st.st_uid == 0; }

Refusal judge_log_file(const struct stat& st, uid_t euid) {
  if (!S_ISREG(st.st_mode)) return Refusal::kNotRegular;
  if (st.st_uid != euid) return Refusal::kFileOfOther;
  if (st.st_nlink != 1) return Refusal::kManyLinks;
  return Refusal::kNone;
}

std::string_view refusal_reason(Refusal why) {
  switch (why) {
    case Refusal::kLogsIsLink:
      return "its directory is a symbolic link";
    case Refusal::kLinkOfOther:
      return "the log there is a symbolic link owned by another user";
    case Refusal::kStepOfOther:
      return "the log there leads through a directory of another user";
    case Refusal::kNotRegular:
      return "the log there is not a regular file";
    case Refusal::kFileOfOther:
      return "the log there is owned by another user";
    case Refusal::kManyLinks:
      return "the log there has more than one link";
    case Refusal::kNone:
      break;
  }
  return "";
}

Path sidecar_log_path(std::string_view data_dir) {
  return join_path(join_path(data_dir, "logs"), "sidecar.log");
}

int open_sidecar_log(std::string_view data_dir) {
  // The launcher never changes its user: asked once, not at every open.
  static const uid_t euid = ::geteuid();
  const Path logs_path = join_path(data_dir, "logs");
  UniqueFd logs(open_dir_at(AT_FDCWD, logs_path.c_str(), false));
  if (!logs.valid() && errno == ENOENT) {
    create_dir_all(logs_path);
    logs.reset(open_dir_at(AT_FDCWD, logs_path.c_str(), false));
  }
  struct stat data_st, logs_st;
  Refusal why = Refusal::kNone;
  if (logs.valid()) {
    // ".." is the directory that holds logs/ now: the data directory, or
    // the one logs/ was moved to since, which is then the one that counts.
    if (!stat_at(logs.get(), "", logs_st, true) || !stat_at(logs.get(), "..", data_st, true))
      return -1;
  } else if (errno == ENOTDIR) {
    logs.reset(open_linked_logs(data_dir, euid, data_st, logs_st, why));
  }
  if (!logs.valid()) {
    if (why != Refusal::kNone) tell_refusal(data_dir, why);
    return -1;
  }
  if (!others_can_write(data_st, euid) && !others_can_write(logs_st, euid)) {
    // Only the user can change anything on this way: the open of old, its
    // flags and mode, so that a link or a FIFO of the user's works as it
    // always has.
    const int fd = openat_retry(logs.get(), kLogName, kAppend, 0666);
    if (fd >= 0 || errno != EMFILE) return fd;
    // No descriptor free beside logs/'s own (a launcher started under a
    // tight open-file limit): the same open by path, on the way just
    // judged to be the user's alone.
    logs.reset();
    return open_retry(sidecar_log_path(data_dir).c_str(), kAppend, 0666);
  }
  CarefulWay way(euid);
  const int fd = way.open_log(logs.get(), logs_st, kLogName);
  if (fd < 0 && way.refusal() != Refusal::kNone) tell_refusal(data_dir, way.refusal());
  return fd;
}

void append_log(std::string_view data_dir, std::string_view message) {
  {
    UniqueFd log(open_sidecar_log(data_dir));
    if (log.valid()) write_line(log.get(), message);
  }
  if (write_stderr(message)) write_stderr(kLineFeed);
}

}  // namespace quorvane
