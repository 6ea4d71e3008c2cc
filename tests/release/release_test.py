#!/usr/bin/env python3
"""cmake/release.py against archives that differ only in what the machine
that packed them leaves behind, and against a git checkout.

Usage: release_test.py

- Two tar.gz archives of the same files, packed in a different order, by
  different owners, with different times and umasks, and gzip headers with
  a name and a time, come out as the same bytes: entries sorted, owner 0,
  the release's time, modes 0755 or 0644, a gzip header without name or
  time.
- Two wheels of the same files with different times and modes come out the
  same, with their entries in their order (RECORD last) and their content
  unchanged.
- The source archive of a clean checkout holds exactly the commit's files
  with the commit's time; one of a checkout with a changed tracked file is
  refused.
"""
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))
import release  # noqa: E402

EPOCH = 1700000000
failures = []


def check(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def tar_gz(entries, owner, mtime, umask, gzip_name, gzip_time):
    """ENTRIES (name, bytes or None for a directory, executable) as a
    tar.gz, packed the way one machine might."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data, executable in entries:
            info = tarfile.TarInfo(name)
            info.uid = info.gid = owner
            info.uname = info.gname = f"user{owner}"
            info.mtime = mtime
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o777 & ~umask
            else:
                info.size = len(data)
                info.mode = (0o777 if executable else 0o666) & ~umask
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    out = io.BytesIO()
    with gzip.GzipFile(filename=gzip_name, mode="wb", fileobj=out, mtime=gzip_time) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


FILES = [("pkg/", None, False), ("pkg/bin/", None, False), ("pkg/bin/tool", b"\x7fELF...", True),
         ("pkg/doc/", None, False), ("pkg/doc/README.md", b"# readme\n", False),
         ("pkg/doc/LICENSE", b"MIT\n", False)]

one = tar_gz(FILES, owner=1000, mtime=1, umask=0o022, gzip_name="one.tar", gzip_time=5)
other = tar_gz(list(reversed(FILES)), owner=0, mtime=999999, umask=0o077, gzip_name="x", gzip_time=7)
a, b = release.normalized_tar(one, EPOCH), release.normalized_tar(other, EPOCH)
check("two packings of one tree give the same bytes", a == b)
check("the gzip header has no file name and no time",
      a[3] & 0x08 == 0 and a[4:8] == b"\0\0\0\0", a[:10].hex())
with tarfile.open(fileobj=io.BytesIO(a)) as tar:
    members = tar.getmembers()
    names = [m.name for m in members]
    check("entries sorted by name", names == sorted(names), str(names))
    check("owner and group 0, without names",
          all((m.uid, m.gid, m.uname, m.gname) == (0, 0, "", "") for m in members))
    check("every time the release's", all(m.mtime == EPOCH for m in members))
    modes = {m.name: m.mode for m in members}
    check("0755 for directories and executables, 0644 for the rest",
          modes == {"pkg": 0o755, "pkg/bin": 0o755, "pkg/bin/tool": 0o755, "pkg/doc": 0o755,
                    "pkg/doc/README.md": 0o644, "pkg/doc/LICENSE": 0o644}, str(modes))
    check("content unchanged", tar.extractfile("pkg/doc/README.md").read() == b"# readme\n")
check("another release time gives other bytes", release.normalized_tar(one, EPOCH + 1) != a)


def wheel(stamp, mode):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name in ("pkg/__init__.py", "pkg/py.typed", "pkg-1.dist-info/METADATA",
                     "pkg-1.dist-info/RECORD"):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.external_attr = mode << 16
            z.writestr(info, f"content of {name}\n")
    return out.getvalue()


w1 = release.normalized_wheel(wheel((2020, 1, 2, 3, 4, 6), 0o100664), EPOCH)
w2 = release.normalized_wheel(wheel((2024, 5, 6, 7, 8, 10), 0o100600), EPOCH)
check("two wheels of one content give the same bytes", w1 == w2)
with zipfile.ZipFile(io.BytesIO(w1)) as z:
    infos = z.infolist()
    check("the wheel keeps its order, RECORD last", infos[-1].filename.endswith("/RECORD"))
    check("the wheel's times are the release's",
          all(i.date_time == (2023, 11, 14, 22, 13, 20) for i in infos), str(infos[0].date_time))
    check("the wheel's content unchanged",
          z.read("pkg/__init__.py") == b"content of pkg/__init__.py\n")

def _source_archive_checks(repo):
    def git(*args):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=repo,
                       check=True, capture_output=True,
                       env=dict(os.environ, GIT_COMMITTER_DATE=f"{EPOCH} +0000",
                                GIT_AUTHOR_DATE=f"{EPOCH} +0000"))
    git("init", "-q")
    os.makedirs(os.path.join(repo, "src"))
    for name, text in (("src/a.cc", "int a;\n"), ("README.md", "# r\n")):
        with open(os.path.join(repo, name), "w") as f:
            f.write(text)
    git("add", "-A")
    git("commit", "-q", "-m", "one")
    with open(os.path.join(repo, "untracked.txt"), "w") as f:
        f.write("not in the archive\n")
    source = release.source_archive(repo, "p-1", EPOCH)
    check("the source archive is the same bytes again", source == release.source_archive(repo, "p-1", EPOCH))
    with tarfile.open(fileobj=io.BytesIO(source)) as tar:
        files = sorted(m.name for m in tar.getmembers() if m.isfile())
        check("the source archive holds the commit's files, not the untracked one",
              files == ["p-1/README.md", "p-1/src/a.cc"], str(files))
    with open(os.path.join(repo, "src/a.cc"), "a") as f:
        f.write("int b;\n")
    refused = subprocess.run([sys.executable, "-c",
                              "import sys; sys.path.insert(0, sys.argv[1]); import release; "
                              "release.source_archive(sys.argv[2], 'p-1', 0)",
                              os.path.join(HERE, "..", "..", "cmake"), repo],
                             capture_output=True, text=True)
    check("a checkout with a changed tracked file is refused",
          refused.returncode != 0 and "differs from its last commit" in refused.stderr,
          refused.stderr)


# The source archive is git's: where git is missing (a machine set up with
# the base prerequisites only, from a copy of the tree), that part skips.
skipped = None
if shutil.which("git"):
    with tempfile.TemporaryDirectory() as repo:
        _source_archive_checks(repo)
else:
    skipped = "git is not installed (Debian: git): the source archive's checks did not run"

print(f"{len(failures)} failed" if failures else "all passed")
if not failures and skipped:
    print("SKIP: " + skipped)
    sys.exit(77)
sys.exit(1 if failures else 0)
