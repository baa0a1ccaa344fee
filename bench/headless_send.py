#!/usr/bin/env python3
"""Sends files between two corvanta-headless processes through their JSON-line commands.

    headless_send.py BIN WORK LIST CHUNK [--sender-ns NS --receiver-ns NS --receiver-ip IP]

The receiver starts first (it binds 53317), the sender second. The receiver trusts the
sender (a trusted_devices row written into its database) so that every send is accepted at
once; the sender finds the receiver with add_manual_peer and sends every path of LIST with
one send_files call. Timed from send_files to the sender's verdict on the last file.
Prints "seconds S", "completed N of M", "peak_rss_kib_sender K", "peak_rss_kib_receiver K".

This script starts processes only as it is told: the caller puts it (and so both
instances) inside a private network namespace, or names one namespace for each side.
"""
import json
import os
import queue
import sqlite3
import subprocess
import sys
import threading
import time

APP_DIR = "org.corvanta.desktop"
RECEIVER_PORT = 53317
WAIT = 30.0  # every answer and the first event of a send come within this


class Runner:
    def __init__(self, binary, root, prefix, interesting):
        self.root = root
        for sub in ("home", "data", "config"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k != "HOME" and not k.startswith("XDG_")}
        env.update(HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_CONFIG_HOME=os.path.join(root, "config"))
        self.stderr = open(os.path.join(root, "stderr.log"), "wb")
        self.proc = subprocess.Popen(prefix + [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env)
        self.answers = queue.Queue()
        self.events = queue.Queue()
        self.interesting = interesting  # event names worth parsing; the rest is only drained
        self.drain_only = False  # set once nothing more is asked of it: its output is dropped unread
        self.next_id = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # Always drained: an unread stdout would make the runner queue its lines in memory.
        # Read in large blocks, and not split into lines once only draining: the receiver
        # writes a list of a few hundred KiB after every file, and reading it line by line
        # would measure this script's time, not the peers'.
        fd = self.proc.stdout.fileno()
        pending = b""
        while True:
            block = os.read(fd, 1 << 20)
            if not block:
                break
            if self.drain_only:
                pending = b""
                continue
            pending += block
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if line.startswith(b'{"event"'):
                    head = line[:80]
                    if any(b'"event":"%s"' % name.encode() in head for name in self.interesting):
                        self.events.put(json.loads(line))
                    continue
                self.answers.put(json.loads(line))
        self.answers.put(None)

    def call(self, cmd, args=None, timeout=WAIT):
        self.next_id += 1
        ident = self.next_id
        line = json.dumps({"id": ident, "cmd": cmd, "args": args or {}}, ensure_ascii=False) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            answer = self.answers.get(timeout=max(0.01, deadline - time.monotonic()))
            if answer is None:
                raise RuntimeError("%s ended; see %s" % (self.root, self.stderr.name))
            if answer.get("id") == ident:
                if not answer.get("ok"):
                    raise RuntimeError("%s failed: %s" % (cmd, answer.get("error")))
                return answer.get("result")

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


def trust(receiver_root, device):
    db = sqlite3.connect(os.path.join(receiver_root, "data", APP_DIR, "corvanta.db"), timeout=10)
    with db:
        db.execute("INSERT OR REPLACE INTO trusted_devices VALUES(?,?,?,?)",
                   (device["id"], device["name"], device["publicKeyFingerprint"], int(time.time() * 1000)))
    db.close()


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    binary, work, list_file, chunk = argv[1], argv[2], argv[3], int(argv[4])
    opts = dict(zip(argv[5::2], argv[6::2]))
    ns_prefix = lambda ns: ["ip", "netns", "exec", ns] if ns else []
    receiver_ip = opts.get("--receiver-ip", "127.0.0.1")
    with open(list_file) as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]

    receiver = Runner(binary, os.path.join(work, "receiver"), ns_prefix(opts.get("--receiver-ns")), [])
    sender = None
    try:
        receiver.call("get_self_device")
        config = receiver.call("get_config")
        config["savePath"] = os.path.join(work, "receiver", "save")
        config["autoAcceptTrusted"] = True
        receiver.call("set_config", {"config": config})
        receiver.drain_only = True  # nothing more is asked of the receiver

        sender = Runner(binary, os.path.join(work, "sender"), ns_prefix(opts.get("--sender-ns")),
                        ["transfer-progress", "transfer-completed"])
        trust(receiver.root, sender.call("get_self_device"))

        deadline = time.monotonic() + WAIT
        while True:  # the receiver's server binds shortly after it answers its first call
            try:
                peer = sender.call("add_manual_peer", {"ip": receiver_ip, "port": RECEIVER_PORT, "name": "Receiver"})
                break
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

        t0 = time.monotonic()
        tasks = sender.call("send_files", {"paths": paths, "targetId": peer["id"], "chunkSize": chunk})
        waiting = {t["fileId"] for t in tasks}
        completed = 0
        failed = []
        last_news = time.monotonic()
        while waiting:
            try:
                event = sender.events.get(timeout=1.0)
            except queue.Empty:
                if time.monotonic() - last_news > WAIT:
                    raise RuntimeError("no progress for %.0f s; %d files left" % (WAIT, len(waiting)))
                continue
            last_news = time.monotonic()
            task = event["payload"]
            if task.get("fileId") not in waiting:
                continue
            if event["event"] == "transfer-completed" and task.get("status") == "completed":
                waiting.discard(task["fileId"])
                completed += 1
            elif task.get("status") in ("failed", "cancelled"):
                waiting.discard(task["fileId"])
                failed.append("%s: %s" % (task.get("fileName"), task.get("error")))
        seconds = time.monotonic() - t0
        print("seconds %.3f" % seconds)
        print("completed %d of %d" % (completed, len(paths)))
        print("peak_rss_kib_sender %d" % sender.peak_rss_kib())
        print("peak_rss_kib_receiver %d" % receiver.peak_rss_kib())
        for line in failed[:5]:
            print("failed " + line)
        sys.stdout.flush()
        return 0 if completed == len(paths) else 1
    finally:
        if sender:
            sender.stop()
        receiver.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
