// log/: the sidecar log, written by the launcher and by the backend.
// The sidecar log: <data dir>/logs/sidecar.log, appended to by the launcher
// and inherited by the backend as its output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "paths/path.h"

namespace quorvane {

// <data_dir>/logs/sidecar.log
Path sidecar_log_path(std::string_view data_dir);

// Appends `message` and a line feed to the sidecar log, then writes the same
// bytes to standard error. Never fails towards the caller.
void append_log(std::string_view data_dir, std::string_view message);

// Opens the sidecar log for appending (close-on-exec). Returns the
// descriptor, owned by the caller, or -1.
//
// Every step is decided on descriptors: logs/ is opened without following
// a link, and judged, together with the directory that holds it, by fstat.
// Where only the user can write both, the log is opened in logs/ as any
// file is, a link or a FIFO of the user's included. Where others can write
// either, a link at logs/ is not followed, and in logs/ a link is followed
// only when it and every step of its target are the user's or root's; only
// a regular file of the user's with one link is opened, and one the
// launcher creates in a logs/ that others can write is 0600. The first
// refusal of a process is told by one line on standard error. Each call
// decides afresh: between a launch's opens the backend may run for days,
// and anything on the way may change.
int open_sidecar_log(std::string_view data_dir);

// The decisions on the way to the log, each on what fstat says.

// Others than the user may write in the directory: a group or other write
// bit, or another owner.
bool others_can_write(const struct stat& dir, uid_t euid);

// A link or a directory that may lie on the way to the log: the user's
// or root's.
bool trusted_step(const struct stat& st, uid_t euid);

// Why the log is not written to; kNone when it is.
enum class Refusal {
  kNone,
  kLogsIsLink,     // logs/ is a link, in a data directory others can write
  kLinkOfOther,    // a link of another user's on the way
  kStepOfOther,    // a directory of another user's on the way
  kNotRegular,     // a FIFO, a device, a directory
  kFileOfOther,    // a regular file of another user's
  kManyLinks,      // a regular file with more than one hard link
};

// May the file opened at the end of the careful way be used as the log?
Refusal judge_log_file(const struct stat& st, uid_t euid);

// The end of the refusal's line: "Not writing to <log>: other users can
// write to its directory, and " followed by this.
std::string_view refusal_reason(Refusal why);

}  // namespace quorvane
