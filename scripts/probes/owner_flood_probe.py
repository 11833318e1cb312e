#!/usr/bin/env python3
"""How long another account's flood of connections keeps the user's page waiting.

Starts PROGRAM on a virtual screen with a temporary data folder and a free interface port, waits
for its page, then, for each COUNT, a process of another account (uid 65534, through os.setuid in
a child) opens and at once closes COUNT connections to the interface, one after the other, as
fast as it can. Right after the last one the user's own GET / is timed (from this process, root,
which the program takes as its own user's). Prints for each round: the flood's length, the
user's wait for the page, and the program's processor time from the flood's start until it is
idle again. Each closed connection leaves a TIME_WAIT line in /proc/net/tcp, so the rounds grow
the table the program reads when it has no socket diagnostics.

With --sock-diag-off SHIM (the build's libsock_diag_off.so), the program runs without the
kernel's socket diagnostics and reads /proc/net instead.

Usage (as root): owner_flood_probe.py PROGRAM [--sock-diag-off SHIM] [COUNT...]   (4000 6000)
Needs xvfb-run and dbus-run-session; points only at 127.0.0.1.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")
OTHER = 65534


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def get_page(port, timeout=300):
    """Seconds until the whole reply to GET / arrived, and its status line."""
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return time.monotonic() - start, reply.split(b"\r\n", 1)[0].decode(errors="replace")


def program_pid(session, path):
    """The program's process within the session started for it."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getsid(int(entry)) != session:
                continue
            if os.path.realpath("/proc/%s/exe" % entry) == path:
                return int(entry)
        except OSError:
            continue
    return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def flood(port, count):
    """COUNT connect-and-close from uid 65534; the seconds it took."""
    read_end, write_end = os.pipe()
    start = time.monotonic()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        code = 0
        try:
            os.setgroups([])
            os.setgid(OTHER)
            os.setuid(OTHER)
            for _ in range(count):
                s = socket.socket()
                try:
                    s.connect((HOST, port))
                except OSError:
                    code = 3
                s.close()
        except BaseException:
            code = 2
        os.write(write_end, b"x")
        os._exit(code)
    os.close(write_end)
    os.read(read_end, 1)
    os.close(read_end)
    _, status = os.waitpid(child, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        print("  (the other account's process ended with %d)" % os.waitstatus_to_exitcode(status))
    return time.monotonic() - start


def main():
    args = sys.argv[1:]
    program = os.path.realpath(args.pop(0))
    shim = None
    if args and args[0] == "--sock-diag-off":
        shim = os.path.realpath(args[1])
        args = args[2:]
    counts = [int(a) for a in args] or [4000, 6000]
    work = tempfile.mkdtemp(prefix="owner-flood-")
    port = free_port()
    env = dict(os.environ, HOME=work, NO_AT_BRIDGE="1", TARVELLON_UI_PORT=str(port),
               TARVELLON_USBIP_PORT=str(free_port()))
    for name in ("LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env[name] = os.path.join(work, name.lower())
        os.makedirs(env[name])
    env.pop("WAYLAND_DISPLAY", None)
    if shim:
        env["LD_PRELOAD"] = shim
        env["SOCK_DIAG_OFF"] = "socket"
    log = os.path.join(env["LOCALAPPDATA"], "Tarvellon", "tarvellon-puente.log")
    runner = subprocess.Popen(
        ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", program,
         "--tray", "127.0.0.1:9"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.time() + 60
        while True:
            try:
                if get_page(port, timeout=5)[1].startswith("HTTP/1.1 200"):
                    break
            except OSError:
                pass
            if time.time() > deadline:
                raise SystemExit("the program did not answer on %s:%d" % (HOST, port))
            time.sleep(0.2)
        time.sleep(3)  # the window's own page settles first
        pid = program_pid(runner.pid, program)
        print("program %s, socket diagnostics %s" % (program, "off" if shim else "on"))
        for count in counts:
            cpu_before = cpu_seconds(pid)
            took = flood(port, count)
            waited, status = get_page(port)
            # Idle again: no processor time for half a second.
            last = cpu_seconds(pid)
            while True:
                time.sleep(0.5)
                now = cpu_seconds(pid)
                if now - last < 0.02:
                    break
                last = now
            print("%5d connect-and-close in %.2f s; the user's page after it: %.2f s (%s); "
                  "program processor time: %.2f s" % (count, took, waited, status,
                                                       now - cpu_before))
        print("program log, interface and socket-diagnostics lines:")
        for line in open(log, errors="replace"):
            if "interfaz" in line or "diagnóstico" in line:
                print("  " + line.rstrip())
    finally:
        try:
            os.killpg(runner.pid, 15)
        except ProcessLookupError:
            pass
        runner.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
