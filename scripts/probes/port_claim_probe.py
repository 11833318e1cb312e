#!/usr/bin/env python3
"""Whether another account can take the interface port while the program starts.

For each run, starts PROGRAM on a virtual screen with a temporary data folder and a free
interface port P. A process of another account (uid 65534) watches /proc/<pid>/task, as any
account can, and from the moment the program has a second thread tries to bind and listen on
127.0.0.1:P as fast as it can, for 5 s. When it gets the port it keeps it and counts what the
program's window sends it. Prints, per run, whether the port was taken, what reached the taker,
whether the program still runs (or its exit status) and its interface log lines; then how often
the port was taken while the program ran on (its window talking to the taker) and how often before
the start's own check (the start then refuses to run). A first run under
strace counts the binds of port P one start makes.

Usage (as root): port_claim_probe.py PROGRAM [RUNS]
Needs Xvfb, dbus-run-session and strace; points only at 127.0.0.1.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

OTHER = 65534


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def taker(pid, port, report):
    """Child: as the other account, takes 127.0.0.1:port once the program has a second thread."""
    os.setgroups([])
    os.setgid(OTHER)
    os.setuid(OTHER)
    task = f"/proc/{pid}/task"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            if len(os.listdir(task)) > 1:
                break
        except FileNotFoundError:
            pass
    tries = 0
    until = time.monotonic() + 5
    while time.monotonic() < until:
        s = socket.socket()
        tries += 1
        try:
            s.bind(("127.0.0.1", port))
            s.listen(64)
        except OSError:
            s.close()
            continue
        # Taken: count what the program's window sends here for a few seconds.
        s.settimeout(0.2)
        got = []
        end = time.monotonic() + 4
        while time.monotonic() < end:
            try:
                c, _ = s.accept()
            except OSError:
                continue
            c.settimeout(0.5)
            try:
                data = c.recv(4096)
            except OSError:
                data = b""
            got.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))
            c.close()
        os.write(report, f"taken after {tries} tries; requests: {got}\n".encode())
        os._exit(0)
    os.write(report, f"not taken in {tries} tries\n".encode())
    os._exit(0)


def start_program(program, port, work, display, strace=None):
    env = dict(os.environ, DISPLAY=display, LOCALAPPDATA=f"{work}/data",
               XDG_CONFIG_HOME=f"{work}/config", TARVELLON_UI_PORT=str(port),
               TARVELLON_USBIP_PORT=str(free_port()), NO_AT_BRIDGE="1")
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(f"{work}/data", exist_ok=True)
    os.makedirs(f"{work}/config", exist_ok=True)
    cmd = [program, "127.0.0.1:9"]
    if strace:
        cmd = ["strace", "-f", "-e", "trace=bind", "-o", strace] + cmd
    pidfile = f"{work}/pid"
    proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", 'echo $$ >"$0"; exec "$@"',
                             pidfile] + cmd, env=env, stdout=subprocess.DEVNULL,
                            stderr=open(f"{work}/stderr", "w"))
    while not (os.path.exists(pidfile) and open(pidfile).read().strip()):
        time.sleep(0.001)
    return proc, int(open(pidfile).read())


def interface_lines(work):
    try:
        text = open(f"{work}/data/Tarvellon/tarvellon-puente.log").read()
    except FileNotFoundError:
        return []
    return [l for l in text.splitlines() if "interfaz" in l]


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    xvfb = subprocess.Popen(["Xvfb", ":97", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o755)
            port = free_port()
            proc, pid = start_program(program, port, work, ":97", strace=f"{work}/trace")
            time.sleep(6)
            proc.terminate()
            proc.wait(10)
            binds = [l for l in open(f"{work}/trace") if re.search(rf"htons\({port}\)", l)]
            print(f"binds of port {port} in one start: {len(binds)}")
            for l in binds:
                print("  " + l.strip())
        captured = refused = 0
        for run in range(runs):
            with tempfile.TemporaryDirectory() as work:
                os.chmod(work, 0o755)
                port = free_port()
                r, w = os.pipe()
                proc, pid = start_program(program, port, work, ":97")
                child = os.fork()
                if child == 0:
                    os.close(r)
                    taker(pid, port, w)
                os.close(w)
                os.waitpid(child, 0)
                outcome = os.read(r, 4096).decode().strip()
                os.close(r)
                time.sleep(1)
                status = proc.poll()
                # Taken while the program runs on: its window talks to the taker's port.
                captured += outcome.startswith("taken") and status is None
                refused += outcome.startswith("taken") and status is not None
                state = "still runs" if status is None else f"ended with {status}"
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                print(f"run {run + 1}: port {port} {outcome}; the program {state}")
                for line in interface_lines(work):
                    print("    log: " + line)
                for line in open(f"{work}/stderr").read().splitlines():
                    if "interfaz" in line:
                        print("    stderr: " + line)
        print(f"runs: {runs}; taken while the program ran on: {captured}; "
              f"taken before its check, the start refused: {refused}")
    finally:
        xvfb.terminate()


if __name__ == "__main__":
    main()
