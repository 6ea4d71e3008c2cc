#!/usr/bin/env python3
"""Writes the CycloneDX 1.5 SBOM of one release binary.

Run by CPack (cmake/CPackSbom.cmake) once the archive's files are staged, so
the checksum is that of the stripped binary that goes into the archive.

What the binary contains is read from the real link: the linker's map file
names every object file it loaded and every archive member it pulled in.
Each such file outside the build tree is traced to the Debian package that
owns it (dpkg -S), and that package to its source and version (dpkg-query):
the source package and version are what Debian's security tracker and other
advisory databases are keyed on. Debian's cross packages (e.g.
libc6-dev-arm64-cross 2.36-8cross1, source cross-toolchain-base) repackage
another source's build; the one they hold is the Built-Using entry whose
version is theirs without the "crossN" suffix (glibc 2.36-8).

A file that no Debian package owns but that lies in an unpacked Debian
package (a cross target's libsodium-dev, which tools/install-prerequisites.sh
unpacks with its DEBIAN/control) is that package's. Any other file that no
Debian package owns (another toolchain) is named by its file name; its version is what the file says (glibc's release banner in libc.a)
or what the compiler says (GCC's version for its runtime libraries, the
C library's version macros otherwise). A file that cannot be named or
versioned is still listed, without a version and with a warning, so that
the check of the archive fails on it rather than the SBOM hiding it.

Nothing in the document comes from the clock or from chance: its time is
SOURCE_DATE_EPOCH, else the commit's time, and its serial number is a
name-based UUID of the commit, the architecture and the binary's checksum.
No build path goes into it, only file names, so two builds of one commit
with one toolchain give the same bytes.
"""
import argparse
import collections
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import urllib.parse
import uuid
from datetime import datetime, timezone

PROP = "quorvane_backend_sidecar:"

# What is known of each library that can end up in the binary, and of the
# build tools: which Debian source packages and which file names are it,
# its CPE vendor and product, and the licence of the part that is linked in.
FAMILIES = [
    {
        "key": "glibc",
        "source": r"glibc",
        "files": r"(lib(c|m|m-[0-9.]+|mvec|pthread|dl|rt|util|resolv|anl|c_nonshared|BrokenLocale)\.a"
                 r"|[SgMr]?crt1\.o|grcrt1\.o|crt[in]\.o)",
        "cpe": ("gnu", "glibc"),
        "license": "LGPL-2.1-or-later",
        "description": "GNU C Library",
    },
    {
        "key": "gcc",
        "source": r"gcc(-[0-9]+)?",
        "files": r"(lib(stdc\+\+|stdc\+\+fs|stdc\+\+exp|supc\+\+|gcc|gcc_eh|atomic)\.a"
                 r"|crt(begin|end)[STP]?\.o|crtfastmath\.o|crtprec[0-9]+\.o)",
        "cpe": ("gnu", "gcc"),
        "license": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "description": "GCC runtime libraries (libstdc++, libgcc)",
    },
    {
        "key": "libsodium",
        "source": r"libsodium",
        "files": r"libsodium\.a",
        "cpe": ("libsodium_project", "libsodium"),
        "license": "ISC",
        "description": "libsodium (the client library's HMAC-SHA256)",
    },
    {
        "key": "binutils",
        "source": r"binutils",
        "files": None,
        "cpe": ("gnu", "binutils"),
        "license": None,
        "description": "GNU Binutils",
    },
]


def warn(message):
    print(f"SBOM: warning: {message}", file=sys.stderr)


def run(*cmd, cwd=None, any_status=False):
    """Output of a command, or None when it cannot be run or, unless
    `any_status`, fails."""
    try:
        done = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=dict(os.environ, LC_ALL="C"))
    except OSError:
        return None
    return done.stdout if done.returncode == 0 or any_status else None


def family_of_source(source):
    return next((f for f in FAMILIES if re.fullmatch(f["source"], source)), None)


def family_of_file(name):
    return next((f for f in FAMILIES if f["files"] and re.fullmatch(f["files"], name)), None)


def upstream_version(debian_version):
    """2.36-9+deb12u4 -> 2.36, 1:2.3-1 -> 2.3: the version CPE dictionaries use."""
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    return re.split(r"[+~]", v, maxsplit=1)[0]


def cpe(family, version):
    if not family or not version:
        return None
    vendor, product = family["cpe"]
    return f"cpe:2.3:a:{vendor}:{product}:{version}:*:*:*:*:*:*:*"


def distro():
    """(debian, debian-12) from os-release: the purl's namespace, and its
    qualifier that tells which release's packages."""
    fields = {}
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    fields[key] = value.strip('"')
            break
        except OSError:
            continue
    name = fields.get("ID", "debian")
    release = f"{name}-{fields['VERSION_ID']}" if fields.get("VERSION_ID") else None
    return name, release


def purl_deb(source, version):
    q = urllib.parse.quote
    qualifiers = "arch=source" + (f"&distro={DISTRO_RELEASE}" if DISTRO_RELEASE else "")
    return f"pkg:deb/{DISTRO}/{q(source, safe='')}@{q(version, safe='')}?{qualifiers}"


def purl_generic(name, version):
    q = urllib.parse.quote
    return f"pkg:generic/{q(name, safe='')}" + (f"@{q(version, safe='')}" if version else "")


# --- What the linker used ----------------------------------------------------

def files_used(map_path, build_dir):
    """Absolute paths of the object files loaded and the archives that gave at
    least one member, from the map file of GNU ld (or gold) or of lld; the
    build tree's own are left out."""
    used = []
    archives_used = set()
    loaded = []
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            # At the start of a line only in the list of archive members
            # pulled in; the memory map below it indents its file names.
            m = re.match(r"^(\S[^(]*\.a)\(([^()]*)\)", line)
            if m:
                archives_used.add(m.group(1))
            m = re.match(r"^LOAD (.+)$", line.rstrip("\n"))
            if m:
                loaded.append(m.group(1))
            # lld names the input of each output section as FILE:(SECTION)
            # or ARCHIVE(MEMBER):(SECTION).
            m = re.search(r"\s(/[^\s()]+\.a)\([^()]+\):\(", line)
            if m:
                archives_used.add(m.group(1))
            m = re.search(r"\s(/[^\s()]+\.o):\(", line)
            if m:
                loaded.append(m.group(1))
    own = os.path.realpath(build_dir) + os.sep if build_dir else None
    # An archive counts only when a member was taken from it (libm-2.36.a
    # is searched in a static C++ link, yet gives nothing); an object file
    # counts whenever it is loaded.
    # A shared object (or the linker script libc.so) a shared library is
    # linked against is not contained in it: the system supplies it.
    shared = re.compile(r".*\.so(\.[0-9]+)*")
    loaded = [p for p in loaded if not p.endswith(".a") and not shared.fullmatch(p)]
    for path in sorted(archives_used) + loaded:
        if not os.path.isabs(path):
            continue  # the launcher's own objects, relative to the build tree
        if own and os.path.realpath(path).startswith(own):
            continue
        used.append(os.path.normpath(path))
    return sorted(set(used))


# --- Who owns a file ---------------------------------------------------------

def dpkg_owners(paths):
    """{path: package} for each path a Debian package owns. Tries the path as
    written, then with links resolved, then its twin across the merged /usr."""
    candidates = {}
    for p in paths:
        real = os.path.realpath(p)
        forms = [p, real]
        for form in (p, real):
            if form.startswith("/usr/"):
                forms.append(form[4:])
            else:
                forms.append("/usr" + form)
        candidates[p] = list(dict.fromkeys(forms))
    every = sorted({form for forms in candidates.values() for form in forms})
    owner_of = {}
    if every:
        # dpkg fails when any one path has no owner; the others are still
        # listed.
        out = run("dpkg", "-S", *every, any_status=True) or ""
        for line in out.splitlines():
            if line.startswith("diversion "):
                continue
            pkgs, sep, path = line.partition(": ")
            if sep:
                owner_of.setdefault(path.strip(), pkgs.split(", ")[0])
    result = {}
    for p, forms in candidates.items():
        for form in forms:
            if form in owner_of:
                result[p] = owner_of[form]
                break
    return result


def deb_origin(package):
    """(source, version, package line, how) for an installed package; for a
    Debian cross package, the source it repackages, from Built-Using."""
    out = run("dpkg-query", "-W", "-f",
              "${Package}\t${Version}\t${source:Package}\t${source:Version}\t${Built-Using}", package)
    if not out:
        return None
    name, version, source, source_version, built_using = (out.split("\t") + [""] * 5)[:5]
    line = f"{name} {version}"
    m = re.fullmatch(r"(.+)cross[0-9]+", version)
    if m and built_using.strip():
        entries = re.findall(r"([a-z0-9][a-z0-9+.-]*) \(= ([^)]+)\)", built_using)
        held = [e for e in entries if e[1] == m.group(1)] or (entries if len(entries) == 1 else [])
        if len(held) == 1:
            return held[0][0], held[0][1], line, f"dpkg: Built-Using of {name} {version}"
        warn(f"{name} {version} is a cross package whose Built-Using ({built_using}) "
             f"does not say which source it holds; its own source {source} is given")
    return source, source_version, line, f"dpkg: source of {name} {version}"


def unpacked_origin(path):
    """(source, version, package line, how) for a file of a Debian package
    unpacked by dpkg-deb -R: the DEBIAN/control of the nearest directory
    above it that has one."""
    d = os.path.dirname(os.path.realpath(path))
    while d != os.path.dirname(d):
        control = os.path.join(d, "DEBIAN", "control")
        if os.path.isfile(control):
            fields = {}
            with open(control, encoding="utf-8") as f:
                for line in f:
                    key, sep, value = line.partition(":")
                    if sep and not line[0].isspace():
                        fields[key] = value.strip()
            name, version = fields.get("Package"), fields.get("Version")
            if not name or not version:
                return None
            source, _, source_version = fields.get("Source", name).partition(" ")
            source_version = source_version.strip("()") or version
            line = f"{name}:{fields.get('Architecture', '')} {version}"
            return source, source_version, line, f"DEBIAN/control of the unpacked {name}"
        d = os.path.dirname(d)
    return None


# --- Versions the files or the compiler tell --------------------------------

def glibc_version(files, compiler):
    for path in files:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        m = re.search(rb"GNU C Library \(([^)]*)\) [a-z ]*release version ([0-9][0-9.]*[0-9])", data)
        if m:
            return m.group(2).decode(), f"{os.path.basename(path)}: GNU C Library ({m.group(1).decode()})"
    out = run(compiler, "-E", "-dM", "-include", "features.h", "-x", "c", os.devnull) \
        if compiler else None
    if out:
        major = re.search(r"#define __GLIBC__ (\d+)", out)
        minor = re.search(r"#define __GLIBC_MINOR__ (\d+)", out)
        if major and minor:
            return f"{major.group(1)}.{minor.group(1)}", "compiler: __GLIBC__ and __GLIBC_MINOR__ of features.h"
    return None, None


def gcc_version(compiler):
    if not compiler:
        return None, None
    banner = run(compiler, "--version") or ""
    version = (run(compiler, "-dumpfullversion") or "").strip()
    if version and ("GCC" in banner or "Free Software Foundation" in banner):
        return version, f"compiler: {os.path.basename(compiler)} -dumpfullversion"
    return None, None


def tool_version(path):
    """The last version outside parentheses in the first line of --version:
    12.2.0 of "g++ (Debian 12.2.0-14) 12.2.0", 2.40 of "GNU ld (GNU Binutils
    for Debian) 2.40", 14.0.6 of "Debian LLD 14.0.6 (compatible with GNU linkers)"."""
    first = ((run(path, "--version") or "").splitlines() or [""])[0]
    found = re.findall(r"\d+(?:\.\d+)+", re.sub(r"\([^)]*\)", "", first))
    return found[-1] if found else None


# --- Components --------------------------------------------------------------

def components_from(files, compiler):
    owners = dpkg_owners(files)
    groups = {}
    unowned = collections.defaultdict(list)
    for path in files:
        package = owners.get(path)
        origin = deb_origin(package) if package else unpacked_origin(path)
        if origin:
            source, version, line, how = origin
            g = groups.setdefault(("deb", source, version), {"files": set(), "packages": set(), "how": set()})
            g["files"].add(os.path.basename(path))
            g["packages"].add(line)
            g["how"].add(how)
        else:
            family = family_of_file(os.path.basename(path))
            unowned[family["key"] if family else os.path.basename(path)].append(path)

    result = []
    for (_, source, version), g in sorted(groups.items()):
        family = family_of_source(source)
        result.append(component(
            name=source, version=version, purl=purl_deb(source, version),
            family=family, cpe_version=upstream_version(version),
            props=[("debian-packages", ", ".join(sorted(g["packages"]))),
                   ("files", " ".join(sorted(g["files"]))),
                   ("version-from", "; ".join(sorted(g["how"])))]))
    for key, paths in sorted(unowned.items()):
        family = next((f for f in FAMILIES if f["key"] == key), None)
        if key == "glibc":
            version, how = glibc_version(paths, compiler)
        elif key == "gcc":
            version, how = gcc_version(compiler)
        else:
            version, how = None, None
        if not version:
            warn(f"no package owns {', '.join(paths)} and nothing tells its version: "
                 "listed without a version")
        result.append(component(
            name=key, version=version, purl=purl_generic(key, version),
            family=family, cpe_version=version,
            props=[("files", " ".join(sorted({os.path.basename(p) for p in paths}))),
                   ("version-from", how or "unknown")]))
    return result


def merged(first, second):
    """The components of both lists, one per bom-ref: where both list one,
    its files and Debian packages are those of both."""
    by_ref = {c["bom-ref"]: json.loads(json.dumps(c)) for c in first}
    for c in second:
        have = by_ref.get(c["bom-ref"])
        if have is None:
            by_ref[c["bom-ref"]] = c
            continue
        props = {p["name"]: p for p in have["properties"]}
        for p in c["properties"]:
            mine = props.get(p["name"])
            if mine is None:
                have["properties"].append(p)
            elif p["name"] in (PROP + "files", PROP + "debian-packages", PROP + "version-from"):
                sep = " " if p["name"] == PROP + "files" else ", " if p["name"].endswith("packages") else "; "
                mine["value"] = sep.join(sorted(set(mine["value"].split(sep)) | set(p["value"].split(sep))))
    return [by_ref[ref] for ref in sorted(by_ref)]


def own_library(path, kind, args):
    """The client library's shared object or static archive as a component."""
    with open(path, "rb") as f:
        sha256 = hashlib.sha256(f.read()).hexdigest()
    purl = f"pkg:generic/quorvane_client@{args.version}?arch={args.arch}"
    return {
        "type": "library",
        "bom-ref": f"{purl}&linkage={kind}",
        "name": "quorvane_client",
        "version": args.version,
        "description": f"the application's client library ({kind})",
        "licenses": [{"license": {"id": "MIT"}}],
        "hashes": [{"alg": "SHA-256", "content": sha256}],
        "purl": purl,
        "properties": [{"name": PROP + k, "value": v} for k, v in [
            ("file", os.path.basename(path)),
            ("linkage", kind),
            ("version-from", "the project's version"),
        ]],
    }


def component(name, version, purl, family, cpe_version, props):
    c = {"type": "library", "bom-ref": purl or name, "name": name}
    if version:
        c["version"] = version
    if family:
        c["description"] = family["description"]
    if family and family["license"]:
        c["licenses"] = [{"expression": family["license"]}]
    if purl:
        c["purl"] = purl
    c_cpe = cpe(family, cpe_version)
    if c_cpe:
        c["cpe"] = c_cpe
    c["properties"] = [{"name": PROP + k, "value": v} for k, v in props if v]
    return c


def build_tool(path, role, fallback_family):
    """The compiler or linker as a component: its own version, and the source
    package and version it was built from where Debian packages it."""
    real = os.path.realpath(path)
    name = os.path.basename(real)
    version = tool_version(path)
    c = {"type": "application", "bom-ref": f"build-tool:{name}", "name": name}
    if version:
        c["version"] = version
    c["description"] = role
    package = dpkg_owners([real]).get(real)
    origin = deb_origin(package) if package else None
    family = family_of_source(origin[0]) if origin else \
        next(f for f in FAMILIES if f["key"] == fallback_family)
    if cpe(family, version):
        c["cpe"] = cpe(family, version)
    if origin:
        source, source_version, line, _ = origin
        c["purl"] = purl_deb(source, source_version)
        c["properties"] = [{"name": PROP + "debian-packages", "value": line}]
    return c


# --- Where the source came from ----------------------------------------------

def source_identity(source_dir):
    """(commit, commit time, modified): from git when the source tree is a
    checkout, else from the file `git archive` filled in (cmake/source_commit.txt).
    Either way the same values, so a checkout and a source archive of one
    commit give the same SBOM."""
    top = (run("git", "rev-parse", "--show-toplevel", cwd=source_dir) or "").strip()
    if top and os.path.realpath(top) == os.path.realpath(source_dir):
        commit = (run("git", "rev-parse", "HEAD", cwd=source_dir) or "").strip()
        when = (run("git", "log", "-1", "--format=%ct", "HEAD", cwd=source_dir) or "").strip()
        if commit and when:
            modified = run("git", "diff", "--quiet", "HEAD", cwd=source_dir) is None
            return commit, int(when), modified
    fields = {}
    try:
        with open(os.path.join(source_dir, "cmake", "source_commit.txt"), encoding="utf-8") as f:
            for line in f:
                if not line.startswith("#"):
                    key, _, value = line.strip().partition(" ")
                    fields[key] = value
    except OSError:
        pass
    if re.fullmatch(r"[0-9a-f]{40,64}", fields.get("commit", "")) and fields.get("time", "").isdigit():
        return fields["commit"], int(fields["time"]), False
    return None, None, False


def source_date_epoch(source_dir):
    """(seconds, where from): SOURCE_DATE_EPOCH when set, else the commit's
    time. The release archives take their files' times from it too."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"]), "SOURCE_DATE_EPOCH"
    _, commit_time, _ = source_identity(source_dir)
    if commit_time is not None:
        return commit_time, "commit time"
    # A tarball keeps its files' times, so every build of one tarball agrees.
    warn("no commit and no SOURCE_DATE_EPOCH: the time is that of CMakeLists.txt")
    return int(os.stat(os.path.join(source_dir, "CMakeLists.txt")).st_mtime), \
        "modification time of CMakeLists.txt"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True, help="the binary as it goes into the archive")
    ap.add_argument("--output", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--arch", required=True)
    ap.add_argument("--linkage", choices=["static", "dynamic"], required=True)
    ap.add_argument("--link-map", help="the linker's map file of the binary's link (static builds)")
    ap.add_argument("--compiler", required=True)
    ap.add_argument("--link-flags", default="", help="the link flags, for -fuse-ld")
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--client-library", help="the client library's shared object as it goes "
                    "into the archive (its real file, libquorvane_client.so.1.x.y)")
    ap.add_argument("--client-archive", help="the client library's static archive, likewise")
    ap.add_argument("--client-link-map", help="the linker's map file of the shared object")
    args = ap.parse_args()

    with open(args.binary, "rb") as f:
        sha256 = hashlib.sha256(f.read()).hexdigest()

    commit, _, modified = source_identity(args.source_dir)
    epoch, epoch_from = source_date_epoch(args.source_dir)
    timestamp = datetime.fromtimestamp(epoch, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")

    if args.linkage == "static":
        if not args.link_map or not os.path.exists(args.link_map):
            sys.exit(f"SBOM: the link map {args.link_map} is missing: relink the launcher")
        components = components_from(files_used(args.link_map, args.build_dir), args.compiler)
    else:
        # Linked dynamically, it contains none of the libraries: the system
        # supplies them at run time, and its package manager accounts for them.
        components = []
    launcher_refs = [c["bom-ref"] for c in components]

    # The client library beside the launcher: what its shared object
    # contains, from its own link map (it always links the C++ runtime and
    # libsodium in), and its static archive, which carries libsodium's
    # objects and leaves the C++ runtime to the program that links it.
    client = []
    if args.client_library:
        if not args.client_link_map or not os.path.exists(args.client_link_map):
            sys.exit(f"SBOM: the link map {args.client_link_map} is missing: relink the library")
        in_library = components_from(files_used(args.client_link_map, args.build_dir), args.compiler)
        components = merged(components, in_library)
        library_refs = [c["bom-ref"] for c in in_library]
        sodium_refs = [c["bom-ref"] for c in in_library if c["name"] == "libsodium"]
        for path, kind, refs in ((args.client_library, "shared", library_refs),
                                 (args.client_archive, "static", sodium_refs)):
            if path:
                client.append((own_library(path, kind, args), refs))

    # The linker the compiler runs: its default, or the one -fuse-ld names.
    fuse_ld = [f for f in shlex.split(args.link_flags) if f.startswith("-fuse-ld=")][-1:]
    linker_name = "ld." + fuse_ld[0].split("=", 1)[1] if fuse_ld else "ld"
    linker = (run(args.compiler, f"-print-prog-name={linker_name}") or linker_name).strip()
    linker = shutil.which(linker) or linker
    tools = [build_tool(args.compiler, "C++ compiler", "gcc"),
             build_tool(linker, "linker", "binutils")]

    launcher_ref = f"pkg:generic/{args.name}@{args.version}?arch={args.arch}"
    launcher = {
        "type": "application",
        "bom-ref": launcher_ref,
        "name": args.name,
        "version": args.version,
        "licenses": [{"license": {"id": "MIT"}}],
        "hashes": [{"alg": "SHA-256", "content": sha256}],
        "purl": launcher_ref,
        "properties": [{"name": PROP + k, "value": v} for k, v in [
            ("commit", commit or "unknown"),
            ("source-modified", "true" if modified else None),
            ("architecture", args.arch),
            ("linkage", args.linkage),
            ("binary", os.path.basename(args.binary)),
            ("timestamp-from", epoch_from),
        ] if v],
    }
    serial = uuid.uuid5(uuid.NAMESPACE_URL,
                        f"urn:{args.name}:sbom:{commit or 'unknown'}:{args.arch}:{sha256}")
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "metadata": {
            "timestamp": timestamp,
            "tools": {"components": [{
                "type": "application", "name": os.path.basename(__file__),
                "version": args.version,
                "description": f"the SBOM generator of {args.name}"}]},
            "component": launcher,
        },
        "components": [library for library, _ in client] + components,
        # The static link makes the launcher contain each component, and
        # the client library those its link map names.
        "dependencies": ([{"ref": launcher_ref, "dependsOn": launcher_refs}] if launcher_refs else [])
                        + [{"ref": library["bom-ref"], "dependsOn": refs} for library, refs in client]
                        + [{"ref": c["bom-ref"], "dependsOn": []} for c in components],
        # How the binary was made: the compiler and the linker that built it.
        "formulation": [{
            "bom-ref": "build",
            "components": tools,
            "workflows": [{
                "bom-ref": "build:link",
                "uid": "link",
                "name": f"compile and link {args.name}",
                "taskTypes": ["build"],
                "outputs": [{"resource": {"ref": launcher_ref}}],
            }],
        }],
    }
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, ensure_ascii=False)
        f.write("\n")


DISTRO, DISTRO_RELEASE = distro()

if __name__ == "__main__":
    main()
