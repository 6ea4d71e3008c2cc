#!/usr/bin/env python3
"""The release's artifacts, the same bytes from every build of one commit.

  release.py normalize --source-dir DIR ARCHIVE...
      Rewrites each .tar.gz in place (run by CPack once it has packed an
      archive, cmake/CPackReproducible.cmake): entries sorted by name, owner
      and group 0 without names, every time the release's time, modes 0755
      for directories and executables and 0644 for the rest, gzip without a
      file name or time.

  release.py dist --source-dir DIR --dist DIR --name NAME --version VERSION
                  --wheel WHEEL --archives DIR...
      Fills DIST with the release: the binary archive of each build
      directory given, the source archive of HEAD (git archive), the wheel
      with its times set to the release's, and beside each its .sha256, the
      SHA256SUMS line of its final bytes.

The release's time is SOURCE_DATE_EPOCH when set, else the commit's time
(cmake/make_sbom.py, which the SBOM takes its time from too). Nothing else
of the machine goes in: not the builder's user, umask, file system order,
build path or clock.
"""
import argparse
import gzip
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_sbom import source_date_epoch  # noqa: E402


def fail(message):
    sys.exit(f"release: {message}")


def gzipped(data):
    out = io.BytesIO()
    # filename="" and mtime=0 leave the header without a name or time.
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
        gz.write(data)
    return out.getvalue()


def normalized_tar(data, epoch):
    """The tar archive DATA (plain or gzip) with its entries sorted and every
    field that tells of the machine that packed it fixed; gzip-compressed."""
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(data)) as src, \
            tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as dst:
        for member in sorted(src.getmembers(), key=lambda m: m.name):
            if not (member.isfile() or member.isdir() or member.issym()):
                fail(f"{member.name}: a release archive holds files, directories and links only")
            info = tarfile.TarInfo(member.name)
            info.type = member.type
            info.linkname = member.linkname
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            executable = member.isdir() or member.issym() or member.mode & 0o111
            info.mode = 0o755 if executable else 0o644
            content = None
            if member.isfile():
                content = src.extractfile(member).read()
                info.size = len(content)
            dst.addfile(info, io.BytesIO(content) if content is not None else None)
    return gzipped(out.getvalue())


def normalized_wheel(data, epoch):
    """The wheel DATA with its entries' times the release's and their modes
    fixed, in the order the wheel has them (its RECORD stays last). Its
    content, and so its RECORD, is unchanged."""
    # ZIP keeps local time to two seconds, from 1980 on.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, \
            zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as dst:
        for entry in src.infolist():
            info = zipfile.ZipInfo(entry.filename, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below counts
            executable = (entry.external_attr >> 16) & 0o111
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            dst.writestr(info, src.read(entry), compresslevel=9)
    return out.getvalue()


def write(path, data):
    """Writes PATH and, beside it, PATH.sha256 with the SHA256SUMS line of
    exactly those bytes."""
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".sha256", "w", encoding="utf-8") as f:
        f.write(f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(path)}\n")


def git(source_dir, *args, binary=False):
    done = subprocess.run(["git", *args], cwd=source_dir, capture_output=True,
                          text=not binary)
    if done.returncode != 0:
        fail(f"git {' '.join(args)} failed: {done.stderr if not binary else done.stderr.decode()}")
    return done.stdout


def source_archive(source_dir, prefix, epoch):
    """git archive of HEAD: the source the release's binaries were built
    from, which the licences' relinking offer refers to. Refused for a tree
    that differs from HEAD, whose binaries no commit's source would match."""
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=source_dir,
                         capture_output=True, text=True)
    if top.returncode != 0 or \
            os.path.realpath(top.stdout.strip()) != os.path.realpath(source_dir):
        fail(f"{source_dir} is not a git checkout: the release's source archive is made "
             "with git archive, so build the release from a clone")
    changed = git(source_dir, "status", "--porcelain", "--untracked-files=no")
    if changed:
        fail("the source tree differs from its last commit, so the release's source archive "
             "(HEAD) would not be the source of its binaries; commit or stash first:\n" + changed)
    # git's tar holds the commit's time, owner 0 and the tree's own order;
    # it goes through the same normalization as the binary archives, so
    # that neither git's version nor its gzip settings change the bytes.
    data = git(source_dir, "archive", "--format=tar", f"--prefix={prefix}/", "HEAD", binary=True)
    return normalized_tar(data, epoch)


def binary_archive(build_dir, name, version):
    found = sorted(f for f in os.listdir(build_dir)
                   if f.startswith(f"{name}-{version}-linux-") and f.endswith(".tar.gz"))
    if len(found) != 1:
        fail(f"{build_dir}: expected one {name}-{version}-linux-<arch>.tar.gz, found {found or 'none'}")
    return os.path.join(build_dir, found[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    norm = sub.add_parser("normalize")
    norm.add_argument("--source-dir", required=True)
    norm.add_argument("archives", nargs="+")
    dist = sub.add_parser("dist")
    for option in ("--source-dir", "--dist", "--name", "--version", "--wheel"):
        dist.add_argument(option, required=True)
    dist.add_argument("--archives", nargs="+", required=True, metavar="BUILD_DIR")
    args = ap.parse_args()
    epoch, _ = source_date_epoch(args.source_dir)

    if args.command == "normalize":
        for path in args.archives:
            with open(path, "rb") as f:
                data = normalized_tar(f.read(), epoch)
            with open(path, "wb") as f:
                f.write(data)
        return

    shutil.rmtree(args.dist, ignore_errors=True)
    os.makedirs(args.dist)
    made = []
    for build_dir in args.archives:
        archive = binary_archive(build_dir, args.name, args.version)
        with open(archive, "rb") as f:
            made.append((os.path.basename(archive), f.read()))
    prefix = f"{args.name}-{args.version}"
    made.append((f"{prefix}-source.tar.gz", source_archive(args.source_dir, prefix, epoch)))
    if not os.path.exists(args.wheel):
        fail(f"no wheel at {args.wheel}: see the configure output for what builds it")
    with open(args.wheel, "rb") as f:
        made.append((os.path.basename(args.wheel), normalized_wheel(f.read(), epoch)))
    for file_name, data in made:
        write(os.path.join(args.dist, file_name), data)
        print(f"release: {os.path.join(args.dist, file_name)}")


if __name__ == "__main__":
    main()
