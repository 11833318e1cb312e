#!/usr/bin/env python3
"""The USB/IP listener against clients that do not behave, on 127.0.0.1 only.

Cases: (1) listing clients that reset their connection in a loop: does the phone session
survive (sessions counted by the program's "USB/IP en" log line)? (2) an idle connection left
open: can a driver still import, and how long does its import take?

Usage: usbip_listener_probe.py BUILD_DIR   (a build with client-host/tarvellon-puente and
tools/phone-sim/phone-sim)
"""
import socket
import struct
import sys
import time

from usbip_stack import Stack, op_request


def listing_resets(stack, count):
    before = stack.sessions()
    refused = 0
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", stack.usbip_port), timeout=2)
        except OSError:
            # The listener went away with its session: wait for the next one and go on.
            refused += 1
            stack.wait_listening(30)
            continue
        s.sendall(op_request(0x8005))
        # Reset at once: the reply, if not yet written, meets a reset connection.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        if i % 10 == 9:
            time.sleep(0.01)
    time.sleep(2)
    return stack.sessions() - before, refused


def import_behind_idle(stack):
    idle = socket.create_connection(("127.0.0.1", stack.usbip_port), timeout=30)
    time.sleep(0.1)
    started = time.time()
    try:
        conn = stack.import_device(timeout=5.0)
        took = time.time() - started
        return "imported after %.2f s" % took, conn, idle
    except OSError as e:
        return "import failed after %.2f s: %s" % (time.time() - started, e), None, idle


def main():
    stack = Stack(sys.argv[1])
    stack.start()
    try:
        torn, refused = listing_resets(stack, 200)
        print("listing clients that reset: 200 -> sessions restarted: %d, connections refused: %d,"
              " program alive: %s" % (torn, refused, stack.alive()))
        stack.wait_listening(30)
        result, conn, idle = import_behind_idle(stack)
        print("import while one idle connection is open: " + result)
        idle.settimeout(1)
        try:
            closed = idle.recv(1) == b""
        except socket.timeout:
            closed = False
        print("idle connection closed by the program: %s" % closed)
        print("program memory (kB): %s" % stack.memory_kb())
        for s in (conn, idle):
            if s:
                s.close()
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
