#!/usr/bin/env python3
"""Makes a real release archive with CPack and shows that check_sbom.py
passes it and fails each broken variant of it.

Usage: check_sbom_test.py CPACK CPACK_CONFIG ARCH COMPILER

The variants: the SBOM's checksum changed, the binary changed under an
unchanged SBOM, a component's version removed, a Debian package version
that this machine does not have, the SBOM left out. And the SBOM of a toolchain that no
Debian package owns (copies of this toolchain's libraries): the versions
the files and the compiler tell pass, a library nothing can version fails.
"""
import copy
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_sbom.py")
GENERATOR = os.path.join(HERE, "..", "..", "cmake", "make_sbom.py")
NAME = "quorvane_backend_sidecar"
SBOM = f"share/doc/{NAME}/{NAME}.cdx.json"
BINARY = f"bin/{NAME}"

cpack, config, arch, compiler = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="sbom-test-")
failures = []


def read_archive(path):
    with tarfile.open(path) as tar:
        return [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]


def write_archive(path, entries, replace):
    """The archive again, with the members named in replace given new bytes."""
    with tarfile.open(path, "w:gz") as tar:
        for member, data in entries:
            rel = member.name.split("/", 1)[-1]
            if rel in replace:
                data = replace[rel]
                member = copy.copy(member)
                member.size = len(data)
            tar.addfile(member, io.BytesIO(data) if data is not None else None)


def run_check(path):
    done = subprocess.run([sys.executable, CHECK, path, arch], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def expect(case, path, passes, message=None):
    rc, out = run_check(path)
    if passes and rc == 0:
        print(f"ok: {case}: the check passes")
    elif not passes and rc != 0 and (message is None or re.search(message, out)):
        print(f"ok: {case}: the check fails ({next(l for l in out.splitlines() if l.startswith('FAILED'))})")
    else:
        print(f"FAILED: {case}: the check {'failed' if rc else 'passed'}, "
              f"expected it to {'pass' if passes else 'fail on ' + str(message)}:\n{out}")
        failures.append(case)


def edited(doc, change):
    copy = json.loads(json.dumps(doc))
    change(copy)
    return (json.dumps(copy, indent=2) + "\n").encode()


def toolchain_file(name):
    return subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                          text=True, check=True).stdout.strip()


def foreign_toolchain_sbom(binary_bytes, copies):
    """An SBOM made by the generator from a link map that names copies of this
    toolchain's libraries, which no Debian package owns. copies: {copy's
    name: the toolchain's library it copies}."""
    libs = os.path.join(work, "foreign")
    os.makedirs(libs, exist_ok=True)
    names = {}
    for name, original in copies.items():
        names[name] = os.path.join(libs, name)
        shutil.copy(toolchain_file(original), names[name])
    link_map = os.path.join(work, "foreign.map")
    with open(link_map, "w") as f:
        f.write("Archive member included to satisfy reference by file (symbol)\n\n")
        for path in names.values():
            f.write(f"{path}(member.o)\n                              main.o (symbol)\n")
        f.write("\nLinker script and memory map\n\n")
        f.write("LOAD main.o\n" + "".join(f"LOAD {p}\n" for p in names.values()))
    binary = os.path.join(work, "foreign-binary")
    with open(binary, "wb") as f:
        f.write(binary_bytes)
    out = os.path.join(work, "foreign.cdx.json")
    subprocess.run([sys.executable, GENERATOR, "--binary", binary, "--output", out,
                    "--name", NAME, "--version", "0", "--arch", arch, "--linkage", "static",
                    "--link-map", link_map, "--compiler", compiler,
                    "--source-dir", os.path.join(HERE, "..", ".."),
                    "--build-dir", os.path.join(work, "build")],
                   check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


try:
    subprocess.run([cpack, "--config", config, "-B", work], check=True,
                   stdout=subprocess.DEVNULL)
    archive = next(os.path.join(work, f) for f in os.listdir(work) if f.endswith(".tar.gz"))
    entries = read_archive(archive)
    files = {m.name.split("/", 1)[-1]: data for m, data in entries}
    doc = json.loads(files[SBOM])
    expect("the archive as CPack made it", archive, passes=True)

    # The first of what the binaries contain (the client library's own
    # entries come before them).
    def first_component(change):
        return lambda d: change(next(c for c in d["components"] if c["name"] != "quorvane_client"))

    client_so = next(f for f, data in files.items()
                     if data is not None and re.fullmatch(r"lib/libquorvane_client\.so\.[0-9.]+", f))

    def without_libsodium(d):
        sodium = [c["bom-ref"] for c in d["components"] if c["name"] == "libsodium"]
        d["components"] = [c for c in d["components"] if c["name"] != "libsodium"]
        for dep in d["dependencies"]:
            dep["dependsOn"] = [r for r in dep["dependsOn"] if r not in sodium]
        d["dependencies"] = [dep for dep in d["dependencies"] if dep["ref"] not in sodium]

    def wrong_package_version(c):
        for p in c["properties"]:
            if p["name"].endswith(":debian-packages"):
                p["value"] = re.sub(r" [^ ,]+", " 0.0-0", p["value"], count=1)

    cases = [
        ("a wrong checksum in the SBOM", {SBOM: edited(doc, lambda d: d["metadata"]["component"]["hashes"][0]
                                                      .update(content="0" * 64))}, "SHA-256"),
        ("a changed binary under its old SBOM", {BINARY: files[BINARY] + b"\0"}, "SHA-256"),
        ("a component without a version", {SBOM: edited(doc, first_component(lambda c: c.pop("version")))},
         "has a version"),
        ("a Debian package version this machine does not have",
         {SBOM: edited(doc, first_component(wrong_package_version))}, "installed here"),
        ("no SBOM in the archive", {SBOM: None}, "holds the SBOM"),
        ("a changed client library under its old SBOM", {client_so: files[client_so] + b"\0"},
         client_so.split("/")[-1] + ": the SBOM's SHA-256"),
        ("libsodium left out of the SBOM", {SBOM: edited(doc, without_libsodium)}, "contains libsodium"),
    ]
    for case, replace, message in cases:
        variant = os.path.join(work, re.sub(r"\W+", "-", case) + ".tar.gz")
        if replace.get(SBOM, b"") is None:
            write_archive(variant, [(m, d) for m, d in entries if m.name.split("/", 1)[-1] != SBOM], {})
        else:
            write_archive(variant, entries, replace)
        expect(case, variant, passes=False, message=message)

    # Another toolchain: versions from the files (glibc's banner in libc.a)
    # and the compiler (GCC's version); a library nothing versions fails.
    known = {"libc.a": "libc.a", "libstdc++.a": "libstdc++.a"}
    foreign = foreign_toolchain_sbom(files[BINARY], known)
    found = {c["name"]: c for c in json.loads(foreign)["components"]}
    with open(toolchain_file("libc.a"), "rb") as f:
        banner = re.search(rb"release version ([0-9.]*[0-9])", f.read())
    gcc = subprocess.run([compiler, "-dumpfullversion"], capture_output=True, text=True).stdout.strip()
    expected = {"glibc": banner.group(1).decode(), "gcc": gcc}
    got = {n: c.get("version") for n, c in found.items()}
    if got == expected and all(c["purl"].startswith("pkg:generic/") for c in found.values()):
        print(f"ok: a toolchain no package owns: versions {got} from the files and the compiler")
    else:
        print(f"FAILED: a toolchain no package owns: expected {expected}, got {got}")
        failures.append("foreign toolchain")
    # The launcher's toolchain alone: the archive without the client library.
    entries = [(m, d) for m, d in entries if not re.match(r"[^/]+/(lib|include)(/|$)", m.name)]
    variant = os.path.join(work, "foreign.tar.gz")
    write_archive(variant, entries, {SBOM: foreign})
    expect("a toolchain no package owns", variant, passes=True)
    variant = os.path.join(work, "foreign-unknown.tar.gz")
    write_archive(variant, entries,
                  {SBOM: foreign_toolchain_sbom(files[BINARY], dict(known, **{"libunknown.a": "libc.a"}))})
    expect("a library that nothing versions", variant, passes=False, message="libunknown.a: has a version")
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"{len(failures)} of the cases went wrong" if failures else "every case went as expected")
sys.exit(1 if failures else 0)
