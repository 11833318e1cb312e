"""Starts a simulated phone and the program for the USB/IP probes, all on 127.0.0.1.

The stand-in driver tool is kept off PATH, so the program's own attach finds no tool and the
probe itself is the only USB/IP client: it lists, imports and sends commands as a driver would.
"""
import glob
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def op_request(code, busid=None):
    head = struct.pack(">HHI", 0x0111, code, 0)
    if busid is None:
        return head
    return head + busid.encode().ljust(32, b"\0")


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got:
            raise ConnectionError("closed after %d of %d bytes" % (len(out), n))
        out += got
    return out


class Stack:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.work = tempfile.mkdtemp(prefix="usbip-probe.")
        self.phone_port = free_port()
        self.usbip_port = free_port()
        self.ui_port = free_port()
        self.procs = []
        self.pid = None

    def start(self):
        for d in ("data", "config", "phone", "bin"):
            os.makedirs(os.path.join(self.work, d))
        phone = subprocess.Popen(
            [os.path.join(self.build, "tools/phone-sim/phone-sim"), "--port",
             str(self.phone_port), "--state", os.path.join(self.work, "phone"),
             "--server-id", "probe-phone"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "phone.log"), "w"))
        self.procs.append(phone)
        pidfile = os.path.join(self.work, "program.pid")
        env = dict(os.environ, PATH=os.path.join(self.work, "bin") + ":/usr/bin:/bin",
                   LOCALAPPDATA=os.path.join(self.work, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                   TARVELLON_UI_PORT=str(self.ui_port),
                   TARVELLON_USBIP_PORT=str(self.usbip_port))
        program = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
             "sh", "-c", 'echo $$ >"$0"; exec "$@"', pidfile,
             os.path.join(self.build, "client-host/tarvellon-puente"),
             "127.0.0.1:%d" % self.phone_port],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.procs.append(program)
        self.wait_listening(60)
        with open(pidfile) as f:
            self.pid = int(f.read().strip())

    def wait_listening(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            try:
                with socket.create_connection(("127.0.0.1", self.usbip_port), timeout=2) as s:
                    s.sendall(op_request(0x8005))
                    recv_exact(s, 12)
                    return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("the program never listened on USB/IP port %d" % self.usbip_port)

    def log_text(self):
        text = ""
        for path in glob.glob(os.path.join(self.work, "data", "**", "*.log"), recursive=True):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def sessions(self):
        """How many times the program has bound its USB/IP listener (one per session)."""
        return self.log_text().count("USB/IP en ")

    def alive(self):
        return self.pid is not None and os.path.exists("/proc/%d" % self.pid)

    def memory_kb(self):
        fields = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0])
        return fields

    def import_device(self, timeout=5.0):
        s = socket.create_connection(("127.0.0.1", self.usbip_port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(op_request(0x8003, "1-1"))
        reply = recv_exact(s, 320)
        if reply[:8] != bytes.fromhex("0111000300000000"):
            raise RuntimeError("import refused: " + reply[:8].hex())
        return s

    def stop(self):
        if self.pid and self.alive():
            os.kill(self.pid, 15)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def submit(seqnum, direction, ep, length, setup=b"\0" * 8):
    return struct.pack(">IIIIIIiiii", 1, seqnum, 0x00010002, direction, ep, 0, length, 0, 0, 0) + setup


def read_ret(sock):
    head = recv_exact(sock, 48)
    command, seqnum, _, _, _, status, actual = struct.unpack(">IIIIIii", head[:28])
    return command, seqnum, status, actual
