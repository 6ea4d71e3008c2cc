#!/usr/bin/env python3
"""Checks the SBOM in a release archive against the binary in the same archive.

Usage: check_sbom.py ARCHIVE [ARCH]

- the archive holds bin/quorvane_backend_sidecar and beside the README
  share/doc/quorvane_backend_sidecar/quorvane_backend_sidecar.cdx.json;
- the SBOM's SHA-256 of the launcher is that of the binary in the archive,
  and its architecture is ARCH when given;
- a static binary lists components, a dynamic one none;
- the client library beside it (lib/libquorvane_client.so.1.x.y and
  lib/libquorvane_client.a) is listed with the SHA-256 of each file, and
  what its shared object contains, libsodium among it (ISC);
- every component has a version, a purl that carries it, and says where
  the version came from; when that was a Debian package, this machine has
  that package at that version, and the package holds that component at
  that version: its source, or for a cross package its Built-Using (the
  check runs where the archive was made).

Prints one line per check and exits 1 when any fails. The schema itself is
checked by the CycloneDX validator (tests/release/sbom-validator).
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import urllib.parse

NAME = "quorvane_backend_sidecar"
PROP = NAME + ":"
failed = False


def check(description, ok, detail=""):
    global failed
    if ok:
        print(f"ok: {description}")
    else:
        print(f"FAILED: {description}" + (f" ({detail})" if detail else ""))
        failed = True
    return ok


def props(component):
    return {p["name"][len(PROP):]: p["value"] for p in component.get("properties", [])
            if p["name"].startswith(PROP)}


def installed(package):
    """(version, source, source version, Built-Using) of an installed package."""
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f",
                               "${Version}\t${source:Package}\t${source:Version}\t${Built-Using}",
                               package], capture_output=True, text=True)
    except OSError:
        return None
    return (done.stdout.split("\t") + [""] * 4)[:4] if done.returncode == 0 else None


def unpacked(package):
    """The same for a cross target's package unpacked by
    tools/install-prerequisites.sh (NAME:ARCH), from its DEBIAN/control."""
    name, _, arch = package.partition(":")
    root = os.environ.get("QUORVANE_CROSS_SODIUM_ROOT", "/opt/quorvane-cross")
    for control in sorted(glob.glob(os.path.join(root, "*", "DEBIAN", "control"))):
        with open(control, encoding="utf-8") as f:
            fields = dict(line.rstrip("\n").split(": ", 1) for line in f
                          if ": " in line and not line[0].isspace())
        if (fields.get("Package"), fields.get("Architecture")) == (name, arch):
            source, _, source_version = fields.get("Source", name).partition(" ")
            return fields["Version"], source, source_version.strip("()") or fields["Version"], ""
    return None


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    archive = sys.argv[1]
    arch = sys.argv[2] if len(sys.argv) == 3 else None
    with tarfile.open(archive) as tar:
        members = {m.name.split("/", 1)[-1]: m for m in tar.getmembers() if m.isfile()}
        binary = members.get(f"bin/{NAME}")
        sbom = members.get(f"share/doc/{NAME}/{NAME}.cdx.json")
        if not check("the archive holds the binary", binary is not None) or \
                not check("the archive holds the SBOM beside the README", sbom is not None):
            return
        binary_sha = hashlib.sha256(tar.extractfile(binary).read()).hexdigest()
        doc = json.load(tar.extractfile(sbom))
        client_files = {name.rsplit("/", 1)[-1]: hashlib.sha256(tar.extractfile(m).read()).hexdigest()
                        for name, m in members.items()
                        if re.fullmatch(r"lib/libquorvane_client\.(a|so\.[0-9.]+)", name)}

    launcher = doc.get("metadata", {}).get("component", {})
    hashes = {h.get("alg"): h.get("content") for h in launcher.get("hashes", [])}
    check("the SBOM describes the launcher", launcher.get("name") == NAME, launcher.get("name"))
    check("the SBOM's SHA-256 is that of the binary in the archive",
          hashes.get("SHA-256") == binary_sha,
          f"SBOM {hashes.get('SHA-256')}, binary {binary_sha}")
    launcher_props = props(launcher)
    if arch:
        check(f"built for {arch}", launcher_props.get("architecture") == arch,
              launcher_props.get("architecture"))
    every = doc.get("components", [])
    libraries = [c for c in every if c.get("name") == "quorvane_client"]
    components = [c for c in every if c.get("name") != "quorvane_client"]
    linkage = launcher_props.get("linkage")
    dependencies = {d.get("ref"): d.get("dependsOn", []) for d in doc.get("dependencies", [])}
    launcher_parts = dependencies.get(launcher.get("bom-ref"), [])
    if linkage == "static":
        check("a static binary lists what it contains", len(launcher_parts) > 0)
    else:
        check("a dynamic binary lists no static components",
              linkage == "dynamic" and not launcher_parts, f"linkage {linkage}")

    listed = {props(c).get("file"): c for c in libraries}
    check("the SBOM lists the client library's files in the archive, and no other",
          sorted(listed) == sorted(client_files), f"listed {sorted(listed)}, in the archive {sorted(client_files)}")
    for file, sha in sorted(client_files.items()):
        c = listed.get(file)
        if c is None:
            continue
        hashes = {h.get("alg"): h.get("content") for h in c.get("hashes", [])}
        check(f"{file}: the SBOM's SHA-256 is that of the file in the archive",
              hashes.get("SHA-256") == sha, f"SBOM {hashes.get('SHA-256')}, file {sha}")
        parts = {ref.split("/")[-1].split("@")[0] for ref in dependencies.get(c.get("bom-ref"), [])}
        check(f"{file}: contains libsodium", "libsodium" in parts, ", ".join(sorted(parts)))
    for c in components:
        if c.get("name") == "libsodium":
            check("libsodium: licence ISC",
                  c.get("licenses") == [{"expression": "ISC"}], json.dumps(c.get("licenses")))

    for c in components:
        name, version, p = c.get("name", "?"), c.get("version"), props(c)
        if not check(f"{name}: has a version", bool(version)):
            continue
        purl = c.get("purl", "")
        check(f"{name} {version}: its purl carries the version",
              urllib.parse.unquote(purl.partition("@")[2].partition("?")[0]) == version, purl)
        check(f"{name} {version}: says where the version came from",
              p.get("version-from", "unknown") != "unknown")
        for line in filter(None, p.get("debian-packages", "").split(", ")):
            package, _, recorded = line.partition(" ")
            here = installed(package) or unpacked(package)
            if here is None:
                print(f"note: {name}: {package} is not installed here; its version is not compared")
                continue
            version_here, source, source_version, built_using = here
            check(f"{name} {version}: taken from {package} {recorded}, installed here",
                  version_here == recorded, f"installed here: {version_here}")
            # A cross package's own source (cross-toolchain-base) is no
            # version an advisory names: it must be the source it holds.
            if re.fullmatch(r".+cross[0-9]+", recorded):
                check(f"{name} {version}: is what the cross package {package} holds (Built-Using)",
                      f"{name} (= {version})" in built_using, f"Built-Using: {built_using}")
            else:
                check(f"{name} {version}: is the source of {package}",
                      (source, source_version) == (name, version), f"source {source} {source_version}")


if __name__ == "__main__":
    main()
    sys.exit(1 if failed else 0)
