"""The production station behind the real ftdi_sio driver: boards plugged in one after
another (QMP device_add) are each flashed exactly once per plug-in, from the kernel's own
uevents (the guest runs no udev); a board pulled out mid-download is recorded as a board
problem and its slot serves the next board; --slot leaves other locations alone; --limit ends
the station by itself."""

import json
import time

from suite import BoardSetup, case, group, image_blocks

group("station", [BoardSetup("board1", "TBW00011", ["--pace"]),
                  BoardSetup("board2", "TBW00012", ["--pace"])])

BOARDS = ("board1", "board2")


def records(guest, path):
    r = guest.run("cat %s 2>/dev/null" % path)
    return [json.loads(line) for line in r.text().splitlines() if line.strip()]


def plugged_in(guest, names):
    for name in names:
        if not guest.plugged(name):
            guest.plug(name)


def wait_for(what, condition, timeout=90):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.2)


def start_station(guest, name, options):
    """Starts `tamberlow-cli station` in the guest's background, its pid in /tmp/NAME.pid."""
    guest.run("rm -f /tmp/%s.jsonl" % name, check=True)
    guest.start("tamberlow-cli station --json --record /tmp/%s.jsonl %s /images/small.hex & "
                "echo $! >/tmp/%s.pid; wait $!" % (name, options, name), name)
    wait_for("the station to start", lambda: guest.run("[ -s /tmp/%s.pid ]" % name).rc == 0, 20)


def stop_station(guest, name):
    guest.run("kill -TERM $(cat /tmp/%s.pid)" % name, check=True)
    return guest.finish(name, timeout=30)


def assert_blocks(guest, name, before, image, times, what):
    got = guest.record(name)[before:]
    want = image_blocks(image) * times
    assert got == want, "%s: %s received %d blocks, %d expected (%d x the image)" % (
        what, name, len(got), len(want), times)


@case("station", "plug-in")
def station_plug_in(guest, images):
    plugged_in(guest, BOARDS)
    before = {name: len(guest.record(name)) for name in BOARDS}
    start_station(guest, "plugin", "")
    wait_for("two boards written", lambda: len(records(guest, "/tmp/plugin.jsonl")) >= 2)

    # Pulled out and plugged in again: one more attempt. A board plugged into a new port of
    # the running guest: flashed once.
    guest.unplug("board2")
    guest.plug("board2")
    if "board3" not in guest.state["boards"]:
        guest.add_board(BoardSetup("board3", "TBW00013", ["--pace"]))
    elif not guest.plugged("board3"):
        guest.plug("board3")
    before.setdefault("board3", 0)
    wait_for("four boards written", lambda: len(records(guest, "/tmp/plugin.jsonl")) >= 4)
    time.sleep(2)  # nothing else may start meanwhile
    r = stop_station(guest, "plugin")
    assert r.rc == 0, "exit %d: %s %s" % (r.rc, r.text()[-2000:], r.err_text())

    kept = records(guest, "/tmp/plugin.jsonl")
    assert [k["outcome"] for k in kept] == ["written"] * 4, kept
    slots = sorted((k["slot"], k["serial"]) for k in kept)
    assert slots == sorted([(guest.location("board1"), "TBW00011"),
                            (guest.location("board2"), "TBW00012"),
                            (guest.location("board2"), "TBW00012"),
                            (guest.location("board3"), "TBW00013")]), slots
    assert_blocks(guest, "board1", before["board1"], images["small.hex"], 1, "present at start")
    assert_blocks(guest, "board2", before["board2"], images["small.hex"], 2, "plugged in again")
    assert_blocks(guest, "board3", before["board3"], images["small.hex"], 1, "plugged in new")
    last = json.loads(r.text().strip().splitlines()[-1])
    assert last.get("event") == "station" and last.get("written") == 4, last


@case("station", "unplug-mid-download")
def station_unplug(guest, images):
    plugged_in(guest, BOARDS)
    before = {name: len(guest.record(name)) for name in BOARDS}
    total = len(image_blocks(images["sample.hex"]))
    slot = guest.location("board1")
    guest.run("rm -f /tmp/unplug.jsonl", check=True)
    guest.start("tamberlow-cli station --json --record /tmp/unplug.jsonl --slot %s "
                "/images/sample.hex & echo $! >/tmp/unplug.pid; wait $!" % slot, "unplug")
    try:
        wait_for("a fifth of the image", lambda: len(guest.record("board1")) - before["board1"] >=
                 total // 5)
    except AssertionError:
        print(guest.run("cat /tmp/unplug.out /tmp/unplug.err; ls -l /dev/ttyUSB*").text())
        raise
    guest.unplug("board1")
    wait_for("the failed attempt's record", lambda: len(records(guest, "/tmp/unplug.jsonl")) >= 1, 30)
    guest.plug("board1")
    wait_for("the next board written", lambda: len(records(guest, "/tmp/unplug.jsonl")) >= 2)
    r = stop_station(guest, "unplug")
    assert r.rc == 1, "exit %d (an attempt failed: 1): %s" % (r.rc, r.err_text())

    first, second = records(guest, "/tmp/unplug.jsonl")[:2]
    assert (first["slot"], first["outcome"], first["exit_code"]) == (slot, "read_failed", 1), first
    assert 0 < first["bytes_accepted"] < first["image_size"], first
    assert (second["slot"], second["outcome"]) == (slot, "written"), second
    # --slot: the other board's adapter, present all along, was never touched.
    assert guest.record("board2")[before["board2"]:] == [], "board2 received blocks"


@case("station", "limit")
def station_limit(guest, images):
    plugged_in(guest, BOARDS)
    before = {name: len(guest.record(name)) for name in BOARDS}
    guest.run("rm -f /tmp/limit.jsonl", check=True)
    guest.start("tamberlow-cli station --limit 1 --record /tmp/limit.jsonl /images/small.hex",
                "limit")
    r = guest.finish("limit", timeout=120)
    assert r.rc == 0, "exit %d: %s %s" % (r.rc, r.text(), r.err_text())
    kept = records(guest, "/tmp/limit.jsonl")
    assert [k["outcome"] for k in kept] == ["written"], kept
    written = [name for name in BOARDS if guest.record(name)[before[name]:]]
    assert len(written) == 1, "boards that received blocks: %s" % written
    assert_blocks(guest, written[0], before[written[0]], images["small.hex"], 1, "--limit 1")
