// The launcher as a black box: a real process started with an exact
// environment, descriptors and signal state, in a temporary install whose
// interpreter is the recording fake. Log bytes, standard error bytes and
// exit codes are compared exactly.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/emulation.h"

namespace e2e {
namespace {

using quorvane::testing::emulator_differs;
using quorvane::testing::EmulatorDifference;
using quorvane::testing::test_emulator;

const std::string kEmDash = "\xE2\x80\x94";

std::string not_found(const std::string& root) {
  return "Bundled Python not found under " + root + "/.venv " + kEmDash + " cannot start API";
}

// Replaces every "@" with the sandbox directory.
std::string at(const Sandbox& sb, std::string s) {
  for (size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + sb.dir().size()))
    s.replace(i, 1, sb.dir());
  return s;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The value of NAME in the backend's environment, or nullopt.
std::optional<std::string> child_var(const Report& r, const std::string& name) {
  for (const std::string& e : r.env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  return std::nullopt;
}

std::string name_of(const std::string& s) {
  std::string out;
  for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Parameters print as their names, in test output and in ctest's list.
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return name_of(info.param.name);
}

// A path of about `length` bytes below `base`, made of components short
// enough for any file system.
std::string long_path(const std::string& base, size_t length) {
  std::string p = base;
  while (p.size() < length) p += "/" + std::string(100, 'n');
  return p;
}

// ---------------------------------------------------------------------------
// How the backend ended decides the exit line and the exit code; the log is
// only appended to and holds the backend's own output between the lines.

struct EndCase {
  std::string name;
  std::vector<std::string> backend_env;
  bool ignore_sigchld;
  std::optional<int> code;
  int launcher_exit;
};

class BackendEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(BackendEnd, ExitLineAndExitCodeFollowTheBackend) {
  const EndCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  make_dirs(sb.data() + "/logs");
  write_file(sb.log(), "line of an earlier launch\n");

  LaunchPlan plan = sb.plan(concat(
      sb.base_env(),
      concat({"FAKE_PY_STDOUT=out one\nout two\n", "FAKE_PY_STDERR=err one\n"}, c.backend_env)));
  if (c.ignore_sigchld) plan.ignored_signals = {SIGCHLD};
  const LaunchResult r = sb.run(plan);

  EXPECT_EQ(r.exit_code(), c.launcher_exit) << r.describe();
  const std::string start = start_line(sb.python(), sb.root());
  EXPECT_EQ(read_file(sb.log()), "line of an earlier launch\n" + start +
                                     "\nout one\nout two\nerr one\n" + exit_line(c.code) +
                                     "\n");
  EXPECT_EQ(r.err, lines({start, exit_line(c.code)}));
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    E2E, BackendEnd,
    ::testing::ValuesIn(std::vector<EndCase>{
        {"exit_0", {"FAKE_PY_EXIT=0"}, false, 0, 0},
        {"exit_3", {"FAKE_PY_EXIT=3"}, false, 3, 3},
        {"exit_7", {"FAKE_PY_EXIT=7"}, false, 7, 7},
        {"exit_255", {"FAKE_PY_EXIT=255"}, false, 255, 255},
        {"killed", {"FAKE_PY_SIGNAL=9"}, false, std::nullopt, 1},
        {"terminated", {"FAKE_PY_SIGNAL=15"}, false, std::nullopt, 1},
        // Started by a parent that ignores SIGCHLD, the exit status must
        // still be collected.
        {"exit_7_sigchld_ignored", {"FAKE_PY_EXIT=7"}, true, 7, 7},
        {"killed_sigchld_ignored", {"FAKE_PY_SIGNAL=9"}, true, std::nullopt, 1},
    }),
    case_name<EndCase>);

// ---------------------------------------------------------------------------
// The backend's command line, working directory and environment.

enum class Browsers { kAbsent, kDirectory, kLinkToDirectory, kRegularFile };

struct EnvCase {
  std::string name;
  Browsers browsers;
  bool inherited;  // whether the launcher inherits PLAYWRIGHT_BROWSERS_PATH
};

class ChildEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ChildEnvironment, IsTheFilteredSortedBlockWithTheSettings) {
  const EnvCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  const std::string browsers = sb.root() + "/ms-playwright";
  switch (c.browsers) {
    case Browsers::kAbsent: break;
    case Browsers::kDirectory: make_dirs(browsers); break;
    case Browsers::kLinkToDirectory:
      make_dirs(sb.at("browsers"));
      make_symlink(sb.at("browsers"), browsers);
      break;
    case Browsers::kRegularFile: write_file(browsers, ""); break;
  }

  std::vector<std::string> block = {
      "A", "", "NOEQUALS", "=", "==", "=x=1", "DUP=first", "A-B=1", "A=1",
      "PYTHONPATH=/inherited/path", "QUORVANE_TAURI=0", "QUORVANE_USE_EMBEDDED=yes",
      "BIN=\xFF\xFE\x80 \xC3", "EQ=a=b", "EMPTY=", "lower=1", "DUP=second"};
  if (c.inherited) block.push_back("PLAYWRIGHT_BROWSERS_PATH=/inherited/browsers");
  block = concat(block, sb.base_env());
  const LaunchResult r = sb.run(sb.plan(block));
  ASSERT_EQ(r.exit_code(), 0) << r.describe() << "\n" << r.err;

  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->argv, (std::vector<std::string>{sb.python(), "-m", "app.runtime", "start",
                                                  "--mode", "packaged"}));
  EXPECT_EQ(rep->cwd, sb.backend());

  std::vector<std::string> expected = {
      "==", "=x=1", "A=1", "A-B=1", "BIN=\xFF\xFE\x80 \xC3", "DUP=second", "EMPTY=", "EQ=a=b",
      "FAKE_PY_REPORT=" + sb.report_path()};
  if (c.browsers == Browsers::kDirectory || c.browsers == Browsers::kLinkToDirectory)
    expected.push_back("PLAYWRIGHT_BROWSERS_PATH=" + browsers);
  else if (c.inherited)
    expected.push_back("PLAYWRIGHT_BROWSERS_PATH=/inherited/browsers");
  expected = concat(expected, {"PYTHONPATH=" + sb.backend(), "QUORVANE_DATA_DIR=" + sb.data(),
                               "QUORVANE_ROOT=" + sb.root(), "QUORVANE_TAURI=1",
                               "QUORVANE_USE_EMBEDDED=1", "lower=1"});
  // qemu-user rebuilds the environment of each program it starts with one
  // entry per text before the first "=", the later one kept: of "==" and
  // "=x=1" the emulated launcher is given only "=x=1".
  if (test_emulator() != nullptr) expected.erase(expected.begin());
  EXPECT_EQ(rep->env, expected);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ChildEnvironment,
    ::testing::ValuesIn(std::vector<EnvCase>{
        {"no_browsers_inherited_kept", Browsers::kAbsent, true},
        {"no_browsers_none_inherited", Browsers::kAbsent, false},
        {"browsers_directory", Browsers::kDirectory, true},
        {"browsers_link_to_directory", Browsers::kLinkToDirectory, false},
        {"browsers_regular_file", Browsers::kRegularFile, true},
    }),
    case_name<EnvCase>);

// A large environment that fits is passed on whole, reordered by name.
TEST(E2E, LargeEnvironmentPassesOnWholeAndSorted) {
  Sandbox sb;
  sb.make_install();
  constexpr int kCount = 3000;
  std::vector<std::string> block;
  std::vector<std::string> big;
  for (int i = kCount - 1; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "BIG%05d=", i);
    // Values carry bytes that are not UTF-8 and an "=" of their own.
    block.push_back(name + std::string(150, static_cast<char>('a' + i % 26)) + "\xC0=\xFF");
    block.push_back("NOEQ" + std::to_string(i));
  }
  big.assign(block.begin(), block.end());
  block = concat(block, sb.base_env());
  const LaunchResult r = sb.run(sb.plan(block));
  ASSERT_EQ(r.exit_code(), 0) << r.describe() << "\n" << r.err;

  std::vector<std::string> expected;
  for (auto it = big.rbegin(); it != big.rend(); ++it)
    if (it->starts_with("BIG")) expected.push_back(*it);
  expected = concat(expected, {"FAKE_PY_REPORT=" + sb.report_path(), "PYTHONPATH=" + sb.backend(),
                               "QUORVANE_DATA_DIR=" + sb.data(), "QUORVANE_ROOT=" + sb.root(),
                               "QUORVANE_TAURI=1", "QUORVANE_USE_EMBEDDED=1"});
  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->env.size(), expected.size());
  EXPECT_TRUE(rep->env == expected) << "the backend's environment differs";
}

// The launcher itself fits under the kernel's limit for arguments and
// environment, but the backend's command line and settings push it over:
// the start fails with E2BIG and a clear line instead of a hang or a crash.
TEST(E2E, EnvironmentTooLargeForTheBackendFailsTheStart) {
  if (auto why = emulator_differs(EmulatorDifference::kFailedExecIsExit127)) GTEST_SKIP() << *why;
  Sandbox sb;
  // A long install root widens the gap between the launcher's exec and the
  // backend's (the interpreter path, PYTHONPATH and the browsers path all
  // grow with it), so the gap spans pages as well as bytes.
  const std::string root = long_path(sb.at("root"), 2000);
  make_dirs(root + "/.venv/bin");
  make_dirs(root + "/backend");
  make_dirs(root + "/ms-playwright");
  make_symlink(kFakePython, root + "/.venv/bin/python3");
  const std::vector<std::string> env = {"QUORVANE_ROOT=" + root,
                                        "QUORVANE_DATA_DIR=" + sb.data(),
                                        "FAKE_PY_REPORT=" + sb.report_path()};
  // The same sizes, but without an install root: the launcher ends at once.
  std::vector<std::string> probe_env = env;
  probe_env[0][12] = 'X';

  const auto padded = [](std::vector<std::string> e, size_t bytes) {
    for (int i = 0; bytes > 0; ++i) {
      const size_t chunk = std::min<size_t>(bytes, 65536);
      char name[16];
      std::snprintf(name, sizeof name, "PAD%05d=", i);
      e.push_back(name + std::string(chunk, 'p'));
      bytes -= chunk;
    }
    return e;
  };
  const auto launcher_starts = [&](size_t bytes) {
    return sb.run(sb.plan(padded(probe_env, bytes))).exec_errno == 0;
  };
  size_t lo = 0, hi = size_t{32} << 20;
  ASSERT_TRUE(launcher_starts(lo));
  if (launcher_starts(hi)) GTEST_SKIP() << "no limit on the size of the environment here";
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (launcher_starts(mid) ? lo : hi) = mid;
  }
  std::remove(sb.log().c_str());

  const LaunchResult r = sb.run(sb.plan(padded(env, lo)));
  ASSERT_EQ(r.exec_errno, 0);
  EXPECT_EQ(r.exit_code(), 1) << r.describe();
  const std::string expected =
      lines({start_line(root + "/.venv/bin/python3", root),
             "Failed to start Python runtime: Argument list too long (os error 7)"});
  EXPECT_EQ(read_file(sb.log()), expected);
  EXPECT_EQ(r.err, expected);
  EXPECT_FALSE(sb.report());
}

// ---------------------------------------------------------------------------
// Descriptors and signal state of the backend.

struct SignalCase {
  std::string name;
  std::vector<int> ignored;
  std::vector<int> blocked;
  uint64_t child_ignored;
  uint64_t child_blocked;
};

class ChildProcessState : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ChildProcessState, DescriptorsSignalsAndProcessGroup) {
  const SignalCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  write_file(sb.at("stdin.txt"), "input\n");
  write_file(sb.at("inherited.txt"), "");

  LaunchPlan plan = sb.plan(sb.base_env());
  plan.in = Stream::file(sb.at("stdin.txt"));
  plan.inherited_files = {{9, sb.at("inherited.txt")}};
  plan.ignored_signals = c.ignored;
  plan.blocked_signals = c.blocked;
  const LaunchResult r = sb.run(plan);
  ASSERT_EQ(r.exit_code(), 0) << r.describe() << "\n" << r.err;

  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  // Standard input and the inherited descriptor pass on; 1 and 2 are the
  // sidecar log; nothing of the launcher's own leaks.
  EXPECT_EQ(rep->fds, (std::map<int, std::string>{{0, sb.at("stdin.txt")},
                                                  {1, sb.log()},
                                                  {2, sb.log()},
                                                  {9, sb.at("inherited.txt")}}));
  for (int fd : {1, 2}) {
    EXPECT_EQ(rep->flags.at(fd) & O_ACCMODE, O_WRONLY) << fd;
    EXPECT_NE(rep->flags.at(fd) & O_APPEND, 0) << fd;
  }
  EXPECT_EQ(rep->shared12, "1") << "descriptors 1 and 2 must share one open file";

  // While it waits, the launcher holds what it inherited and the two log
  // descriptors it handed over; nothing else stays open.
  if (rep->parent_fds) {
    std::map<int, std::string> held = *rep->parent_fds;
    const std::map<int, std::string> inherited = {{0, sb.at("stdin.txt")},
                                                  {1, sb.at("launcher.stdout")},
                                                  {2, sb.at("launcher.stderr")},
                                                  {9, sb.at("inherited.txt")}};
    std::vector<std::string> own;
    for (const auto& [fd, target] : held) {
      if (inherited.count(fd)) EXPECT_EQ(target, inherited.at(fd)) << fd;
      else own.push_back(target);
    }
    EXPECT_EQ(own, (std::vector<std::string>{sb.log(), sb.log()}));
  }

  EXPECT_EQ(rep->sig_blocked, c.child_blocked) << std::hex << rep->sig_blocked;
  EXPECT_EQ(rep->pgrp, rep->parent_pgrp);
  EXPECT_EQ(rep->sid, rep->parent_sid);
  EXPECT_EQ(rep->pgrp, ::getpgrp());
  EXPECT_EQ(rep->sid, ::getsid(0));

  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored
  // in every child it starts; no application can use them through the C
  // library, so they are left out of the comparison. qemu-user gives the
  // target's real-time signals the host's numbers from 34 up (the host's C
  // library keeps 32 and 33), so there they arrive as 34 and 35.
  if (c.child_ignored != 0) {
    if (auto why = emulator_differs(EmulatorDifference::kIgnoredSignalResetAtExec))
      GTEST_SKIP() << *why;
  }
  const uint64_t kLibcInternal =
      test_emulator() == nullptr ? sig_bit(32) | sig_bit(33) : sig_bit(34) | sig_bit(35);
  EXPECT_EQ(rep->sig_ignored & ~kLibcInternal, c.child_ignored) << std::hex << rep->sig_ignored;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ChildProcessState,
    ::testing::ValuesIn(std::vector<SignalCase>{
        {"default_signals", {}, {}, 0, 0},
        // SIGPIPE and SIGCHLD come back to default; the other ignored signal
        // and the mask pass through untouched.
        {"hup_chld_pipe_ignored_usr1_term_blocked",
         {SIGHUP, SIGCHLD, SIGPIPE},
         {SIGUSR1, SIGTERM},
         sig_bit(SIGHUP),
         sig_bit(SIGUSR1) | sig_bit(SIGTERM)},
    }),
    case_name<SignalCase>);

// ---------------------------------------------------------------------------
// Closed standard descriptors are put back on /dev/null before any file is
// opened, so a log descriptor can never take the number 0, 1 or 2.

struct ClosedCase {
  std::string name;
  bool closed[3];
  bool log_blocked;  // "logs" is a regular file: the backend inherits 1 and 2
};

class ClosedStdDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStdDescriptors, AreRepairedAndPassedOn) {
  const ClosedCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  write_file(sb.at("stdin.txt"), "");
  if (c.log_blocked) {
    make_dirs(sb.data());
    write_file(sb.data() + "/logs", "");
  }

  LaunchPlan plan = sb.plan(concat(sb.base_env(), {"FAKE_PY_STDOUT=out\n", "FAKE_PY_STDERR=err\n"}));
  plan.in = c.closed[0] ? Stream::closed() : Stream::file(sb.at("stdin.txt"));
  if (c.closed[1]) plan.out = Stream::closed();
  if (c.closed[2]) plan.err = Stream::closed();
  const LaunchResult r = sb.run(plan);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();

  const std::string start = start_line(sb.python(), sb.root());
  const std::string own_out = c.log_blocked ? "out\n" : "";
  const std::string own_err = c.log_blocked ? start + "\nerr\n" + exit_line(0) + "\n"
                                            : lines({start, exit_line(0)});
  if (!c.log_blocked) {
    EXPECT_EQ(read_file(sb.log()), start + "\nout\nerr\n" + exit_line(0) + "\n");
  }
  if (!c.closed[1]) {
    EXPECT_EQ(r.out, own_out);
  }
  if (!c.closed[2]) {
    EXPECT_EQ(r.err, own_err);
  }

  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  const std::string own[3] = {sb.at("stdin.txt"), sb.at("launcher.stdout"),
                              sb.at("launcher.stderr")};
  std::map<int, std::string> expected;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd > 0 && !c.log_blocked) expected[fd] = sb.log();
    else expected[fd] = c.closed[fd] ? "/dev/null" : own[fd];
  }
  EXPECT_EQ(rep->fds, expected);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ClosedStdDescriptors,
    ::testing::ValuesIn(std::vector<ClosedCase>{
        {"stdin_closed", {true, false, false}, false},
        {"stdout_closed", {false, true, false}, false},
        {"stderr_closed", {false, false, true}, false},
        {"all_closed", {true, true, true}, false},
        {"all_closed_log_blocked", {true, true, true}, true},
        {"stdout_closed_log_blocked", {false, true, false}, true},
    }),
    case_name<ClosedCase>);

// ---------------------------------------------------------------------------
// A standard descriptor opened with O_PATH is open, although poll reports it
// invalid: it is left alone, and the launch goes as usual.

struct PathOnlyCase {
  std::string name;
  int fd;
};

class PathOnlyStdDescriptor : public ::testing::TestWithParam<PathOnlyCase> {};

TEST_P(PathOnlyStdDescriptor, IsLeftOpenAndTheLaunchGoesAsUsual) {
  const PathOnlyCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  LaunchPlan plan = sb.plan(concat(sb.base_env(), {"FAKE_PY_EXIT=4"}));
  (c.fd == 0 ? plan.in : plan.err) = Stream::path_only(sb.root());
  const LaunchResult r = sb.run(plan);

  EXPECT_EQ(r.exit_code(), 4) << r.describe();
  const std::string expected = lines({start_line(sb.python(), sb.root()), exit_line(4)});
  EXPECT_EQ(read_file(sb.log()), expected);
  // Writing to an O_PATH descriptor fails with EBADF: nothing to capture.
  if (c.fd != 2) {
    EXPECT_EQ(r.err, expected);
  }
  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->fds, (std::map<int, std::string>{
                          {0, c.fd == 0 ? sb.root() : "/dev/null"}, {1, sb.log()}, {2, sb.log()}}));
  if (rep->parent_fds) {
    EXPECT_EQ(rep->parent_fds->at(c.fd), sb.root()) << "the launcher replaced it";
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, PathOnlyStdDescriptor,
                         ::testing::ValuesIn(std::vector<PathOnlyCase>{
                             {"stdin_o_path", 0},
                             {"stderr_o_path", 2},
                         }),
                         case_name<PathOnlyCase>);

// ---------------------------------------------------------------------------
// A standard error whose reader has gone costs the launcher nothing: the
// log stays complete and the exit code is the right one.

struct PipeCase {
  std::string name;
  bool root_set;
  bool log_blocked;
  std::string expected_log;  // "<start>" stands for the start line
  int exit_code;
};

class BrokenStderr : public ::testing::TestWithParam<PipeCase> {};

TEST_P(BrokenStderr, NeitherCrashesNorLosesTheLog) {
  const PipeCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  if (c.log_blocked) {
    make_dirs(sb.data());
    write_file(sb.data() + "/logs", "");
  }
  std::vector<std::string> env = {"QUORVANE_DATA_DIR=" + sb.data(),
                                  "FAKE_PY_REPORT=" + sb.report_path(), "FAKE_PY_STDOUT=out\n",
                                  "FAKE_PY_STDERR=err\n", "FAKE_PY_EXIT=6"};
  if (c.root_set) env.push_back("QUORVANE_ROOT=" + sb.root());
  LaunchPlan plan = sb.plan(env);
  plan.err = Stream::broken_pipe();
  const LaunchResult r = sb.run(plan);

  EXPECT_EQ(r.exit_code(), c.exit_code) << r.describe();
  std::string log = c.expected_log;
  if (const size_t s = log.find("<start>"); s != std::string::npos)
    log.replace(s, 7, start_line(sb.python(), sb.root()));
  EXPECT_EQ(read_file(sb.log()), log);
  if (c.log_blocked) {
    EXPECT_EQ(r.out, "out\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, BrokenStderr,
    ::testing::ValuesIn(std::vector<PipeCase>{
        {"backend_runs", true, false, "<start>\nout\nerr\nPython runtime exited with code Some(6)\n", 6},
        {"root_missing", false, false, "QUORVANE_ROOT is not set\n", 1},
        // The backend then writes to the broken pipe itself and dies of
        // SIGPIPE, which it has at default.
        {"log_blocked_backend_gets_the_pipe", true, true, "", 1},
    }),
    case_name<PipeCase>);

// ---------------------------------------------------------------------------
// Where the data directory is, from the environment alone.

struct DataDirCase {
  std::string name;
  std::vector<std::string> env;  // "@" is the sandbox directory
  bool root_set;
  std::string log;       // where the launcher's lines land
  std::string run_dir;   // where .run is created
  std::string child_dir; // QUORVANE_DATA_DIR as the backend sees it
};

class DataDirectory : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirectory, IsResolvedCreatedAndPassedOn) {
  const DataDirCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  std::vector<std::string> env = {"FAKE_PY_REPORT=" + sb.report_path()};
  for (const std::string& e : c.env) env.push_back(at(sb, e));
  if (c.root_set) env.push_back("QUORVANE_ROOT=" + sb.root());
  const LaunchResult r = sb.run(sb.plan(env));

  const std::string expected =
      c.root_set ? lines({start_line(sb.python(), sb.root()), exit_line(0)})
                 : "QUORVANE_ROOT is not set\n";
  EXPECT_EQ(r.exit_code(), c.root_set ? 0 : 1) << r.describe();
  EXPECT_EQ(read_file(at(sb, c.log)), expected) << at(sb, c.log);
  EXPECT_EQ(r.err, expected);
  EXPECT_TRUE(is_dir(at(sb, c.run_dir))) << at(sb, c.run_dir);
  if (c.root_set) {
    const std::optional<Report> rep = sb.report();
    ASSERT_TRUE(rep);
    EXPECT_EQ(child_var(*rep, "QUORVANE_DATA_DIR"), at(sb, c.child_dir));
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, DataDirectory,
    ::testing::ValuesIn(std::vector<DataDirCase>{
        {"nothing_set", {}, false,
         "@/work/quorvane-data/logs/sidecar.log", "@/work/quorvane-data/.run", ""},
        // The backend runs elsewhere but gets the relative text unchanged.
        {"nothing_set_relative_passed_on", {}, true,
         "@/work/quorvane-data/logs/sidecar.log", "@/work/quorvane-data/.run", "quorvane-data"},
        {"xdg_empty_beats_home", {"XDG_DATA_HOME=", "HOME=@/home"}, true,
         "@/work/quorvane/logs/sidecar.log", "@/work/quorvane/.run", "quorvane"},
        {"home_with_trailing_slash", {"HOME=@/home/"}, true,
         "@/home/.local/share/quorvane/logs/sidecar.log", "@/home/.local/share/quorvane/.run",
         "@/home/.local/share/quorvane"},
        {"home_empty", {"HOME="}, false,
         "@/work/.local/share/quorvane/logs/sidecar.log", "@/work/.local/share/quorvane/.run", ""},
        {"data_dir_quoted_with_spaces", {"HOME=@/home", "QUORVANE_DATA_DIR= \t\"@/my data\" "}, true,
         "@/my data/logs/sidecar.log", "@/my data/.run", "@/my data"},
        {"data_dir_empty", {"XDG_DATA_HOME=@/xdg", "QUORVANE_DATA_DIR="}, true,
         "@/work/logs/sidecar.log", "@/work/.run", ""},
        {"data_dir_not_utf8_is_absent",
         {"QUORVANE_DATA_DIR=@/bad\xFF", "XDG_DATA_HOME=@/xdg"}, true,
         "@/xdg/quorvane/logs/sidecar.log", "@/xdg/quorvane/.run", "@/xdg/quorvane"},
        {"data_dir_extended_prefix", {"QUORVANE_DATA_DIR=\\\\?\\@/pfx"}, true,
         "@/pfx/logs/sidecar.log", "@/pfx/.run", "@/pfx"},
        // A row of tests/client_cases/data_dir.tsv: Unicode white space
        // around it is removed, as the clients remove it.
        {"data_dir_in_no_break_spaces", {"QUORVANE_DATA_DIR=\xc2\xa0@/nbsp\xe3\x80\x80"}, true,
         "@/nbsp/logs/sidecar.log", "@/nbsp/.run", "@/nbsp"},
        // XDG_DATA_HOME is used as given: the leading quote makes it a path
        // relative to the working directory. Directories are made there,
        // while the lines go to the cleaned form, which is absolute.
        {"xdg_quoted_used_uncleaned", {"XDG_DATA_HOME=\"@/q\""}, true,
         "@/q\"/quorvane/logs/sidecar.log", "@/work/\"@/q\"/quorvane/.run", "@/q\"/quorvane"},
        {"xdg_quoted_root_missing", {"XDG_DATA_HOME=\"@/q\""}, false,
         "@/work/\"@/q\"/quorvane/logs/sidecar.log", "@/work/\"@/q\"/quorvane/.run", ""},
    }),
    case_name<DataDirCase>);

// ---------------------------------------------------------------------------
// The install root and what is found under it. Every failure is one line in
// the log and on standard error, and exit code 1.

struct RootCase {
  std::string name;
  std::function<void(const Sandbox&)> setup;
  std::function<std::string(const Sandbox&)> root;  // "<unset>": not in the block
  std::function<std::vector<std::string>(const Sandbox&)> expected;
  int exit_code;
  bool backend_runs;
  bool run_from_sandbox = false;  // working directory: the sandbox, not work/
};

class InstallRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(InstallRoot, GivesTheExactAnswer) {
  const RootCase& c = GetParam();
  Sandbox sb;
  make_dirs(sb.root());
  c.setup(sb);
  std::vector<std::string> env = {"QUORVANE_DATA_DIR=" + sb.data(),
                                  "FAKE_PY_REPORT=" + sb.report_path()};
  const std::string root = c.root(sb);
  if (root != "<unset>") env.push_back("QUORVANE_ROOT=" + root);
  LaunchPlan plan = sb.plan(env);
  if (c.run_from_sandbox) plan.cwd = sb.dir();
  const std::string expected = lines(c.expected(sb));
  if (expected.find("Failed to start Python runtime") != std::string::npos) {
    if (auto why = emulator_differs(EmulatorDifference::kFailedExecIsExit127)) GTEST_SKIP() << *why;
  }
  const LaunchResult r = sb.run(plan);

  EXPECT_EQ(r.exit_code(), c.exit_code) << r.describe();
  EXPECT_EQ(read_file(sb.log()), expected);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sb.report().has_value(), c.backend_runs);
}

void nothing(const Sandbox&) {}
void install(const Sandbox& sb) { sb.make_install(); }
std::string root_of(const Sandbox& sb) { return sb.root(); }
std::function<std::string(const Sandbox&)> fixed(std::string v) {
  return [v](const Sandbox&) { return v; };
}
std::vector<std::string> not_set(const Sandbox&) { return {"QUORVANE_ROOT is not set"}; }
std::vector<std::string> root_not_found(const Sandbox& sb) { return {not_found(sb.root())}; }
std::vector<std::string> ran(const Sandbox& sb) {
  return {start_line(sb.python(), sb.root()), exit_line(0)};
}

INSTANTIATE_TEST_SUITE_P(
    E2E, InstallRoot,
    ::testing::ValuesIn(std::vector<RootCase>{
        {"root_unset", install, fixed("<unset>"), not_set, 1, false},
        {"root_empty", install, fixed(""), not_set, 1, false},
        {"root_not_utf8", install,
         [](const Sandbox& sb) { return sb.root() + "\xFF"; }, not_set, 1, false},
        // These pass the emptiness test and clean down to an empty root,
        // which is searched relative to the (empty) working directory.
        {"root_space", install, fixed(" "),
         [](const Sandbox&) { return std::vector<std::string>{not_found("")}; }, 1, false},
        {"root_two_quotes", install, fixed("\"\""),
         [](const Sandbox&) { return std::vector<std::string>{not_found("")}; }, 1, false},
        {"root_prefix_only", install, fixed("//?/"),
         [](const Sandbox&) { return std::vector<std::string>{not_found("")}; }, 1, false},
        // Cleaned twice: prefix, quotes and white space all go.
        {"root_prefixed_and_quoted", install,
         [](const Sandbox& sb) { return " \\\\?\\\"" + sb.root() + "\"\xE3\x80\x80"; }, ran, 0,
         true},
        {"no_venv", [](const Sandbox& sb) { make_dirs(sb.backend()); }, root_of, root_not_found, 1,
         false},
        {"no_venv_trailing_slash", [](const Sandbox& sb) { make_dirs(sb.backend()); },
         [](const Sandbox& sb) { return sb.root() + "/"; },
         [](const Sandbox& sb) { return std::vector<std::string>{not_found(sb.root() + "/")}; }, 1,
         false},
        {"interpreter_is_directory",
         [](const Sandbox& sb) {
           make_dirs(sb.python());
           make_dirs(sb.backend());
         },
         root_of, root_not_found, 1, false},
        {"interpreter_is_dangling_link",
         [](const Sandbox& sb) {
           make_dirs(sb.root() + "/.venv/bin");
           make_symlink(sb.root() + "/.venv/bin/python3.11", sb.python());
           make_dirs(sb.backend());
         },
         root_of, root_not_found, 1, false},
        {"interpreter_directory_then_python",
         [](const Sandbox& sb) {
           make_dirs(sb.python());
           make_symlink(kFakePython, sb.root() + "/.venv/bin/python");
           make_dirs(sb.backend());
         },
         root_of,
         [](const Sandbox& sb) {
           return std::vector<std::string>{start_line(sb.root() + "/.venv/bin/python", sb.root()),
                                           exit_line(0)};
         },
         0, true},
        // Not even root can execute a file without any execute bit.
        {"interpreter_not_executable",
         [](const Sandbox& sb) {
           make_dirs(sb.root() + "/.venv/bin");
           copy_file(kFakePython, sb.python(), 0644);
           make_dirs(sb.backend());
         },
         root_of,
         [](const Sandbox& sb) {
           return std::vector<std::string>{
               start_line(sb.python(), sb.root()),
               "Failed to start Python runtime: Permission denied (os error 13)"};
         },
         1, false},
        {"backend_missing",
         [](const Sandbox& sb) {
           make_dirs(sb.root() + "/.venv/bin");
           make_symlink(kFakePython, sb.python());
         },
         root_of,
         [](const Sandbox& sb) {
           return std::vector<std::string>{"Missing bundled backend at " + sb.backend()};
         },
         1, false},
        {"backend_is_file",
         [](const Sandbox& sb) {
           make_dirs(sb.root() + "/.venv/bin");
           make_symlink(kFakePython, sb.python());
           write_file(sb.backend(), "");
         },
         root_of,
         [](const Sandbox& sb) {
           return std::vector<std::string>{"Missing bundled backend at " + sb.backend()};
         },
         1, false},
        {"backend_is_link_to_directory",
         [](const Sandbox& sb) {
           make_dirs(sb.root() + "/.venv/bin");
           make_symlink(kFakePython, sb.python());
           make_dirs(sb.at("elsewhere"));
           make_symlink(sb.at("elsewhere"), sb.backend());
         },
         root_of, ran, 0, true},
        {"interpreter_and_backend_missing", nothing, root_of, root_not_found, 1, false},
        // A relative root is found from the launcher's working directory,
        // but the interpreter is executed after the change to the backend
        // directory.
        {"relative_root", install, fixed("root"),
         [](const Sandbox&) {
           return std::vector<std::string>{
               start_line("root/.venv/bin/python3", "root"),
               "Failed to start Python runtime: No such file or directory (os error 2)"};
         },
         1, false, true},
        {"relative_root_also_below_backend",
         [](const Sandbox& sb) {
           sb.make_install();
           make_dirs(sb.backend() + "/root/.venv/bin");
           make_symlink(kFakePython, sb.backend() + "/root/.venv/bin/python3");
         },
         fixed("root"),
         [](const Sandbox&) {
           return std::vector<std::string>{start_line("root/.venv/bin/python3", "root"),
                                           exit_line(0)};
         },
         0, true, true},
        {"root_longer_than_path_max", install,
         [](const Sandbox& sb) { return long_path(sb.root(), 5000); },
         [](const Sandbox& sb) {
           return std::vector<std::string>{not_found(long_path(sb.root(), 5000))};
         },
         1, false},
    }),
    case_name<RootCase>);

// ---------------------------------------------------------------------------
// A sidecar log that cannot be opened or written: every launcher line still
// reaches standard error, the backend's output goes where it can, and the
// exit code is the backend's.

struct LogCase {
  std::string name;
  // Prepares the sandbox and returns QUORVANE_DATA_DIR.
  std::function<std::string(const Sandbox&)> setup;
  bool root_set;
  bool backend_output_on_own_streams;  // false: lost in /dev/full
};

class UnusableLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(UnusableLog, LinesStillReachStandardError) {
  const LogCase& c = GetParam();
  Sandbox sb;
  sb.make_install();
  const std::string data = c.setup(sb);
  std::vector<std::string> env = {"QUORVANE_DATA_DIR=" + data,
                                  "FAKE_PY_REPORT=" + sb.report_path(), "FAKE_PY_STDOUT=out\n",
                                  "FAKE_PY_STDERR=err\n", "FAKE_PY_EXIT=5"};
  if (c.root_set) env.push_back("QUORVANE_ROOT=" + sb.root());
  const LaunchResult r = sb.run(sb.plan(env));

  if (!c.root_set) {
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    EXPECT_EQ(r.err, "QUORVANE_ROOT is not set\n");
    EXPECT_EQ(r.out, "");
    return;
  }
  EXPECT_EQ(r.exit_code(), 5) << r.describe();
  const std::string start = start_line(sb.python(), sb.root());
  const std::string backend_err = c.backend_output_on_own_streams ? "err\n" : "";
  EXPECT_EQ(r.err, start + "\n" + backend_err + exit_line(5) + "\n");
  EXPECT_EQ(r.out, c.backend_output_on_own_streams ? "out\n" : "");

  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(child_var(*rep, "QUORVANE_DATA_DIR"), data);
  if (c.backend_output_on_own_streams) {
    EXPECT_EQ(rep->fds.at(1), sb.at("launcher.stdout"));
    EXPECT_EQ(rep->fds.at(2), sb.at("launcher.stderr"));
  } else {
    EXPECT_EQ(rep->fds.at(1), "/dev/full");
    EXPECT_EQ(rep->fds.at(2), "/dev/full");
  }
}

// With no descriptor number left for the second log descriptor, the
// first is given up as well and the backend writes to the launcher's own
// streams; the launcher's lines still reach the log.
TEST(E2E, LogDescriptorThatCannotBeDuplicatedIsGivenUp) {
  Sandbox sb;
  sb.make_install();
  LaunchPlan plan = sb.plan(
      concat(sb.base_env(), {"FAKE_PY_STDOUT=out\n", "FAKE_PY_STDERR=err\n", "FAKE_PY_EXIT=5"}));
  plan.max_open_files = 4;  // 0, 1, 2 and one more
  const LaunchResult r = sb.run(plan);

  EXPECT_EQ(r.exit_code(), 5) << r.describe() << "\n" << r.err;
  const std::string start = start_line(sb.python(), sb.root());
  EXPECT_EQ(read_file(sb.log()), lines({start, exit_line(5)}));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, lines({start, "err", exit_line(5)}));
  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->fds, (std::map<int, std::string>{{0, "/dev/null"},
                                                  {1, sb.at("launcher.stdout")},
                                                  {2, sb.at("launcher.stderr")}}));
  if (rep->parent_fds) {
    EXPECT_EQ(*rep->parent_fds, rep->fds) << "the launcher keeps no log descriptor";
  }
}

std::string data_under_file(const Sandbox& sb) {
  write_file(sb.at("blocker"), "");
  return sb.at("blocker/data");
}
std::string logs_is_file(const Sandbox& sb) {
  make_dirs(sb.data());
  write_file(sb.data() + "/logs", "");
  return sb.data();
}
std::string log_is_directory(const Sandbox& sb) {
  make_dirs(sb.log());
  return sb.data();
}
std::string data_too_long(const Sandbox& sb) { return long_path(sb.data(), 5000); }
std::string log_is_dev_full(const Sandbox& sb) {
  make_dirs(sb.data() + "/logs");
  make_symlink("/dev/full", sb.log());
  return sb.data();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, UnusableLog,
    ::testing::ValuesIn(std::vector<LogCase>{
        {"data_dir_under_regular_file", data_under_file, true, true},
        {"data_dir_under_regular_file_root_missing", data_under_file, false, true},
        {"logs_is_regular_file", logs_is_file, true, true},
        {"log_is_directory", log_is_directory, true, true},
        {"data_dir_longer_than_path_max", data_too_long, true, true},
        {"log_is_dev_full", log_is_dev_full, true, false},
        {"log_is_dev_full_root_missing", log_is_dev_full, false, false},
    }),
    case_name<LogCase>);

// ---------------------------------------------------------------------------
// A sidecar log already past the file-size limit: each write to it fails,
// which costs neither the lines on standard error nor the backend's exit
// code. The backend gets SIGXFSZ as the launcher inherited it.

struct FileSizeCase {
  std::string name;
  bool sigxfsz_ignored;  // at the launcher's start
};

class LogPastFileSizeLimit : public ::testing::TestWithParam<FileSizeCase> {};

TEST_P(LogPastFileSizeLimit, KeepsTheExitCodeAndTheLines) {
  const FileSizeCase& c = GetParam();
  constexpr unsigned long kLimit = 64 * 1024;  // room for the fake's report
  Sandbox sb;
  sb.make_install();
  make_dirs(sb.data() + "/logs");
  const std::string earlier = std::string(2 * kLimit - 1, 'x') + "\n";
  write_file(sb.log(), earlier);
  LaunchPlan plan = sb.plan(concat(sb.base_env(), {"FAKE_PY_EXIT=6"}));
  plan.max_file_size = kLimit;
  if (c.sigxfsz_ignored) plan.ignored_signals = {SIGXFSZ};
  const LaunchResult r = sb.run(plan);

  EXPECT_EQ(r.exit_code(), 6) << r.describe();
  EXPECT_EQ(r.err, lines({start_line(sb.python(), sb.root()), exit_line(6)}));
  EXPECT_TRUE(read_file(sb.log()) == earlier) << "the log changed";
  const std::optional<Report> rep = sb.report();
  ASSERT_TRUE(rep);
  if (c.sigxfsz_ignored) {
    if (auto why = emulator_differs(EmulatorDifference::kIgnoredSignalResetAtExec))
      GTEST_SKIP() << *why;
  }
  EXPECT_EQ((rep->sig_ignored & sig_bit(SIGXFSZ)) != 0, c.sigxfsz_ignored)
      << std::hex << rep->sig_ignored;
}

INSTANTIATE_TEST_SUITE_P(E2E, LogPastFileSizeLimit,
                         ::testing::ValuesIn(std::vector<FileSizeCase>{
                             {"sigxfsz_default", false},
                             {"sigxfsz_ignored", true},
                         }),
                         case_name<FileSizeCase>);

}  // namespace
}  // namespace e2e
