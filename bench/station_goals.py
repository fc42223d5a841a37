#!/usr/bin/env python3
"""The production station's goals, measured: `tamberlow-cli station` against N paced virtual
boards (tamberlow-board --pace) presented as FTDI adapters through a fake sysfs tree, a fake
/dev and device events sent in the kernel's form (TAMBERLOW_SYSFS_ROOT, TAMBERLOW_DEV_ROOT,
TAMBERLOW_UEVENT_SOCKET; the same as the station's end-to-end tests).

  reset latency   from the device event that announces a board's port to the start of its
                  reset (the "reset_done" event less the reset's 1200 ms)       goal < 500 ms
  idle CPU        the station's CPU time over 10 s with N slots, every board
                  written and nothing to do                                     goal < 0.5 %
  N at once       each board's attempt (JSON "started" to "finished") against
                  the wall time of `tamberlow-cli flash` of one board           goal <= 1.03 x
  memory          the station's peak resident memory (VmHWM) after N boards      goal < 20 MB
With --window PROGRAM, also the station window (tamberlow-station on an Xvfb display of its
own) with the same N boards:
  N at once       each board's attempt (the record's duration_ms) against
                  the same one `flash`                                          goal <= 1.03 x
  reset latency   from the device event to the attempt's start in its record
                  (the attempt begins with the reset)                           goal < 500 ms
  window idle CPU the window's CPU time over 10 s, every board written           goal < 1 %
  redraws         the window's redraws over the whole run: at most one per
                  250 ms while a board is written, plus one per slot change       goal: bounded

  bench/station_goals.py CLI BOARD [--boards N] [--image FILE] [--write-time MS]
                         [--window PROGRAM [--only-window]]

Exit code 0 when every goal is met, 1 when one is missed, 2 when a run failed.
"""
import argparse, datetime, json, os, resource, shutil, socket, subprocess, sys, tempfile, threading, time

parser = argparse.ArgumentParser()
parser.add_argument("cli")
parser.add_argument("board")
parser.add_argument("--boards", type=int, default=16)
parser.add_argument("--image", default=os.path.join(os.path.dirname(__file__), "..", "res",
                                                     "sample", "sample.hex"))
parser.add_argument("--write-time", default="4.5")
parser.add_argument("--window", help="tamberlow-station, measured on an Xvfb display")
parser.add_argument("--only-window", action="store_true", help="measure the window alone")
args = parser.parse_args()

root = tempfile.mkdtemp(prefix="tamberlow-station-bench.")
boards = []


def start_board():
    board = subprocess.Popen([args.board, "--quiet", "--stay", "--pace", "--write-time",
                              args.write_time], stdout=subprocess.PIPE, text=True)
    boards.append(board)
    return board.stdout.readline().strip()


def plug(k, port, announce):
    tty = "ttyUSB%d" % k
    location = "1-1.%d" % (k + 1)
    usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1", location)
    node = os.path.join(usb, location + ":1.0", tty)
    os.makedirs(node)
    with open(os.path.join(usb, "idVendor"), "w") as f:
        f.write("0403\n")
    os.makedirs(os.path.join(root, "sys/class/tty", tty))
    os.symlink(node, os.path.join(root, "sys/class/tty", tty, "device"))
    os.symlink(port, os.path.join(root, "dev", tty))
    if announce:
        send("add", tty)


def send(action, tty):
    message = ("%s@/devices/x/%s/tty/%s\0ACTION=%s\0SUBSYSTEM=tty\0DEVNAME=%s\0"
               % (action, tty, tty, action, tty)).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(message, os.path.join(root, "uevents"))
    s.close()


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def program_pid(parent, name):
    """The pid of the process called `name` among `parent`'s descendants."""
    for _ in range(300):
        pending = [parent]
        while pending:
            pid = pending.pop()
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == name[:15]:
                        return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    pending += [int(p) for p in f.read().split()]
            except OSError:
                pass
        time.sleep(0.01)
    raise RuntimeError("no %s under pid %d" % (name, parent))


def one_flash():
    """The wall time of `tamberlow-cli flash` of one board: the reference for N at once."""
    port = start_board()
    began = time.monotonic()
    flash = subprocess.run([args.cli, "flash", "--quiet", "--port", port, args.image],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - began
    if flash.returncode != 0:
        print("flash of one board failed: exit %d" % flash.returncode)
        sys.exit(2)
    return seconds


def unix_seconds(text):
    """A record's UTC time ("2026-06-16T10:30:12.345Z") in seconds since 1970."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def window_goals(single):
    """The station window with N boards: each board's attempt against one flash, the reset
    latency, its idle CPU and how often it redrew."""
    global status
    shutil.rmtree(os.path.join(root, "sys"))
    shutil.rmtree(os.path.join(root, "dev"))
    os.makedirs(os.path.join(root, "sys/class/tty"))
    os.makedirs(os.path.join(root, "dev"))
    stats = os.path.join(root, "window-stats")
    records = os.path.join(root, "window-records.jsonl")
    wenv = dict(env, TAMBERLOW_STATION_STATS=stats)
    if os.path.exists(os.path.join(root, "uevents")):
        os.unlink(os.path.join(root, "uevents"))
    log = open(os.path.join(root, "window-log"), "w")
    # On an X display of its own (the GUI tests' script starts and stops the server).
    xvfb = subprocess.Popen([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                          "tests", "gui", "run-on-xvfb.sh"),
                             args.window, "--record", records, args.image], env=wenv,
                            stdout=log, stderr=log)
    window = None
    try:
        waited = time.monotonic()
        while not os.path.exists(os.path.join(root, "uevents")):
            if xvfb.poll() is not None or time.monotonic() - waited > 30:
                print("the station window did not start:")
                print(open(os.path.join(root, "window-log")).read())
                status = 2
                return
            time.sleep(0.01)
        window = program_pid(xvfb.pid, os.path.basename(args.window))
        ports = [start_board() for _ in range(args.boards)]
        began = time.monotonic()
        announced = {}
        for k, port in enumerate(ports):
            plug(k, port, False)
        for k in range(len(ports)):
            announced["1-1.%d" % (k + 1)] = time.time()
            send("add", "ttyUSB%d" % k)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            lines = open(records).read().count("\n") if os.path.exists(records) else 0
            if lines >= args.boards:
                break
            time.sleep(0.2)
        busy = time.monotonic() - began
        time.sleep(1)
        cpu0 = proc_cpu_seconds(window)
        time.sleep(10)
        idle = (proc_cpu_seconds(window) - cpu0) / 10
        os.kill(window, 15)  # ends as a close does; the script then stops its server
        xvfb.wait(30)
    finally:
        if xvfb.poll() is None:
            if window:
                os.kill(window, 9)
            xvfb.terminate()
            xvfb.wait()
    figures = dict(line.split() for line in open(stats))
    attempts = [json.loads(line) for line in open(records)]
    written = [r for r in attempts if r["outcome"] == "written"]
    slowest = max(r["duration_ms"] for r in attempts) / 1000
    latency = max(unix_seconds(r["start"]) - announced[r["slot"]] for r in attempts)
    ok_ratio = slowest / single <= 1.03
    ok_latency = latency < 0.5
    refreshes = int(figures["refreshes"])
    # One redraw per 250 ms while boards are written, one per state change of a slot (three
    # per attempt: waiting, writing, ended, each at most once), a few at the start and the
    # end, and one a minute for the rate while idle.
    bound = int(busy / 0.25) + 1 + 3 * args.boards + 4 + 1
    ok_cpu = idle < 0.01
    ok_redraws = refreshes <= bound
    status = status or (0 if ok_cpu and ok_redraws and ok_ratio and ok_latency else 1)
    if len(written) != args.boards:
        status = 2
    print("station window, %d boards" % args.boards)
    print("  written                 %d of %d, all in %.2f s" % (len(written), args.boards, busy))
    print("  reset latency (worst)   %4.0f ms           goal < 500 ms    %s"
          % (latency * 1000, "ok" if ok_latency else "MISSED"))
    print("  one board with flash    %6.2f s" % single)
    print("  slowest attempt         %6.2f s  %.3f x   goal <= 1.03 x  %s"
          % (slowest, slowest / single, "ok" if ok_ratio else "MISSED"))
    print("  idle CPU, %2d slots      %5.2f %% of a core  goal < 1 %%      %s"
          % (args.boards, idle * 100, "ok" if ok_cpu else "MISSED"))
    print("  redraws                 %d (bound %d), widgets changed %s      %s"
          % (refreshes, bound, figures["widget_updates"], "ok" if ok_redraws else "MISSED"))


status = 0
try:
    os.makedirs(os.path.join(root, "sys/class/tty"))
    os.makedirs(os.path.join(root, "dev"))
    env = dict(os.environ, TAMBERLOW_SYSFS_ROOT=os.path.join(root, "sys"),
               TAMBERLOW_DEV_ROOT=os.path.join(root, "dev"),
               TAMBERLOW_UEVENT_SOCKET=os.path.join(root, "uevents"))

    # One board with `flash`, the reference.
    single = one_flash()

    if args.window and args.only_window:
        window_goals(single)
        sys.exit(status)

    # The station: N boards plugged in at once, announced by one event each.
    ports = [start_board() for _ in range(args.boards)]
    station = subprocess.Popen([args.cli, "station", "--json", args.image], env=env,
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    events = []
    done = threading.Event()

    def read():
        for line in station.stdout:
            events.append((time.monotonic(), json.loads(line)))
            if events[-1][1].get("event") == "station" and \
                    events[-1][1].get("written", 0) + events[-1][1].get("failed", 0) >= args.boards:
                done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    while not os.path.exists(os.path.join(root, "uevents")):
        time.sleep(0.01)
    announced = {}
    for k, port in enumerate(ports):
        plug(k, port, False)
    for k in range(len(ports)):
        announced["1-1.%d" % (k + 1)] = time.monotonic()
        send("add", "ttyUSB%d" % k)
    if not done.wait(600):
        print("the station did not end every attempt within 600 s")
        sys.exit(2)

    started = {e["slot"]: t for t, e in events if e.get("event") == "started"}
    reset = {e["slot"]: t for t, e in events if e.get("event") == "reset_done"}
    finished = {e["slot"]: (t, e) for t, e in events if e.get("event") == "finished"}
    written = [s for s, (t, e) in finished.items() if e.get("outcome") == "written"]
    latency = max(reset[s] - 1.2 - announced[s] for s in reset)
    attempt = max(finished[s][0] - started[s] for s in finished)

    # Idle: every board written, nothing to do.
    time.sleep(1)
    cpu0 = proc_cpu_seconds(station.pid)
    time.sleep(10)
    idle = (proc_cpu_seconds(station.pid) - cpu0) / 10
    peak = peak_kib(station.pid) / 1024
    station.send_signal(2)
    station.wait(30)

    def verdict(ok):
        global status
        status = status or (0 if ok else 1)
        return "ok" if ok else "MISSED"

    print("station, %d paced boards (--write-time %s), image %s" % (args.boards,
                                                                    args.write_time,
                                                                    os.path.basename(args.image)))
    print("  written                 %d of %d" % (len(written), args.boards))
    print("  reset latency (worst)   %4.0f ms           goal < 500 ms    %s"
          % (latency * 1000, verdict(latency < 0.5)))
    print("  one board with flash    %6.2f s" % single)
    print("  slowest attempt         %6.2f s  %.3f x   goal <= 1.03 x  %s"
          % (attempt, attempt / single, verdict(attempt / single <= 1.03)))
    print("  idle CPU, %2d slots      %5.2f %% of a core  goal < 0.5 %%    %s"
          % (args.boards, idle * 100, verdict(idle < 0.005)))
    print("  peak memory             %5.1f MB          goal < 20 MB     %s"
          % (peak, verdict(peak < 20)))
    if len(written) != args.boards:
        status = 2

    if args.window:
        window_goals(single)
finally:
    for board in boards:
        board.terminate()
    for board in boards:
        board.wait()
    shutil.rmtree(root, ignore_errors=True)
sys.exit(status)
