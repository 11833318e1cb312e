#!/usr/bin/env python3
"""The summary and the comparison behind compare_runs.sh.

  compare_runs.py summarise WORK_DIR OUTPUT   one normalised text summary of a recorded run
  compare_runs.py compare OLD NEW             the differences of two summaries (exit 1 if any)

The summary keeps what a behaviour-preserving change must leave alone and drops what differs
between two runs of the same build: clock times, ports, process ids, folders, keys and amounts
that grow with the session's length (those are kept as "0" or ">0").
"""
import difflib
import json
import re
import sys
from pathlib import Path

# Counters that grow with time or depend on when the observer looked: kept as "0" / ">0".
# Everything else is kept exactly, so a request kind that appears or goes away always shows.
GROWING_USBIP = {
    "reports", "announces", "unlinks", "late_completions",
    "first_report_ns", "last_report_ns",
}
GROWING_PHONE_DEVICE = {"in_served", "reports_made", "reports_sent"}
# IN transfers waiting on the phone at the moment it was asked: 0 to 2, by chance.
VOLATILE_PHONE_DEVICE = {"in_waiting"}
GROWING_PHONE = {"clock_probes", "heartbeats", "in_transfers", "latency_reports", "pings", "pongs"}
# Message kinds the program sends over and over (pong, transfer, clock probe, latency report):
# their count follows the session's length. The rest (login, offer and descriptor requests,
# control transfers, claim, greeting, action replies) are counted exactly.
PERIODIC_KINDS = {"0x0f", "0x12", "0x43", "0x45"}
VOLATILE_USBIP = {"pid", "remote", "last_report", "outstanding_in"}


def growing(value):
    return ">0" if value else "0"


def load_json(path):
    try:
        return json.loads(Path(path).read_text(errors="replace"))
    except (OSError, ValueError):
        return None


class Normaliser:
    """Replaces what varies between runs with fixed names, keeping the surrounding text."""

    def __init__(self, work):
        self.work = str(work)
        self.subs = []

    def add(self, value, name):
        if value:
            self.subs.append((str(value), name))

    def __call__(self, line):
        line = line.replace(self.work, "<work>")
        for value, name in self.subs:
            line = re.sub(r"(?<![0-9])" + re.escape(value) + r"(?![0-9])", name, line)
        # The client's side of a loopback connection.
        line = re.sub(r"(connection from 127\.0\.0\.1):\d+", r"\1:<client-port>", line)
        # Public keys and key fingerprints (hex runs of 16 digits or more) are new on every run.
        line = re.sub(r"\b[0-9a-fA-F]{16,}\b", "<hex>", line)
        return line


# When the program exits, the kernel ends its USB/IP connection with a FIN, or with a reset when
# a request of the host's was still unread: the same run gives either, by chance.
HOST_END = re.compile(r": (connection closed by the server|read failed: Connection reset by peer)$")


def host_end(line):
    return HOST_END.sub(": connection ended by the server (closed or reset)", line)


PROGRAM_STAMP = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\dZ ")
PHONE_STAMP = re.compile(r"^phone-sim \d\d:\d\d:\d\d\.\d\d\d ")


def log_section(title, lines, norm, stamp=None):
    """Distinct normalised lines in order of first appearance, each with how often it came:
    once, or "x2+" (a line that repeats with time repeats by a number that follows time)."""
    order, count = [], {}
    for raw in lines:
        raw = raw.rstrip("\n")
        if stamp is not None:
            raw = stamp.sub("", raw)
        if not raw.strip():
            continue
        text = norm(raw)
        if text not in count:
            order.append(text)
            count[text] = 0
        count[text] += 1
    out = [f"== {title} ({len(order)} distinct lines)"]
    for text in order:
        out.append(("x2+ " if count[text] > 1 else "x1  ") + text)
    return out


def e2e_section(work):
    out = []
    results = []
    for path in sorted((work / "e2e").glob("*.json"), key=lambda p: int(p.stem)):
        data = load_json(path)
        if data is None or "crashed" in data:
            name = data["crashed"] if data else path.stem
            results.append((name, "CRASHED (no report)"))
            continue
        for suite in data.get("testsuites", []):
            for case in suite.get("testsuite", []):
                name = f"{suite['name']}.{case['name']}"
                if case.get("result") == "SKIPPED" or case.get("status") == "NOTRUN":
                    outcome = "SKIPPED"
                elif case.get("failures"):
                    outcome = "FAILED"
                else:
                    outcome = "PASSED"
                results.append((name, outcome))
    out.append(f"== e2e tests ({len(results)})")
    out += [f"{name} {outcome}" for name, outcome in sorted(results)]
    return out


def usbip_section(work, norm):
    out = ["== driver tool: what the USB/IP host saw"]
    port_listing = (work / "usbip-port.txt")
    text = port_listing.read_text(errors="replace") if port_listing.exists() else ""
    out += ["port: " + norm(l) for l in text.splitlines() if l.strip()]
    stats = load_json(work / "usbip-stats.json")
    if not isinstance(stats, dict):
        out.append("stats: none (no port attached)")
        return out
    for key in sorted(stats):
        value = stats[key]
        if key in VOLATILE_USBIP:
            continue
        if key in GROWING_USBIP:
            value = growing(value)
        out.append(f"stats.{key} = {norm(json.dumps(value, ensure_ascii=False))}")
    return out


def phone_section(work, norm):
    out = ["== phone: what the simulated phone received and served"]
    stats = load_json(work / "phone-stats.json")
    if not isinstance(stats, dict):
        out.append("stats: none")
        return out
    for key, value in sorted(stats.get("counters", {}).items()):
        out.append(f"counters.{key} = {growing(value) if key in GROWING_PHONE else value}")
    for kind, n in sorted(stats.get("messages_received", {}).items()):
        out.append(f"messages_received.{kind} = {growing(n) if kind in PERIODIC_KINDS else n}")
    for i, dev in enumerate(stats.get("devices", [])):
        for key in sorted(dev):
            value = dev[key]
            if key in VOLATILE_PHONE_DEVICE:
                continue
            if key in GROWING_PHONE_DEVICE:
                value = growing(value)
            out.append(f"devices[{i}].{key} = {norm(json.dumps(value, ensure_ascii=False))}")
    for i, link in enumerate(stats.get("links", [])):
        out.append(f"links[{i}] = {norm(json.dumps(link, ensure_ascii=False, sort_keys=True))}")
    # What the program told the phone, as the phone decoded it: vibration reports and action
    # replies exactly; latency reports by their fields and the fields that do not measure time.
    for key in ("vibration_reports", "action_replies"):
        for i, item in enumerate(stats.get(key, [])):
            out.append(f"{key}[{i}] = {norm(json.dumps(item, ensure_ascii=False, sort_keys=True))}")
    shapes = set()
    for item in stats.get("latency_reports", []):
        shapes.add(json.dumps({k: (v if k in ("token", "window_ms") else "<n>")
                               for k, v in item.items()}, sort_keys=True))
    out.append(f"latency_reports: {growing(len(stats.get('latency_reports', [])))}")
    out += [f"latency_reports shape = {shape}" for shape in sorted(shapes)]
    out.append(f"silent = {stats.get('silent')}")
    return out


def summarise(work, output):
    work = Path(work)
    ports = {}
    norm = Normaliser(work)
    phone_stats = load_json(work / "phone-stats.json") or {}
    usbip_stats = load_json(work / "usbip-stats.json") or {}
    for line in (work / "ports.txt").read_text().splitlines() if (work / "ports.txt").exists() else []:
        name, _, value = line.partition("=")
        ports[name] = value
        norm.add(value, f"<{name}>")
    if isinstance(usbip_stats, dict):
        norm.add(usbip_stats.get("pid"), "<host-pid>")

    out = ["# tarvellon old-against-new run summary"]
    if (work / "e2e" / "list").exists():
        out += e2e_section(work)
    else:
        out.append("== e2e tests: not run")
    rc = (work / "program.rc").read_text().strip() if (work / "program.rc").exists() else "?"
    out.append("== program")
    out.append(f"exit code after SIGTERM = {rc}")
    relayed = usbip_stats.get("reports", 0) if isinstance(usbip_stats, dict) else 0
    out.append(f"reports relayed to the USB/IP host: {growing(relayed)}")
    program_log = work / "program.out"
    lines = program_log.read_text(errors="replace").splitlines() if program_log.exists() else []
    # The window's lines ("interfaz: ...", shown or hidden) come when the screen gets to it,
    # independently of the session's: each keeps its own order.
    window = [l for l in lines if PROGRAM_STAMP.sub("", l).startswith("interfaz:")]
    session = [l for l in lines if not PROGRAM_STAMP.sub("", l).startswith("interfaz:")]
    out += log_section("program log: session", session, norm, PROGRAM_STAMP)
    out += log_section("program log: window", window, norm, PROGRAM_STAMP)
    out += usbip_section(work, norm)
    host_log = work / "usbip-host.log"
    out += log_section("driver tool host log", host_log.read_text(errors="replace").splitlines()
                       if host_log.exists() else [], lambda l: host_end(norm(l)))
    out += phone_section(work, norm)
    phone_log = work / "phone.log"
    out += log_section("phone log", phone_log.read_text(errors="replace").splitlines()
                       if phone_log.exists() else [], norm, PHONE_STAMP)
    Path(output).write_text("\n".join(out) + "\n")


def compare(old, new):
    a = Path(old).read_text().splitlines()
    b = Path(new).read_text().splitlines()
    diff = list(difflib.unified_diff(a, b, old, new, lineterm="", n=1))
    if not diff:
        print("compare_runs: the two runs match")
        return 0
    print("\n".join(diff))
    return 1


def main(argv):
    if len(argv) == 4 and argv[1] == "summarise":
        summarise(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "compare":
        return compare(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
