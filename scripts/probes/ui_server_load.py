#!/usr/bin/env python3
"""Local clients that hold, starve or flood the program's interface server, and what they cost it.

Starts PROGRAM (the desktop program) on a virtual screen of its own, with 1024 descriptors, a
temporary data folder and a closed server address (127.0.0.1:9), then runs each case and prints
the program's descriptors, memory and processor time:

  idle     1100 connections that send nothing, held 8 s, then closed: does the port answer after?
           (descriptors sampled at 3 s and 8 s)
  close    900 idle connections held 7 s, then closed by the client: how many got a reply, how big?
  streams  900 /stream readers while 25 events a second are published for 10 s: processor time
           of the program, readers served, memory.
  cookies  a request whose head carries 3 KiB of cookies, as a browser sends it: status line.

Usage: ui_server_load.py PROGRAM [CASE...]   (all cases by default)
Needs xvfb-run and dbus-run-session; points only at 127.0.0.1.
"""
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Program:
    def __init__(self, path):
        self.path = os.path.realpath(path)
        self.work = tempfile.TemporaryDirectory(prefix="ui-probe-")
        self.port = free_port()
        env = dict(os.environ)
        for name in ("LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env[name] = os.path.join(self.work.name, name.lower())
            os.makedirs(env[name])
        env["TARVELLON_UI_PORT"] = str(self.port)
        env["TARVELLON_USBIP_PORT"] = str(free_port())
        env["NO_AT_BRIDGE"] = "1"
        script = 'ulimit -n 1024 && exec "$0" 127.0.0.1:9'
        self.runner = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
             "bash", "-c", script, self.path],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.pid = self._find_pid()
        deadline = time.time() + 30
        while time.time() < deadline and request(self.port, "/__diag") is None:
            time.sleep(0.2)
        # The window's page loads meanwhile; measure from a settled program.
        time.sleep(5)

    def _find_pid(self):
        marker = ("TARVELLON_UI_PORT=%d" % self.port).encode()
        deadline = time.time() + 30
        while time.time() < deadline:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    if os.readlink("/proc/%s/exe" % entry) != self.path:
                        continue
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if marker in f.read().split(b"\0"):
                            return int(entry)
                except OSError:
                    continue
            time.sleep(0.1)
        raise SystemExit("the program did not start")

    def status(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def sample(self):
        return "fds=%d rss=%.1fMB peak=%.1fMB" % (
            self.fds(), self.status("VmRSS") / 1024, self.status("VmHWM") / 1024)

    def stop(self):
        try:
            os.killpg(self.runner.pid, 15)
        except ProcessLookupError:
            pass
        self.runner.wait(timeout=20)
        self.work.cleanup()


def request(port, target, extra_headers="", timeout=3.0):
    """The whole reply to one GET, or None when the port does not answer."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                       % (target, port, extra_headers)).encode())
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk
    except OSError:
        return None


def open_idle(port, count):
    conns = []
    for _ in range(count):
        try:
            conns.append(socket.create_connection((HOST, port), timeout=3))
        except OSError:
            break
    return conns


def case_idle(p):
    conns = open_idle(p.port, 1100)
    time.sleep(3)
    print("idle: %d connections held 3 s: %s" % (len(conns), p.sample()))
    time.sleep(5)
    print("idle: held 8 s: %s" % p.sample())
    for c in conns:
        c.close()
    time.sleep(1)
    answered = request(p.port, "/__diag") is not None
    print("idle: after they left the port %s; %s" % (
        "answers" if answered else "is CLOSED", p.sample()))


def case_close(p):
    conns = open_idle(p.port, 900)
    time.sleep(7)
    print("close: %d idle connections held 7 s: %s" % (len(conns), p.sample()))
    sel = selectors.DefaultSelector()
    for c in conns:
        c.shutdown(socket.SHUT_WR)
        c.setblocking(False)
        sel.register(c, selectors.EVENT_READ, [0])
    replied = total = 0
    open_left = len(conns)
    deadline = time.time() + 10
    while open_left and time.time() < deadline:
        for key, _ in sel.select(timeout=0.5):
            try:
                chunk = key.fileobj.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                key.data[0] += len(chunk)
                continue
            if key.data[0]:
                replied += 1
                total += key.data[0]
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_left -= 1
    print("close: %d of %d got a reply (%.1f MB in all); %s" % (
        replied, len(conns), total / 1e6, p.sample()))


def case_streams(p):
    sel = selectors.DefaultSelector()
    readers = []
    # 900: with 1024 descriptors, old builds lose their listener at about 1000 connections.
    for _ in range(900):
        try:
            s = socket.create_connection((HOST, p.port), timeout=3)
        except OSError:
            break
        s.sendall(("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % p.port).encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [0])
        readers.append(s)
    cpu_before = p.cpu_seconds()
    start = time.time()
    sent = 0
    while time.time() - start < 10:
        # One event for every reader per request; the readers are drained meanwhile.
        if sent < (time.time() - start) * 25:
            request(p.port, "/__pair?code=123456")
            sent += 1
        for key, _ in sel.select(timeout=0):
            try:
                chunk = key.fileobj.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                key.data[0] += len(chunk)
            else:
                sel.unregister(key.fileobj)
    cpu = p.cpu_seconds() - cpu_before
    keys = [k for k in sel.get_map().values()]
    served = sum(1 for k in keys if k.data[0] > 0)
    received = sum(k.data[0] for k in keys)
    answered = request(p.port, "/__diag") is not None
    print("streams: %d readers, %d still served, %.1f MB to them, %d events in 10 s: program cpu "
          "%.2f s (%.0f%% of a core); port %s; %s" % (
              len(readers), served, received / 1e6, sent, cpu, cpu * 10,
              "answers" if answered else "CLOSED", p.sample()))
    for s in readers:
        s.close()


def case_cookies(p):
    reply = request(p.port, "/config", "Cookie: sesion=%s\r\n" % ("c" * 3072))
    print("cookies: 3 KiB of cookies: %s" % (
        "no answer" if reply is None else reply.split(b"\r\n", 1)[0].decode()))


CASES = {"idle": case_idle, "close": case_close, "streams": case_streams, "cookies": case_cookies}


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    names = sys.argv[2:] or list(CASES)
    for name in names:
        # A fresh program per case: the idle case ends the server for good in old builds.
        p = Program(sys.argv[1])
        try:
            print("%s: start: %s" % (name, p.sample()))
            CASES[name](p)
        finally:
            p.stop()


if __name__ == "__main__":
    main()
