#!/usr/bin/env python3
"""zorline web with 1 and 50 connected clients against paced zor-sim: the latency from a change
(a set voltage, sent by a script with a token) to every client's stream showing it, and the
device line's exchanges per second meanwhile (from zor-sim's trace: each reply's terminator).

Usage: web_clients.py ZOR_SIM [--smoke] [--json]
Prints a row per client count (with --json one JSON line each: {"clients": N, "changes": C,
"p50_ms": ..., "p99_ms": ..., "exchanges_per_s": ...}). Needs the package and the tests' simulator
harness on PYTHONPATH (python/, tests/support/), the library where the package finds it, and
python3-aiohttp, python3-aiohttp-session and python3-argon2; says so and ends without them.
"""
import asyncio
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time

try:
    import aiohttp

    from zorline.web.accounts import Users
except ImportError as missing:
    print(f"  (zorline web left out: {missing})")
    sys.exit(0)
from zor_sim import Simulator

REPLY_END = re.compile(r"^\s*([0-9.]+) dev>  data(?: [0-9A-F]{2})* 0D  \|")


def start(command, pattern, stderr=None):
    """A process and the first match of ``pattern`` on its first line of output."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True)
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline() if ready else ""
    match = re.search(pattern, line)
    if not match:
        process.kill()
        raise SystemExit(f"web_clients: {command[0]} did not start: {line!r}")
    return process, match.group(1)


def reply_times(trace):
    """The trace times of the replies zor-sim has finished so far, s."""
    with open(trace) as lines:
        return [float(m.group(1)) for m in map(REPLY_END.match, lines) if m]


async def measure(url, token, clients, changes, trace, window_s):
    """The latencies of ``changes`` changes to every one of ``clients`` streams, s, and the line's
    exchanges per second over ``window_s`` with the streams open."""
    headers = {"Authorization": f"Bearer {token}"}
    async with aiohttp.ClientSession(headers=headers) as session:
        while True:  # the reader loop opens the device first
            async with session.get(url + "api/devices/hv") as answer:
                if (await answer.json()).get("reachable"):
                    break
            await asyncio.sleep(0.1)
        streams = [await session.ws_connect(url.replace("http", "ws") + "api/stream") for _ in range(clients)]
        for ws in streams:
            await ws.receive_json(timeout=10)
        latencies = []
        for number in range(changes):
            volts = round(100.0 + clients + number * 0.1, 1)  # every value new: every change is one
            sent = time.monotonic()
            async with session.post(url + "api/devices/hv/channels/2", json={"voltage": volts}) as answer:
                assert answer.status == 200, await answer.text()

            async def seen(ws):
                while True:
                    state = (await ws.receive_json(timeout=10))["device"]
                    if state.get("channels") and state["channels"][1]["voltage"] == volts:
                        return time.monotonic() - sent
            latencies += await asyncio.gather(*(seen(ws) for ws in streams))
        before = reply_times(trace)
        await asyncio.sleep(window_s)
        after = reply_times(trace)
        rate = (len(after) - len(before)) / (after[-1] - before[-1])
        for ws in streams:
            await ws.close()
    return sorted(latencies), rate


def percentile(values, p):
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    simulator, smoke, as_json = sys.argv[1], "--smoke" in sys.argv[2:], "--json" in sys.argv[2:]
    changes, window_s = (3, 1.0) if smoke else (40, 5.0)
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        with open(trace, "w") as trace_file:
            sim = Simulator(simulator, "--trace", "--noise", "0", stderr=trace_file, timeout=30)
        sim_url = sim.url
        lab = os.path.join(folder, "lab.toml")
        with open(lab, "w") as file:
            file.write(f'[devices.hv]\nport = "{sim_url}"\n')
        users = Users(os.path.join(folder, "users.json"))
        users.add("bench", "operator", "bench-password")
        token = users.new_token("bench")
        server, url = start([sys.executable, "-m", "zorline", "web", "--config", lab, "--users", users.path,
                             "--listen", "127.0.0.1:0"],
                            r"(http://\S+)")
        try:
            if not as_json:
                print("zorline web against paced zor-sim: a set voltage to every browser's stream",
                      flush=True)
                print("  clients   changes   p50 ms   p99 ms   line exchanges/s", flush=True)
            for clients in (1, 50):
                latencies, rate = asyncio.run(measure(url, token, clients, changes, trace, window_s))
                row = {"clients": clients, "changes": changes,
                       "p50_ms": round(percentile(latencies, 50) * 1e3, 1),
                       "p99_ms": round(percentile(latencies, 99) * 1e3, 1),
                       "exchanges_per_s": round(rate, 1)}
                print(json.dumps(row) if as_json else
                      "  {clients:7}   {changes:7}   {p50_ms:6}   {p99_ms:6}   {exchanges_per_s:16}".format(**row),
                      flush=True)
        finally:
            server.terminate()
            server.wait(30)
            sim.stop()


if __name__ == "__main__":
    main()
