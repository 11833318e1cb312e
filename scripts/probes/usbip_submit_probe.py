#!/usr/bin/env python3
"""Hostile CMD_SUBMITs on an imported USB/IP connection, on 127.0.0.1 only.

Cases, each on a fresh import: (1) one OUT submit header with transfer_buffer_length 0x7fffffff
(no data): the program's RSS 2, 4 and 6 s later; (2) an OUT of 16 MiB + 100 bytes with its data: the
reply and whether the connection and the program survive; (3) 2 M IN submits of 64 bytes on
ep 1, replies drained: the program's peak RSS and how the submits were answered.

Usage: usbip_submit_probe.py BUILD_DIR [IN_SUBMITS]
"""
import socket
import sys
import threading
import time

from usbip_stack import Stack, read_ret, submit


def fresh_import(stack):
    end = time.time() + 30
    while True:
        try:
            return stack.import_device()
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.5)


def huge_out_header(stack):
    conn = fresh_import(stack)
    # The window's web view is still growing for a few seconds after start: wait until the
    # resident size holds still, or its growth would be taken for the submit's.
    base = stack.memory_kb()
    for _ in range(15):
        time.sleep(1)
        now = stack.memory_kb()
        steady = abs(now["VmRSS"] - base["VmRSS"]) < 2048
        base = now
        if steady:
            break
    conn.sendall(submit(1, 0, 1, 0x7FFFFFFF))
    after = []
    for _ in range(3):
        time.sleep(2)
        after.append(stack.memory_kb() if stack.alive() else "program gone")
    conn.close()
    return base, after


def oversized_out(stack):
    conn = fresh_import(stack)
    length = 16 * 1024 * 1024 + 100
    conn.settimeout(10)
    result = {}

    def reader():
        try:
            result["reply"] = read_ret(conn)
        except OSError as e:
            result["reply"] = "no reply: %s" % e

    t = threading.Thread(target=reader)
    t.start()
    try:
        conn.sendall(submit(2, 0, 1, length) + bytes(length))
    except OSError as e:
        result["send"] = str(e)
    t.join()
    # Still usable: a control IN (GET_DESCRIPTOR of the device) is relayed and answered.
    try:
        conn.sendall(submit(3, 1, 0, 18, bytes.fromhex("8006000100001200")))
        command, seqnum, status, actual = read_ret(conn)
        result["after"] = "seqnum %d status %d actual %d" % (seqnum, status, actual)
    except OSError as e:
        result["after"] = "connection unusable: %s" % e
    conn.close()
    result["alive"] = stack.alive()
    return result


def interrupt_in(conn):
    """The number of interface 0's first interrupt IN endpoint, from the configuration."""
    conn.sendall(submit(51, 1, 0, 255, bytes.fromhex("800600020000ff00")))
    _, _, status, actual = read_ret(conn)
    data = conn.recv(actual, socket.MSG_WAITALL) if actual > 0 else b""
    interface, at = None, 0
    while at + 2 <= len(data) and data[at] >= 2:
        length, kind = data[at], data[at + 1]
        if kind == 4:
            interface = (data[at + 2], data[at + 3])
        elif kind == 5 and interface == (0, 0) and data[at + 2] & 0x80 and data[at + 3] & 3 == 3:
            return data[at + 2] & 0x0F
        at += length
    raise RuntimeError("no interrupt IN endpoint (status %d, %d bytes)" % (status, actual))


def in_flood(stack, count):
    conn = fresh_import(stack)
    conn.settimeout(30)
    # Configured first, as a driver does: an unconfigured pad stalls every IN transfer, and 90
    # stalls in a row end the session long before the flood is through.
    conn.sendall(submit(50, 0, 0, 0, bytes.fromhex("0009010000000000")))
    print("SET_CONFIGURATION reply (command, seqnum, status, actual): %s" % (read_ret(conn),))
    ep = interrupt_in(conn)
    print("flooding interrupt IN endpoint 0x%02x" % (ep | 0x80))
    statuses = {}
    peak = {"VmHWM": 0}
    done = threading.Event()

    def drain():
        try:
            while not done.is_set() or sum(statuses.values()) < count:
                command, seqnum, status, actual = read_ret(conn)
                if actual > 0:
                    conn.recv(actual, socket.MSG_WAITALL)
                statuses[status] = statuses.get(status, 0) + 1
                if sum(statuses.values()) >= count:
                    return
        except OSError:
            return

    t = threading.Thread(target=drain, daemon=True)
    t.start()
    batch = 10000
    seq = 100
    started = time.time()
    ended = None
    try:
        for _ in range(count // batch):
            conn.sendall(b"".join(submit(seq + i, 1, ep, 64) for i in range(batch)))
            seq += batch
    except OSError as e:
        ended = "connection ended after %d submits: %s" % (seq - 100, e)
        print(ended)
        print("\n".join(stack.log_text().splitlines()[-8:]))
    done.set()
    t.join(timeout=20)
    mem = stack.memory_kb() if stack.alive() else {"gone": True}
    conn.close()
    return time.time() - started, statuses, mem


def main():
    stack = Stack(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
    stack.start()
    try:
        base, after = huge_out_header(stack)
        print("OUT header of 0x7fffffff: memory before %s, 2/4/6 s after %s" % (base, after))
        if not stack.alive():
            return
        r = oversized_out(stack)
        print("OUT of 16 MiB + 100: %s" % r)
        if not stack.alive():
            return
        took, statuses, mem = in_flood(stack, count)
        print("%d IN submits in %.1f s: replies by status %s; memory %s"
              % (count, took, statuses, mem))
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
