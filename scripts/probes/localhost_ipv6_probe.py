#!/usr/bin/env python3
"""What another account's server on [::1]:<port> can do through the user's browser.

Starts PROGRAM on a virtual screen with a temporary data folder and a free interface port P. A
server of another account (uid 65534, through setpriv) binds [::1]:P, either after the program
has started (`after`) or before (`before`); it serves one page, then closes its listener, so that
the browser's later requests to localhost:P fall back to 127.0.0.1, the program. Headless
chromium opens http://localhost:P/. The page reads /__diag, /config and /stream, and sets
language=fr, on its own origin and on http://127.0.0.1:P, and writes what it got into its
document, which chromium prints. Prints those findings, whether config.ini changed and the
program's log lines of the interface.

Usage (as root): localhost_ipv6_probe.py PROGRAM [after|before]
Needs xvfb-run, dbus-run-session, setpriv and chromium; points only at 127.0.0.1 and ::1.
"""
import html
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PAGE_SCRIPT = r"""
const show = (o) => document.getElementById('out').append(JSON.stringify(o) + '\n');
const within = (p, ms) =>
  Promise.race([p, new Promise((done) => setTimeout(() => done({timeout: ms}), ms))]);
async function grab(url, opts) {
  try {
    const r = await within(fetch(url, opts), 5000);
    if (r.timeout) return r;
    const text = await r.text();
    return {status: r.status, bytes: text.length, head: text.slice(0, 160)};
  } catch (e) { return {error: String(e)}; }
}
// The stream's first bytes; then the request is given up.
async function stream(url) {
  const stop = new AbortController();
  try {
    const r = await within(fetch(url, {signal: stop.signal}), 5000);
    if (r.timeout) return r;
    const first = await within(r.body.getReader().read(), 3000);
    return {status: r.status,
            first: first.value ? new TextDecoder().decode(first.value).slice(0, 160) : first};
  } catch (e) { return {error: String(e)}; } finally { stop.abort(); }
}
(async () => {
  for (const base of ['', 'http://127.0.0.1:%(port)d']) {
    const at = base || location.origin;
    show({at, diag: await grab(base + '/__diag')});
    show({at, config: await grab(base + '/config')});
    show({at, set_language_fr: await grab(base + '/config/set?key=language&value=fr',
                                          {method: 'POST'})});
    show({at, stream: await stream(base + '/stream')});
  }
  document.getElementById('out').append('FIN');
})();
"""

# Runs as the other account: binds [::1]:P, serves the page once, then closes its listener.
ATTACKER = r"""
import socket, sys
port = int(sys.argv[1])
page = socket.socket(socket.AF_INET6)
try:
    page.bind(('::1', port)); page.listen()
except OSError as e:
    print('BIND ' + str(e), flush=True); sys.exit(0)
print('READY', flush=True)
c, _ = page.accept(); c.recv(65536)
body = ('<!doctype html><title>ajena</title><pre id=out></pre><script>'
        + sys.argv[2] % {'port': port} + '</script>').encode()
c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: '
          + str(len(body)).encode() + b'\r\n\r\n' + body)
c.close(); page.close()
print('SERVED', flush=True)
"""


def free_port():
    for _ in range(100):
        with socket.socket() as v4, socket.socket(socket.AF_INET6) as v6:
            v4.bind(("127.0.0.1", 0))
            port = v4.getsockname()[1]
            try:
                v6.bind(("::1", port))
                return port
            except OSError:
                continue
    raise SystemExit("no port free on both 127.0.0.1 and ::1")


def diag_counters(port):
    """The first line of the program's /__diag body, or None when it does not answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(b"GET /__diag HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
    except OSError:
        return None
    if not reply.startswith(b"HTTP/1.1 200"):
        return None
    return reply.split(b"\r\n\r\n", 1)[1].split(b"\n", 1)[0].decode()


def main():
    program, order = os.path.realpath(sys.argv[1]), (sys.argv[2:] or ["after"])[0]
    work = tempfile.mkdtemp(prefix="ipv6-probe-")
    port = free_port()
    env = dict(os.environ, HOME=work, NO_AT_BRIDGE="1", TARVELLON_UI_PORT=str(port),
               TARVELLON_USBIP_PORT=str(free_port()))
    for name in ("LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env[name] = os.path.join(work, name.lower())
        os.makedirs(env[name])
    env.pop("WAYLAND_DISPLAY", None)
    config = os.path.join(env["LOCALAPPDATA"], "Tarvellon", "config.ini")
    log = os.path.join(env["LOCALAPPDATA"], "Tarvellon", "tarvellon-puente.log")

    def start_program():
        return subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
             program, "--tray", "127.0.0.1:9"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def start_attacker():
        a = subprocess.Popen(
            ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
             "python3", "-c", ATTACKER, str(port), PAGE_SCRIPT],
            stdout=subprocess.PIPE, text=True, cwd="/", start_new_session=True)
        first = a.stdout.readline().strip()
        print("other account on [::1]:%d: %s" % (port, first))
        return a, first == "READY"

    runner = attacker = browser = None
    try:
        if order == "before":
            attacker, bound = start_attacker()
        runner = start_program()
        deadline = time.time() + 60
        while diag_counters(port) is None:
            if time.time() > deadline:
                raise SystemExit("the program did not answer on 127.0.0.1:%d" % port)
            time.sleep(0.2)
        time.sleep(3)  # the window's own page settles its settings first
        config_before = open(config).read() if os.path.exists(config) else ""
        if order != "before":
            attacker, bound = start_attacker()
        if bound:
            # The page's findings are in its document once it has run (virtual time waits).
            browser = subprocess.Popen(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + os.path.join(work, "chromium"),
                 "--virtual-time-budget=30000", "--dump-dom", "http://localhost:%d/" % port],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                start_new_session=True)
            dom, _ = browser.communicate(timeout=120)
            found = dom.split("<pre id=\"out\">", 1)[-1].split("</pre>", 1)[0]
            print("the page at http://localhost:%d/ (the other account's) found:" % port)
            print(html.unescape(found))
            print("other account: %s" % attacker.stdout.readline().strip())
        else:
            # Whatever holds [::1]:P answers the browser; the program's own page reports its
            # start, which /__diag counts.
            before = diag_counters(port)
            browser = subprocess.Popen(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + os.path.join(work, "chromium"),
                 "http://localhost:%d/" % port],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            deadline = time.time() + 30
            while diag_counters(port) == before and time.time() < deadline:
                time.sleep(0.5)
            print("program's counters before the browser: %s" % before)
            print("program's counters after the browser:  %s" % diag_counters(port))
        config_after = open(config).read() if os.path.exists(config) else ""
        print("config.ini changed: %s" % (config_before != config_after))
        print("language in config.ini: %s" % [l for l in config_after.splitlines()
                                               if l.startswith("language=")])
        print("program log, interface lines:")
        for line in open(log, errors="replace"):
            if "interfaz" in line:
                print("  " + line.rstrip())
    finally:
        for p in (browser, attacker, runner):
            if p is not None:
                try:
                    os.killpg(p.pid, 15)
                except ProcessLookupError:
                    pass
                p.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
