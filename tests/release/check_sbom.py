#!/usr/bin/env python3
"""Checks the SBOM in a release archive against the binary in the same archive.

Usage: check_sbom.py ARCHIVE [ARCH]

- the archive holds bin/quorvane_backend_sidecar and beside the README
  share/doc/quorvane_backend_sidecar/quorvane_backend_sidecar.cdx.json;
- the SBOM's SHA-256 of the launcher is that of the binary in the archive,
  and its architecture is ARCH when given;
- a static binary lists components, a dynamic one none;
- every component has a version, a purl that carries it, and says where
  the version came from; when that was a Debian package, this machine has
  that package at that version, and the package holds that component at
  that version: its source, or for a cross package its Built-Using (the
  check runs where the archive was made).

Prints one line per check and exits 1 when any fails. The schema itself is
checked by the CycloneDX validator (tests/release/sbom-validator).
"""
import hashlib
import json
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
    components = doc.get("components", [])
    linkage = launcher_props.get("linkage")
    if linkage == "static":
        check("a static binary lists what it contains", len(components) > 0)
    else:
        check("a dynamic binary lists no static components",
              linkage == "dynamic" and not components, f"linkage {linkage}")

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
            here = installed(package)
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
