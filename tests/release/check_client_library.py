#!/usr/bin/env python3
"""Checks the client library as shipped, with readelf (which reads every
target's ELF): what it exports, what it needs, what runs when it is loaded.

Usage: check_client_library.py [--sanitized] [--package-note JSON]
                               HEADER SHARED_LIBRARY STATIC_ARCHIVE
  --sanitized: a sanitizer build, whose instrumentation adds constructors
  of its own (_sub_I_00099_*, registering the globals it watches).
  --package-note: the library carries this packaging-metadata JSON in its
  .note.package note, as the launcher does; without it, no such note.

The shared library must:
  - define exactly the functions the header declares, each as
    <name>@@QUORVANE_CLIENT_1, and no other symbol (no libsodium, no C++
    runtime, none of the project's C++);
  - be hardened as the launcher is: RELRO, immediate binding, a stack
    that is not executable;
  - need no C++ runtime or libgcc_s, and no glibc symbol version newer than
    GLIBC_2.36 (Debian 12, the release machine), or than the C library of
    the machine that built it where that is newer;
  - run nothing at load (.init_array) but the C runtime's frame_dummy,
    the C++ runtime's emergency exception pool (eh_alloc.cc; with GCC 14
    also its error categories, system_error.cc) and, on aarch64, libgcc's
    init_have_lse_atomics: nothing of libsodium's or of the project's;
  - import no atexit or __cxa_atexit (but for GCC 14's runtime, whose
    error categories register their destruction), and pthread_key_create
    at most as a weak reference (the C++ runtime's test whether threads are in use,
    never called for a key: its exception globals are thread_local).
The static archive must have only the header's functions global.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

VERSION = "QUORVANE_CLIENT_1"
# Debian 12's, the release machine's: a release library must load there.
# A library built against a newer C library (on Debian 13, say) may use
# that one's versions; it is no release, and no older system could run it.
RELEASE_GLIBC = (2, 36)


def build_glibc() -> tuple[int, ...]:
    """The C library this machine runs, which a native build links
    against; the cross toolchains here carry the same version."""
    text = os.confstr("CS_GNU_LIBC_VERSION") or ""  # "glibc 2.36"
    found = re.search(r"(\d+)\.(\d+)", text)
    return (int(found.group(1)), int(found.group(2))) if found else RELEASE_GLIBC


NEWEST_GLIBC = max(RELEASE_GLIBC, build_glibc())
# GCC 14's C++ runtime (Debian 13) builds its error categories at load and
# registers their destruction: its own constructor, and the one
# __cxa_atexit the library may import. GCC 12's (Debian 12, the release
# machine) does neither, so there the import stays refused.
RUNTIME_CATEGORIES = "_GLOBAL__sub_I_system_error.cc"
# What may run when the library is loaded: the C runtime's start file, the
# C++ runtime's reserve for throwing when memory has run out, on aarch64
# libgcc's look at the CPU for its atomics (LSE or not), and the above.
LOAD_TIME = {"frame_dummy", "_GLOBAL__sub_I_eh_alloc.cc", "init_have_lse_atomics",
             RUNTIME_CATEGORIES}
SANITIZER_CONSTRUCTOR = re.compile(r"_sub_I_000\d\d_\d+")

failed = False


def check(what: str, ok: bool, detail: str = "") -> None:
    global failed
    print(("ok: " if ok else "FAILED: ") + what + ("" if ok or not detail else "\n  " + detail))
    failed |= not ok


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def declared(header: str) -> set[str]:
    with open(header, encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    return set(re.findall(r"\b(quorvane_[a-z0-9_]+)\s*\(", text))


def symbols(path: str, table: str) -> list[dict[str, str]]:
    """The entries of one symbol table (.dynsym or .symtab)."""
    rows = []
    current = None
    for line in readelf("--dyn-syms" if table == ".dynsym" else "--syms", path).splitlines():
        m = re.match(r"Symbol table '([^']+)'", line)
        if m:
            current = m.group(1)
            continue
        fields = line.split()
        if current != table or len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        rows.append({"value": fields[1], "type": fields[3], "bind": fields[4],
                     "ndx": fields[6], "name": fields[7]})
    return rows


def init_array_functions(path: str, symtab: list[dict[str, str]]) -> list[str]:
    """The functions .init_array runs, by name (their address where a name
    cannot be found)."""
    sections = readelf("-S", path)
    m = re.search(r"\]\s+\.init_array\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    if not m:
        return []
    start, size = int(m.group(1), 16), int(m.group(2), 16)
    header = readelf("-h", path)
    wide = "ELF64" in header
    big = "big endian" in header
    word = 8 if wide else 4
    # The addresses: the relocations' addends (RELA) or the words themselves (REL).
    dump = readelf("-x", ".init_array", path)
    # Each line: "  0x<address> " then up to 16 bytes in groups of 4, then
    # their text, which may look like hex itself: the columns are fixed.
    data = b"".join(bytes.fromhex(line[13:49].replace(" ", ""))
                    for line in dump.splitlines() if line.strip().startswith("0x"))
    words = [int.from_bytes(data[i:i + word], "big" if big else "little")
             for i in range(0, size, word)]
    relocs = {}
    for line in readelf("-r", path).splitlines():
        fields = line.split()
        if len(fields) >= 4 and re.fullmatch(r"[0-9a-f]+", fields[0]) and "RELATIVE" in fields[2]:
            relocs[int(fields[0], 16)] = int(fields[3], 16)
    addresses = [relocs.get(start + i * word, w) or w for i, w in enumerate(words)]
    by_address = {int(s["value"], 16): s["name"] for s in symtab
                  if s["type"] == "FUNC" and s["ndx"] != "UND"}
    # ARM Thumb functions have the low bit set in their address.
    return [by_address.get(a, by_address.get(a & ~1, hex(a))) for a in addresses]


def main() -> int:
    args = sys.argv[1:]
    sanitized = args[:1] == ["--sanitized"]
    if sanitized:
        args = args[1:]
    package_note = None
    if args[:1] == ["--package-note"]:
        package_note, args = args[1], args[2:]
    header, shared, archive = args[:3]
    api = declared(header)
    check("the header declares the C interface", len(api) > 10, str(sorted(api)))

    dynsym = symbols(shared, ".dynsym")
    # (ARM's linker puts LOCAL section symbols into .dynsym: not exported.)
    defined = {s["name"] for s in dynsym if s["ndx"] != "UND" and s["bind"] != "LOCAL"}
    expected = {name + "@@" + VERSION for name in api} | {VERSION}
    check("exports exactly the header's functions, versioned " + VERSION, defined == expected,
          "extra: %s; missing: %s" % (sorted(defined - expected), sorted(expected - defined)))

    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", readelf("-d", shared))
    check("needs no C++ runtime or libgcc_s (linked in)",
          not any(re.match(r"lib(stdc\+\+|gcc_s)\.", n) for n in needed), str(needed))
    check("SONAME libquorvane_client.so.1",
          "Library soname: [libquorvane_client.so.1]" in readelf("-d", shared))

    programs = readelf("-lW", shared)
    dynamic = readelf("-d", shared)
    check("a RELRO segment", "GNU_RELRO" in programs)
    check("immediate binding (BIND_NOW)", re.search(r"BIND_NOW|FLAGS_1.*NOW", dynamic) is not None)
    stack = re.search(r"GNU_STACK(?:\s+\S+){5}\s+(\S+)", programs)
    check("a stack that is not executable", stack is not None and "E" not in stack.group(1),
          stack.group(0) if stack else "no GNU_STACK segment")
    notes = readelf("--notes", shared)
    decoded = re.search(r"Packaging Metadata: (.*)", notes)
    if package_note:
        check("packaging metadata: " + package_note,
              decoded is not None and decoded.group(1).strip() == package_note,
              decoded.group(1) if decoded else "no .note.package")
    else:
        check("no packaging-metadata note (the option is off)", decoded is None)

    versions = set(re.findall(r"Name: GLIBC_([0-9.]+)", readelf("-V", shared)))
    too_new = [v for v in versions if tuple(int(x) for x in v.split(".")) > NEWEST_GLIBC]
    check("needs no glibc version newer than GLIBC_%d.%d" % NEWEST_GLIBC, not too_new,
          "needs GLIBC_" + ", GLIBC_".join(sorted(too_new)))

    imports = {s["name"].split("@")[0]: s["bind"] for s in dynsym if s["ndx"] == "UND"}
    inits = init_array_functions(shared, symbols(shared, ".symtab"))
    check("imports no atexit", "atexit" not in imports)
    if RUNTIME_CATEGORIES in inits:
        print("  __cxa_atexit: the C++ runtime's error categories (%s) may register "
              "their destruction" % RUNTIME_CATEGORIES)
    else:
        check("imports no __cxa_atexit", "__cxa_atexit" not in imports)
    for name in ("pthread_key_create", "__pthread_key_create"):
        check("imports %s at most weakly" % name, imports.get(name, "WEAK") == "WEAK")

    print("  .init_array runs: " + (", ".join(inits) or "nothing"))
    unexpected = {f for f in set(inits) - LOAD_TIME
                  if not (sanitized and SANITIZER_CONSTRUCTOR.fullmatch(f))}
    check("runs nothing at load but the C and C++ runtimes' own", not unexpected,
          str(sorted(unexpected)))

    static_globals = {s["name"] for s in symbols(archive, ".symtab")
                      if s["ndx"] != "UND" and s["bind"] in ("GLOBAL", "WEAK")}
    check("the static archive has only the header's functions global", static_globals == api,
          "extra: %s; missing: %s" % (sorted(static_globals - api), sorted(api - static_globals)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
