"""The printing half of the benchmarks: the table of bench/measure.py's figures, each against its
target."""
import textwrap

from measure import CHARACTER_US, PROTOCOL_RANGE, percentile, wire_us

def verdict(met):
    return "met" if met else "NOT met"


def ms(us):
    return us / 1e3


def print_cpu(cpu):
    print("CPU per exchange, over a zero-latency line in the process (target: below 1 % of wire)")
    print("  %-32s %10s %10s %10s  %s" % ("class", "wire us", "CPU ns", "CPU/wire", "target"))
    for title, wire, ns, share in cpu:
        print("  %-32s %10.1f %10.0f %9.4f%%  %s" % (title, wire, ns, share * 100, verdict(share < 0.01)))


# The classes whose p99 has a target: the short exchanges a monitoring loop makes.
P99_TARGET = {"fixed": 1.5, "data": 1.5, "variable": 1.5}


AT_FLOOR = 1.01  # a p50 this close to its floor leaves nothing to be faster by


def print_paced(paced, split):
    print("Paced end to end against zor-sim (230400 8E1 pacing, loopback), per exchange, in ms")
    print("  floor: the wire time, or where the library's reads set a higher one (a read gives up after")
    print("  10 ms and sleeps 5 ms before the next), that; targets: p50 within 1.05 x floor, p99 within")
    print("  1.5 x for H, o and P; faster than the pyserial script (or both at the floor)")
    print("  %-32s %7s %7s %7s %7s %5s %6s %-7s %6s %-7s %7s %7s %6s %s" %
          ("class", "wire", "floor", "p50", "p99", "n", "p50/fl", "", "p99/fl", "", "py p50", "py p99",
           "ours/py", ""))
    why = []
    _, _, late, stretch, own99, _, _ = split[0]  # our client's exchanges
    simulator_us = {"p50": late - CHARACTER_US + stretch, "p99": own99}
    for key, title, wire, floor, p50, p99, n, py50, py99 in paced:
        ratio, tail, versus = p50 / floor, p99 / floor, p50 / py50
        tail_met = tail <= P99_TARGET[key] if key in P99_TARGET else True
        faster = versus < 1.0 or (ratio <= AT_FLOOR and py50 / floor <= AT_FLOOR)
        if not faster and py50 < floor:
            why.append("%s: the pyserial script reads until the terminator without a time-out, so it is not"
                       " held to the floor that the library's specified reads set" % title)
        if ratio > 1.05 or not tail_met:
            which, ours, theirs = ("p50", p50, py50) if ratio > 1.05 else ("p99", p99, py99)
            why.append("%s: of the %.0f us beyond the floor at %s, zor-sim's own share is %.1f us (its echo"
                       " beyond one character and its stretch, from the trace below); the rest is the client's"
                       " wake-up and loopback on this machine, which the pyserial script pays too (its %s:"
                       " %.3f x)" % (title, ours - floor, which, simulator_us[which], which, theirs / floor))
        print("  %-32s %7.3f %7.3f %7.3f %7.3f %5d %6.3f %-7s %6.3f %-7s %7.3f %7.3f %6.3f  %s" %
              (title, ms(wire), ms(floor), ms(p50), ms(p99), n, ratio, verdict(ratio <= 1.05), tail,
               verdict(tail_met) if key in P99_TARGET else "", ms(py50), ms(py99), versus, verdict(faster)))
    for text in why:
        print(textwrap.fill(text, 100, initial_indent="  ", subsequent_indent="    ", break_on_hyphens=False))
    print("  Beyond the wire time, from zor-sim's trace of H, o and P exchanges, in us: zor-sim's echo")
    print("  after the command's terminator arrived (ideally one character, %.1f), its stretch of the" % CHARACTER_US)
    print("  reply beyond its characters (medians), the p99 of the two together beyond the character, the")
    print("  client from a reply's last byte out of zor-sim to the next command in, loopback both ways")
    print("  included (the trace's own writes too):")
    for client, n, late, stretch, own99, p50, p99 in split:
        print("    %-10s zor-sim %5.1f + %4.1f  (p99 %5.1f)   client p50 %6.0f  p99 %6.0f   (%d exchanges)" %
              (client, late, stretch, own99, p50, p99, n))


def print_paths(paths):
    """paths: (title, samples in us or None, why left out)."""
    wire = wire_us(2, 18)
    print("The whole path: H (housekeeping, %.3f ms on the wire) against paced zor-sim, each way in, in ms" % ms(wire))
    print("  %-46s %8s %8s %5s %9s %9s" % ("way in", "p50", "p99", "n", "p50/wire", "over C"))
    base = None
    for title, samples, missing in paths:
        if samples is None:
            print("  %-46s (%s: left out)" % (title, missing))
            continue
        p50 = percentile(samples, 50)
        base = p50 if base is None else base
        print("  %-46s %8.3f %8.3f %5d %9.3f %+9.3f" %
              (title, ms(p50), ms(percentile(samples, 99)), len(samples), p50 / wire, ms(p50 - base)))
    print("  (ser2net reaches zor-sim as an RFC 2217 client: a socat pty pair has no modem lines, and")
    print("  the library checks DSR, DCD and CTS before every command)")


# Characters on the wire of one slot's round in slots_bench: H (2 + 18), S (2 + 16), O0 (3 + 9).
SLOT_ROUND_CHARS = 50


def print_slots(rows):
    print("All the slots at once: one thread and one zor-sim per slot, every round a housekeeping, HV")
    print("  supply and channel reading on each slot (%.3f ms on the wire a slot); the library takes one" %
          ms(SLOT_ROUND_CHARS * CHARACTER_US))
    print("  call at a time, so a round grows linearly (target: per slot within 1.10 x of one slot's)")
    print("  %-8s %10s %10s %12s %8s %6s" % ("slots", "round p50", "round p99", "per slot p50", "vs 1", "rounds"))
    one = rows[0][1]
    for slots, p50, p99, n in rows:
        per_slot = p50 / slots
        print("  %-8d %10.3f %10.3f %12.3f %8.3f %6d  %s" %
              (slots, ms(p50), ms(p99), ms(per_slot), per_slot / one, n, verdict(per_slot / one <= 1.10)))


def print_python(python):
    overhead = python["package cpu"] - python["ctypes cpu"]
    print("The Python package's overhead per call: H against zor-sim without pacing, in us")
    print("  (target: the package's own CPU below 20 us a call over the C call through bare ctypes)")
    print("  median per exchange: C call %7.1f   bare ctypes %7.1f   zorline %7.1f" %
          (python["C"], python["ctypes"], python["package"]))
    print("  CPU per call:                        bare ctypes %7.1f   zorline %7.1f   overhead %5.1f  %s" %
          (python["ctypes cpu"], python["package cpu"], overhead, verdict(overhead < 20)))


def print_schedule(schedule, duration):
    print("Schedule keeping: arrival of each timed command at zor-sim against its schedule, in ms")
    print("  (target: within 2 ms at p99; the first command of a run or phase sets its schedule)")
    print("  %-32s %5s %8s %8s %8s %8s" % ("run", "edges", "median", "p99 |d|", "min", "max"))
    for title, n, median, p99, low, high in schedule:
        print("  %-32s %5d %8.3f %8.3f %8.3f %8.3f  %s" % (title, n, median, p99, low, high, verdict(p99 <= 2.0)))
    steps, predicted, measured = duration
    print("  Test protocol of %d voltage step%s (%g V to %g V), from the product number to the second" %
          (steps, "" if steps == 1 else "s", PROTOCOL_RANGE[0], PROTOCOL_RANGE[1]))
    print("  uptime: predicted %.1f s by its waits (5 s of housekeeping samples, then 7 s for the first"
          % predicted)
    print("  step and 6.5 s for every further one: settling, ten samples 500 ms apart); measured %.3f s," % measured)
    print("  %+.3f s, the exchanges between the timed phases  %s (target: within 1 %%)" %
          (measured - predicted, verdict(abs(measured - predicted) <= 0.01 * predicted)))


def print_tango(samples):
    print("Through the Tango server ZorlineDS against paced zor-sim, per call, in ms: channel 1 from")
    print("  the zorline package and from a DeviceProxy on loopback (the read is served from the")
    print("  server's last reading cycle)")
    if samples is None:
        print("  (python3-tango is not installed: left out)")
        return
    print("  %-36s %8s %8s %8s %8s %5s" % ("call", "zorline", "p99", "Tango", "p99", "n"))
    for call, title in (("set", "set voltage (write SetVoltage1)"),
                        ("measured", "measured voltage (MeasuredVoltage1)")):
        ours, tango = samples[("package", call)], samples[("tango", call)]
        print("  %-36s %8.3f %8.3f %8.3f %8.3f %5d" %
              (title, ms(percentile(ours, 50)), ms(percentile(ours, 99)),
               ms(percentile(tango, 50)), ms(percentile(tango, 99)), len(tango)))


def print_ramp(rows):
    print("Ramps of the zorline package against paced zor-sim: the rate kept, and how far the steps were")
    print("  behind the schedule in grid steps of 0.1 V, as sent and as confirmed by the device (target:")
    print("  rate within 2 %, steps sent at most one grid step behind at p99; a confirmation comes one set")
    print("  exchange later, during which the schedule moves on by the rate times its time)")
    print("  %6s %9s %8s %8s %8s %9s %8s %8s %9s" % ("V/s", "measured", "error %", "sent p99", "max",
                                                    "confirmed", "p99", "max", "exch. ms"))
    for row in rows:
        rate = row["rate"]
        sent = [v / 0.1 for v in row["send_lag_v"]] or [0.0]
        lag = [v / 0.1 for v in row["lag_v"]] or [0.0]
        error = (row["measured_rate"] / rate - 1) * 100
        print("  %6g %9.2f %+8.2f %8.2f %8.2f %9.2f %8.2f %8.2f %9.3f  %s" %
              (rate, row["measured_rate"], error, percentile(sent, 99), max(sent), percentile(lag, 50),
               percentile(lag, 99), max(lag), percentile(row["exchange_s"], 50) * 1000,
               verdict(abs(error) <= 2 and percentile(sent, 99) <= 1.0)))


def print_table(figures):
    """The whole table of measure.measure's figures."""
    samples, tango, ser2net = figures["samples"], figures["tango"], figures["ser2net"]
    idle_seconds, idle = figures["idle"]
    print("COM-ZOR4 benchmarks%s: build %s; load %.2f before, %.2f after" %
          ((" (smoke run, figures not meaningful)" if figures["smoke"] else "", figures["build"]) + figures["load"]))
    print()
    print_cpu(figures["cpu"])
    print()
    print_paced(figures["paced"], figures["split"])
    print()
    no_ser2net = "ser2net is not installed"
    print_paths([
        ("C library (paced_bench)", samples[("ours", "fixed")], None),
        ("pyserial script", samples[("theirs", "fixed")], None),
        ("zorline package (Device.housekeeping)", figures["zorline_paced"], None),
        ("Tango: DeviceProxy reads SupplyVoltage", tango[("tango", "housekeeping")] if tango else None,
         "python3-tango is not installed"),
        ("ser2net, character delay off", ser2net[False] if ser2net else None, no_ser2net),
        ("ser2net, default character delay", ser2net[True] if ser2net else None, no_ser2net),
    ])
    print()
    print_slots(figures["slots"])
    print()
    print_python(figures["python"])
    print()
    print("Idle: ZorTester in its key loop on a terminal for %g s: %.3f %% of one core (target: "
          "below 1 %%) %s" % (idle_seconds, idle * 100, verdict(idle < 0.01)))
    print()
    print_schedule(figures["schedule"], figures["duration"])
    print()
    print_tango(tango)
    print()
    print_ramp(figures["ramps"])
