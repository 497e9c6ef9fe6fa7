#!/usr/bin/env python3
"""The library on a real kernel serial driver: boots Debian's kernel under QEMU (software
emulation) with an initramfs of busybox, the library and the guest program (guest.c), whose cases
run on the guest's second 16550 UART. That UART's far end is a host pseudo-terminal made by
socat, bridged to ser2net's raw TCP accepter, whose RFC 2217 connector reaches zor-sim. QEMU runs
with the test's stand-in for a cable (cable.c) preloaded, which gives the pty its modem lines.

The guest reports one line per case on its console (ttyS0, QEMU's stdin and stdout here) and asks
for cable faults there; this script sets them and answers.

Usage: run_test.py --guest PROGRAM --cable LIBRARY --sim ZOR-SIM --kernel VMLINUZ
Exit status 0 when every case passed, 77 when a tool or the kernel is missing, 1 otherwise.
"""
import argparse
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Tuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from interop_util import Processes, fail, free_port, read_line, skip, watchdog  # noqa: E402

# The whole run, boot included, on a loaded two-core machine (it takes some 20 s).
BOOT_AND_RUN_SECONDS = 100
# Device as guest.c expects it.
SIM_OPTIONS = ["--channels", "4", "--noise", "0", "--time-constant", "0", "--firmware-version", "0217",
               "--idle-timeout", "0"]
KERNEL_OPTIONS = "console=ttyS0 quiet loglevel=1 panic=-1 tsc=reliable"

INIT = """#!/bin/busybox sh
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mkdir -p /tmp
{guest} </dev/console >/dev/console 2>&1
/bin/busybox echo "GUEST-EXIT $?"
/bin/busybox poweroff -f
"""


# ---- initramfs ----

class Cpio:
    """A cpio archive in the kernel's "newc" format, built in memory."""

    def __init__(self) -> None:
        self.data = bytearray()
        self.inode = 1
        self.dirs = set()

    def _entry(self, name: str, mode: int, body: bytes = b"", rdev: Tuple[int, int] = (0, 0)) -> None:
        fields = [self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        self.inode += 1
        self.data += b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, path: str) -> None:
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.directory(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, path: str, body: bytes, mode: int = 0o755) -> None:
        self.directory(os.path.dirname(path.strip("/")))
        self._entry(path.strip("/"), stat.S_IFREG | mode, body)

    def char_device(self, path: str, major: int, minor: int) -> None:
        self.directory(os.path.dirname(path.strip("/")))
        self._entry(path.strip("/"), stat.S_IFCHR | 0o600, rdev=(major, minor))

    def finish(self) -> bytes:
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def shared_libraries(program: str) -> List[str]:
    """The shared libraries program loads, the dynamic loader included, as ldd finds them."""
    listing = subprocess.run(["ldd", program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=20).stdout
    paths = []
    for line in listing.splitlines():
        match = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if match:
            paths.append(match.group(1))
        elif "=> not found" in line:
            fail("ldd %s: %s" % (program, line.strip()))
    return paths


def build_initramfs(path: str, guest: str, busybox: str) -> None:
    """The guest's whole system: busybox as /init's shell, the guest program, their libraries."""
    archive = Cpio()
    archive.char_device("/dev/console", 5, 1)
    archive.directory("/proc")
    archive.directory("/sys")
    archive.directory("/tmp")
    guest_path = "/zor/" + os.path.basename(guest)
    archive.file("/init", INIT.format(guest=guest_path).encode())
    for program, where in ((busybox, "/bin/busybox"), (guest, guest_path)):
        with open(program, "rb") as source:
            archive.file(where, source.read())
    # Each library at the path where ldd found it: the guest program's run path then holds too.
    libraries = set(shared_libraries(guest)) | set(shared_libraries(busybox))
    for library in sorted(libraries):
        with open(library, "rb") as source:
            archive.file(library, source.read(), 0o755)
    with open(path, "wb") as out:
        out.write(gzip.compress(archive.finish(), compresslevel=1))


# ---- the host side of the line ----

def wait_for_listener(port: int, seconds: float) -> bool:
    """Waits until something listens on 127.0.0.1:port, without connecting (a connection to ser2net
    would make it connect to zor-sim, which takes one client at a time)."""
    wanted = ":%04X" % port
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            for row in table.read().splitlines()[1:]:
                fields = row.split()
                if fields[1].endswith(wanted) and fields[3] == "0A":  # 0A: LISTEN
                    return True
        time.sleep(0.02)
    return False


def wait_for_path(path: str, seconds: float) -> bool:
    """Waits until path exists."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def start_ser2net(processes: Processes, scratch: str, sim_port: int) -> int:
    """ser2net from a raw TCP accepter to zor-sim over RFC 2217; returns the accepter's port. A
    free port can be taken by another program before ser2net binds it: then another one is tried."""
    config = os.path.join(scratch, "ser2net.yaml")
    for _ in range(3):
        port = free_port()
        with open(config, "w") as out:
            out.write("connection: &zorline\n"
                      "  accepter: tcp,127.0.0.1,%d\n"
                      "  connector: telnet(rfc2217),tcp,127.0.0.1,%d\n" % (port, sim_port))
        ser2net = processes.start(["ser2net", "-n", "-c", config, "-P", os.path.join(scratch, "ser2net.pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for_listener(port, 10):
            return port
        processes.stop(ser2net)
    fail("ser2net did not listen")
    return 0


def start_line(processes: Processes, scratch: str, sim: str) -> str:
    """zor-sim, ser2net and socat; returns the pty's path, QEMU's end of the line."""
    simulator = processes.start([sim, "--listen", "127.0.0.1:0"] + SIM_OPTIONS, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=open(os.path.join(scratch, "zor-sim.log"), "w"))
    first = read_line(simulator.stdout, 10) or ""
    match = re.search(r"rfc2217://127\.0\.0\.1:(\d+)", first)
    if not match:
        fail("zor-sim did not start: %r" % first)
    port = start_ser2net(processes, scratch, int(match.group(1)))
    pty = os.path.join(scratch, "ttyS1")
    # wait-slave: socat connects once QEMU has opened the pty, so that nothing reads a pty nobody holds.
    processes.start(["socat", "pty,raw,echo=0,wait-slave,link=" + pty, "tcp:127.0.0.1:%d" % port],
                    stderr=open(os.path.join(scratch, "socat.log"), "w"))
    if not wait_for_path(pty, 10):
        fail("socat made no pty")
    return pty


# ---- the guest ----

def set_cable(faults_file: str, words: str) -> None:
    """The cable's faults, replaced at once (the cable reads the file at every request)."""
    with open(faults_file + ".new", "w") as out:
        out.write(words + "\n")
    os.replace(faults_file + ".new", faults_file)


def run_guest(processes: Processes, scratch: str, args: argparse.Namespace, busybox: str,
              pty: str) -> Tuple[Optional[int], Dict[str, str], bool]:
    """Boots the guest and serves its console until it is done; returns the number of cases it
    planned, each case's verdict and whether it finished."""
    initramfs = os.path.join(scratch, "initramfs.cpio.gz")
    build_initramfs(initramfs, args.guest, busybox)
    faults = os.path.join(scratch, "cable-faults")
    set_cable(faults, "none")
    env = dict(os.environ, LD_PRELOAD=args.cable, ZOR_CABLE_TTY=pty, ZOR_CABLE_FAULTS=faults,
               ZOR_CABLE_LOG=os.path.join(scratch, "cable.log"))
    qemu = processes.start(
        ["qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "256", "-nodefaults", "-no-reboot",
         "-display", "none", "-monitor", "none", "-kernel", args.kernel, "-initrd", initramfs,
         "-append", KERNEL_OPTIONS,
         "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
         "-chardev", "serial,id=line,path=" + pty, "-serial", "chardev:line"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)

    plan, results, done = None, {}, False
    deadline = time.monotonic() + BOOT_AND_RUN_SECONDS
    while not done and time.monotonic() < deadline:
        line = read_line(qemu.stdout, deadline - time.monotonic())
        if line is None:
            break
        print(line, flush=True)
        match = re.match(r"(PLAN|CASE|CABLE|DONE)\b ?(.*)$", line)
        if not match:
            continue
        kind, rest = match.groups()
        if kind == "PLAN":
            plan = int(rest)
        elif kind == "CASE":
            name, _, verdict = rest.partition(" ")
            results[name] = verdict
        elif kind == "CABLE":
            set_cable(faults, rest)
            qemu.stdin.write(("CABLE-SET %s\n" % rest).encode())
            qemu.stdin.flush()
        else:
            done = True
    return plan, results, done


def main() -> None:
    """Sets the line up, runs the guest, judges its results."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--guest", "--cable", "--sim", "--kernel"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    watchdog(BOOT_AND_RUN_SECONDS + 20)
    for tool in ("qemu-system-x86_64", "ser2net", "socat", "ldd"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        skip("busybox is not installed (busybox-static)")
    if not os.path.exists(args.kernel):
        skip("no kernel at %s (scripts/fetch-test-kernel.sh fetches Debian's)" % args.kernel)

    start = time.monotonic()
    with tempfile.TemporaryDirectory() as scratch, Processes() as processes:
        pty = start_line(processes, scratch, args.sim)
        plan, results, done = run_guest(processes, scratch, args, busybox, pty)
        elapsed = time.monotonic() - start
        failed = sorted(name for name, verdict in results.items() if verdict != "PASS")
        problems = []
        if plan is None:
            problems.append("the guest program did not start")
        elif plan == 0 or len(results) != plan:
            problems.append("%d of %d cases reported" % (len(results), plan))
        if not done and plan is not None:
            problems.append("the guest did not finish within %d s" % BOOT_AND_RUN_SECONDS)
        if failed:
            problems.append("failed: " + ", ".join(failed))
        if problems:
            for log in ("cable.log", "socat.log", "zor-sim.log"):
                path = os.path.join(scratch, log)
                if os.path.exists(path):
                    with open(path, errors="replace") as text:
                        print("---- %s (last lines)\n%s" % (log, "".join(text.readlines()[-30:])), flush=True)
            fail("; ".join(problems) + " (%.1f s)" % elapsed)
    print("PASS: %d cases on the kernel's 8250 driver in %.1f s" % (len(results), elapsed), flush=True)


if __name__ == "__main__":
    main()
