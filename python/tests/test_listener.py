"""The backend's listeners: 127.0.0.1 and [::1] on one port, so that no
other user can hold `localhost`'s first address; another port where [::1]'s
is taken; 127.0.0.1 alone, said in one line, where the host has no IPv6
loopback. The cases that need a host of their own run in a network
namespace (`unshare -n`) whose port range and IPv6 the test sets."""

from __future__ import annotations

import errno
import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest

from quorvane_backend_sidecar import listener

NOBODY = 65534
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
EXAMPLES = os.environ.get("QUORVANE_EXAMPLES") or os.path.join(
    os.path.dirname(os.path.dirname(HERE)), "example")
IP = shutil.which("ip") or shutil.which("ip", path="/usr/sbin:/sbin")


def has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        return False
    return True


def needs_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to run processes as uid 65534 (setpriv)")


def in_namespace(script: str, *args: str, setup: str = "") -> dict:
    """`script` run by Python in a network namespace of its own with `lo`
    up, after the shell commands `setup`; what it prints last, as JSON."""
    if IP is None:
        pytest.skip("needs ip (iproute2) to bring up lo in a network namespace")
    shell = "%s link set lo up && %s exec \"$@\"" % (IP, setup)
    try:
        done = subprocess.run(
            ["unshare", "-n", "sh", "-c", shell, "sh", sys.executable, "-c", script, *args],
            capture_output=True, text=True, timeout=120,
            env={**os.environ, "PYTHONPATH": SRC})
    except FileNotFoundError:
        pytest.skip("needs unshare (util-linux)")
    if "unshare failed" in done.stderr or "unshare:" in done.stderr:
        pytest.skip("a network namespace cannot be made here: %s" % done.stderr.strip())
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.splitlines()[-1])


SQUAT = r"""
import socket, sys
held = []
for port in sys.argv[1:]:
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::1", int(port)))
    s.listen()
    held.append(s)
print("squatting", flush=True)
sys.stdin.readline()
"""

BIND_AS_NOBODY = r"""
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("::1", int(sys.argv[1])))
    s.listen()
    print("bound")
except OSError as e:
    print(e.errno)
"""


def nobody(code: str, *args: str, **popen: object) -> list[str]:
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            sys.executable, "-c", code, *args]


def test_both_loopbacks_are_held_on_one_port_and_another_user_gets_neither():
    if not has_ipv6_loopback():
        pytest.skip("this host has no IPv6 loopback (::1)")
    socks = listener.listen()
    try:
        assert [s.family for s in socks] == [socket.AF_INET, socket.AF_INET6]
        assert socks[0].getsockname()[:2] == ("127.0.0.1", socks[1].getsockname()[1])
        assert socks[1].getsockname()[0] == "::1"
        port = socks[0].getsockname()[1]
        for host in ("127.0.0.1", "::1"):  # both listening
            with socket.create_connection((host, port), timeout=5):
                pass
        if os.geteuid() == 0:
            out = subprocess.run(nobody(BIND_AS_NOBODY, str(port)), capture_output=True,
                                 text=True, timeout=30)
            assert out.stdout.strip() == str(errno.EADDRINUSE), out
    finally:
        for s in socks:
            s.close()


def test_the_backlog_is_the_kernels_longest():
    with open("/proc/sys/net/core/somaxconn") as f:
        assert listener.somaxconn() == int(f.read())


TAKEN = r"""
import json, socket, subprocess, sys
from quorvane_backend_sidecar import listener
squat_code, bind_code, *squat = sys.argv[1:]
nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c"]
squatter = subprocess.Popen(nobody + [squat_code] + squat, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
assert squatter.stdout.readline().strip() == "squatting"
result = {}
try:
    socks = listener.listen()
except OSError as e:
    result["error"] = str(e)
else:
    result["listening"] = [list(s.getsockname()[:2]) for s in socks]
    port = str(socks[0].getsockname()[1])
    result["nobody"] = subprocess.run(nobody + [bind_code, port], capture_output=True,
                                      text=True).stdout.strip()
squatter.communicate("\n")
print(json.dumps(result))
"""


@pytest.mark.parametrize("squatted, expected", [
    # the kernel's first port may be the squatted one: the other is taken
    (["40000"], {"listening": [["127.0.0.1", 40001], ["::1", 40001]], "nobody": "98"}),
    # no port with [::1] free: no start, rather than one without [::1]
    (["40000", "40001"], {"error": "[Errno 98] Address already in use"}),
])
def test_a_port_whose_ipv6_loopback_another_user_holds_is_not_taken(squatted, expected):
    needs_root()
    result = in_namespace(
        TAKEN, textwrap.dedent(SQUAT), textwrap.dedent(BIND_AS_NOBODY), *squatted,
        setup="echo '40000 40001' > /proc/sys/net/ipv4/ip_local_port_range &&")
    assert result == expected


NO_IPV6_BACKEND = r"""
import json, os, subprocess, sys, time
from quorvane_backend_sidecar import client
backend_dir, data = sys.argv[1:]
os.makedirs(data, exist_ok=True)
log = open(os.path.join(data, "backend.log"), "wb")
env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "QUORVANE_ROOT": data,
       "QUORVANE_DATA_DIR": data, "PYTHONPATH": os.pathsep.join([backend_dir, os.environ["PYTHONPATH"]])}
stand_in = "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)"
p = subprocess.Popen([sys.executable, "-c", stand_in, sys.executable, "-m", "app.runtime",
                      "start", "--mode", "packaged"], cwd=backend_dir, env=env, stdout=log,
                     stderr=subprocess.STDOUT)
c = client.Client(data, timeout=10)
deadline = time.monotonic() + 60
while True:
    try:
        status = c.call("GET", "/notes")[0]
        break
    except client.Refused:
        if time.monotonic() > deadline or p.poll() is not None:
            status = None
            break
        time.sleep(0.05)
if status is not None:
    c.stop()
code = p.wait(30)
lines = [l for l in open(os.path.join(data, "backend.log")).read().splitlines()
         if l.startswith("backend: ")]
print(json.dumps({"status": status, "code": code, "lines": lines}))
"""


def has_fastapi() -> bool:
    try:
        import fastapi  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("example", [
    "backend",
    pytest.param("fastapi/backend", marks=pytest.mark.skipif(
        not has_fastapi(), reason="no fastapi and uvicorn for this python3 "
                                  "(Debian: python3-fastapi python3-uvicorn)")),
])
def test_without_an_ipv6_loopback_the_backend_serves_on_127_0_0_1_and_says_so(tmp_path, example):
    if os.geteuid() != 0:
        pytest.skip("needs root to make a network namespace (unshare -n)")
    result = in_namespace(
        NO_IPV6_BACKEND, os.path.join(EXAMPLES, example), str(tmp_path / "data"),
        setup="{ echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 || "
              "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; } 2>/dev/null;")
    assert result["status"] == 200 and result["code"] == 0, result
    said = [line for line in result["lines"] if "IPv6" in line]
    assert len(said) == 1 and said[0].startswith("backend: no IPv6 loopback here ("), said
    assert said[0].endswith("); listening on 127.0.0.1 only")
    assert not any("owner check" in line for line in result["lines"]), result["lines"]
