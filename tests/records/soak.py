#!/usr/bin/env python3
"""A soak of the records' way to PostgreSQL, repeatable, not part of CI (a few minutes).

    tests/records/soak.py [--plugins 200] [--build build/default]

A station (`tamberlow-cli station --record SPOOL --record URI`) serves one virtual board
(tamberlow-board) presented as an FTDI adapter through a fake sysfs tree, a fake /dev and
kernel-form device events (as scripts/station-demo does), plugged in and out PLUGINS times.
Meanwhile, by plug-in number:
  20%  the server is stopped          35%  started again
  50%  the spool is rotated (mv SPOOL SPOOL.day1), and a second `flash` on another board
       records to the same spool while the station runs
  65%  the server is stopped          75%  started again
  85%  the station is killed (SIGKILL) in the middle of a board, and started again
At the end the station is ended with SIGINT. Then: every record id of both spool files is in
the table exactly once, the table holds no other, and `records --json` on the spool files
(concatenated) and on the database print the same figures. Exit 0 when all of it holds.

Uses the programs of the build folder and Debian's PostgreSQL 15 (a server of its own in a
temporary folder, run as `nobody` when this runs as root).
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pg_bindir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]))
    return os.environ.get("TAMBERLOW_PG_BINDIR", found[-1] if found else "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, folder):
        self.bindir = pg_bindir()
        self.data = os.path.join(folder, "pg")
        self.port = free_port()
        self.runner = []
        os.makedirs(self.data)
        if os.geteuid() == 0:
            shutil.chown(folder, "nobody")
            shutil.chown(self.data, "nobody")
            self.runner = ["runuser", "-u", "nobody", "--"]
        self.run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8")
        self.start()
        self.sql("CREATE DATABASE soak", database="postgres")

    def run(self, program, *args):
        subprocess.run(self.runner + [os.path.join(self.bindir, program), *args], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.run("pg_ctl", "-D", self.data, "-w", "-l", self.data + "/log", "-o",
                 f"-p {self.port} -k {self.data} -c listen_addresses=127.0.0.1 -c fsync=off",
                 "start")

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-w", "-m", "fast", "stop")

    def uri(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/soak"

    def sql(self, text, database="soak"):
        out = subprocess.run([os.path.join(self.bindir, "psql"), "-h", "127.0.0.1", "-p",
                              str(self.port), "-U", "postgres", "-d", database, "-At", "-c", text],
                             check=True, capture_output=True, text=True)
        return [line for line in out.stdout.splitlines() if line]


class Usb:
    """The fake sysfs tree, /dev and the device events of scripts/station-demo."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(f"{folder}/sys/class/tty")
        os.makedirs(f"{folder}/dev")
        self.socket = f"{folder}/uevents"

    def send(self, action, tty):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            event = (f"{action}@/devices/x/{tty}/tty/{tty}\0ACTION={action}\0SUBSYSTEM=tty\0"
                     f"DEVNAME={tty}\0")
            try:
                s.sendto(event.encode(), self.socket)
            except (ConnectionRefusedError, FileNotFoundError):
                pass  # no station listens (killed): it looks at the tree when it starts

    def plug(self, k, port):
        tty, location = f"ttyUSB{k}", f"1-1.{k + 1}"
        usb = f"{self.folder}/sys/devices/pci0000:00/0000:00:14.0/usb1/{location}"
        os.makedirs(f"{usb}/{location}:1.0/{tty}", exist_ok=True)
        os.makedirs(f"{self.folder}/sys/class/tty/{tty}", exist_ok=True)
        with open(f"{usb}/idVendor", "w") as f:
            f.write("0403\n")
        with open(f"{usb}/serial", "w") as f:
            f.write(f"FT{4711 + k:06d}\n")
        os.symlink(f"{usb}/{location}:1.0/{tty}", f"{self.folder}/sys/class/tty/{tty}/device")
        os.symlink(port, f"{self.folder}/dev/{tty}")
        self.send("add", tty)

    def unplug(self, k):
        tty, location = f"ttyUSB{k}", f"1-1.{k + 1}"
        shutil.rmtree(f"{self.folder}/sys/devices/pci0000:00/0000:00:14.0/usb1/{location}")
        shutil.rmtree(f"{self.folder}/sys/class/tty/{tty}")
        os.remove(f"{self.folder}/dev/{tty}")
        self.send("remove", tty)


def board(build):
    process = subprocess.Popen([f"{build}/src/board/tamberlow-board", "--quiet", "--stay"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               start_new_session=True)
    return process, process.stdout.readline().strip()


def records(paths):
    found = []
    for path in paths:
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        found.append(json.loads(line))
                    except ValueError:
                        pass
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugins", type=int, default=200)
    parser.add_argument("--build", default=os.path.join(REPO, "build/default"))
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    cli = f"{build}/src/cli/tamberlow-cli"
    image = os.path.join(REPO, "res/sample/sample.hex")
    folder = tempfile.mkdtemp(prefix="tamberlow-soak-")
    os.chmod(folder, 0o755)
    children = []
    server = None
    try:
        server = Server(folder)
        usb = Usb(folder)
        spool = f"{folder}/line1.jsonl"
        day1 = spool + ".day1"
        station_board, station_port = board(build)
        other_board, other_port = board(build)
        children += [station_board, other_board]
        env = dict(os.environ, TAMBERLOW_SYSFS_ROOT=f"{folder}/sys",
                   TAMBERLOW_DEV_ROOT=f"{folder}/dev", TAMBERLOW_UEVENT_SOCKET=usb.socket)
        station_err = open(f"{folder}/station.err", "w")

        def start_station():
            process = subprocess.Popen(
                [cli, "station", "--wait-for-new", "--record", spool, "--record", server.uri(),
                 image], env=env, stdout=subprocess.DEVNULL, stderr=station_err,
                start_new_session=True)
            deadline = time.time() + 20
            while not os.path.exists(usb.socket) or os.path.getmtime(usb.socket) < started:
                if time.time() > deadline or process.poll() is not None:
                    raise RuntimeError("the station did not start")
                time.sleep(0.05)
            time.sleep(0.3)
            return process

        def station_records():
            return [r for r in records([day1, spool]) if r["port"].endswith("/ttyUSB0")]

        started = time.time()
        if os.path.exists(usb.socket):
            os.remove(usb.socket)
        station = start_station()
        children.append(station)
        n = options.plugins
        at = {int(n * 0.20): "stop", int(n * 0.35): "start", int(n * 0.50): "rotate",
              int(n * 0.65): "stop", int(n * 0.75): "start", int(n * 0.85): "kill"}
        second = None
        for plugin in range(n):
            event = at.get(plugin)
            if event == "stop":
                server.stop()
                print(f"plug-in {plugin}: server stopped", flush=True)
            elif event == "start":
                server.start()
                print(f"plug-in {plugin}: server started", flush=True)
            elif event == "rotate":
                os.rename(spool, day1)
                second = subprocess.Popen([cli, "flash", "--quiet", "--port", other_port,
                                           "--record", spool, "--record", server.uri(), image],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True)
                print(f"plug-in {plugin}: spool rotated, a second flash started", flush=True)
            before = len(station_records())
            usb.plug(0, station_port)
            if event == "kill":
                time.sleep(0.15)
                station.send_signal(signal.SIGKILL)
                station.wait()
                kept = len(station_records()) - before
                print(f"plug-in {plugin}: station killed (SIGKILL), its record "
                      f"{'kept' if kept else 'not made'}; started again", flush=True)
                usb.unplug(0)
                started = time.time()
                station = start_station()
                children.append(station)
                continue
            deadline = time.time() + 30
            while len(station_records()) == before:
                if time.time() > deadline:
                    raise RuntimeError(f"plug-in {plugin}: no record within 30 s")
                time.sleep(0.02)
            usb.unplug(0)
            time.sleep(0.05)
        if second is not None:
            out, err = second.communicate(timeout=60)
            print(f"second flash: exit {second.returncode}{'; ' + err.strip() if err else ''}")
        time.sleep(1)
        station.send_signal(signal.SIGINT)
        station.wait(timeout=30)
        station_err.close()
        print(f"station: exit {station.returncode}")
        with open(f"{folder}/station.err") as f:
            notices = [line.rstrip() for line in f if "record:" in line]
        print(f"station notices ({len(notices)}):")
        for line in notices:
            print("  " + line)

        # The checks.
        spooled = records([day1, spool])
        ids = [r["id"] for r in spooled]
        rows = dict(line.split("|") for line in
                    server.sql("SELECT id, count(*) FROM tamberlow_record GROUP BY id"))
        twice = [i for i, c in rows.items() if c != "1"]
        missing = [i for i in ids if i not in rows]
        extra = sorted(set(rows) - set(ids))
        print(f"attempts in the spool files: {len(ids)} ({len(set(ids))} distinct; "
              f"{len(records([day1]))} in {os.path.basename(day1)}, "
              f"{len(records([spool]))} in {os.path.basename(spool)})")
        print(f"rows in the table: {len(rows)}; missing {len(missing)}, twice {len(twice)}, "
              f"not in the spools {len(extra)}")
        combined = f"{folder}/all.jsonl"
        with open(combined, "w") as out:
            for path in (day1, spool):
                with open(path) as f:
                    out.write(f.read())
        from_file = subprocess.run([cli, "records", "--json", combined], capture_output=True,
                                   text=True)
        from_db = subprocess.run([cli, "records", "--json", server.uri()], capture_output=True,
                                 text=True)
        same = from_file.returncode == 0 and from_file.stdout == from_db.stdout
        print("records --json, file and database: " + ("the same" if same else "DIFFERENT"))
        print("  " + from_file.stdout.strip()[:300])
        if not same:
            print("  database: " + from_db.stdout.strip()[:300] + from_db.stderr)
        ok = (not missing and not twice and not extra and len(ids) == len(set(ids)) and same
              and len(ids) >= n)
        print("SOAK " + ("PASSED" if ok else "FAILED") + f" ({folder})")
        return 0 if ok else 1
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
        if server is not None:
            try:
                server.stop()
            except subprocess.CalledProcessError:
                pass
        if os.environ.get("TAMBERLOW_SOAK_KEEP") != "1":
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
