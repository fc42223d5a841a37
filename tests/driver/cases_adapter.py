"""Our programs behind the real ftdi_sio driver: one adapter (finding it, a download and the
chip settings it leaves, refused files, unplugging in the middle of a download and plugging
in again) and two adapters (every adapter at once, one chosen by its serial number)."""

import json
import time

from suite import BoardSetup, case, group, image_blocks

WRITTEN = "Flash Writing이 완료되었습니다."
BOARD_PROBLEM = "오류 : 보드에 문제가 있을 수 있습니다"
NO_DATA = "에러 : 파일에 플래시 데이터가 없습니다."
DAMAGED = "에러 : 파일이 손상되었습니다."

# FTDI vendor requests (host to device) and what they carry.
RESET, MODEM_CTRL, FLOW_CTRL, BAUD_DIVISOR, DATA_FORMAT, LATENCY = (
    0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4009)
# MODEM_CTRL values: the low byte sets the lines, the high byte says which ones change.
RTS_ON, DTR_ON, RTS_OFF, DTR_OFF = 0x202, 0x101, 0x200, 0x100

# The reset's line changes, in milliseconds from the first: RTS on and DTR on at once, RTS
# off at 500, DTR off at 1000. Each must fall within this many ms of its time. Measured
# under TCG on a 2-core machine at load 9 to 10 (`suite.py measure-reset`): 20 downloads,
# the largest deviation 15 ms (docs/reliability.md); the bound leaves room for a machine
# slower still, and is still far below what a board's reset circuit would notice.
RESET_PLAN = [(RTS_ON, 0), (DTR_ON, 0), (RTS_OFF, 500), (DTR_OFF, 1000)]
RESET_BOUND_MS = 60

ONE = "board1"
group("one", [BoardSetup(ONE, "TBW00001", ["--pace"])])
group("two", [BoardSetup("board1", "TBW00001", ["--pace"]),
              BoardSetup("board2", "TBW00002", ["--pace"])])


# ---------------------------------------------------------------------------- helpers

def sysfs_adapter(guest, name):
    """What the guest's sysfs says of the board's adapter: its tty, USB device name, bus
    number, port path and serial number."""
    loc = guest.location(name)
    r = guest.run("d=/sys/bus/usb/devices/%s; ls $d/%s:1.0 | grep '^ttyUSB'; "
                  "cat $d/busnum $d/devpath $d/serial; readlink -f /sys/class/tty/$(ls $d/%s:1.0 "
                  "| grep '^ttyUSB')/device" % (loc, loc, loc), check=True)
    tty, busnum, devpath, serial, path = r.text().split()
    return {"tty": tty, "usb": loc, "busnum": int(busnum), "devpath": devpath, "serial": serial,
            "path": path}


def detect(guest):
    r = guest.run("tamberlow-cli detect --json")
    assert r.rc == 0, "detect exit %d: %s %s" % (r.rc, r.text(), r.err_text())
    return json.loads(r.text().strip().splitlines()[-1])


def new_blocks(guest, name, before):
    return guest.record(name)[before:]


def assert_wrote(guest, name, before, image, what):
    got = new_blocks(guest, name, before)
    want = image_blocks(image)
    assert got == want, "%s: %s received %d blocks, the image has %d; first difference at %s" % (
        what, name, len(got), len(want),
        next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want))))


def controls(guest, mark, address):
    """The control requests that reached the adapter at `address` since `mark`, with QEMU's
    own reading of them: (time, request, value, [events that followed it])."""
    out = []
    for event in guest.trace(mark):
        if event.address() != address:
            continue
        control = event.control()
        if control:
            out.append([event.time, control[1], control[2], []])
        elif out:
            out[-1][3].append(event)
    return out


def format_controls(requests):
    if not requests:
        return "(no control requests)"
    t0 = requests[0][0]
    return "\n".join("%+9.1f ms  0x%04x value 0x%x %s" % (
        (t - t0) * 1000, r, v, "; ".join(e.event + " " + e.text.split(" ", 2)[-1] for e in after))
        for t, r, v, after in requests)


def chip_after_open(requests, until):
    """The settings the chip holds after requests[:until] (all since it was plugged in):
    baud divisor, QEMU's baud rate, data format, flow control mode, latency timer and the
    DTR and RTS lines."""
    chip = {"divisor": None, "baud": None, "data": None, "flow": None, "latency": None,
            "dtr": None, "rts": None}
    for _, request, value, after in requests[:until]:
        if request == BAUD_DIVISOR:
            chip["divisor"] = value
        elif request == DATA_FORMAT:
            chip["data"] = value
        elif request == LATENCY:
            chip["latency"] = value & 0xFF
        elif request == MODEM_CTRL:
            if value & 0x100:
                chip["dtr"] = bool(value & 0x01)
            if value & 0x200:
                chip["rts"] = bool(value & 0x02)
        for event in after:
            words = event.text.split()
            if event.event == "usb_serial_set_baud":
                chip["baud"] = int(words[-1])
            elif event.event == "usb_serial_set_flow_control":
                chip["flow"] = int(words[-1])  # 0 none, 1 RTS/CTS, 2 DTR/DSR, 4 XON/XOFF
    return chip


# ---------------------------------------------------------------------------- one adapter

@case("one", "detect")
def one_detect(guest, _images):
    found = sysfs_adapter(guest, ONE)
    # The adapter as the guest's own sysfs shows it: first ttyUSB, bus 1, port 1.
    assert found["tty"] == "ttyUSB0" and found["serial"] == "TBW00001", found
    assert found["busnum"] == 1 and found["devpath"] == "1" and found["usb"] == "1-1", found
    assert "/usb1/1-1/1-1:1.0/ttyUSB0" in found["path"], found

    report = detect(guest)
    adapters = report["adapters"]
    assert len(adapters) == 1, report
    adapter = adapters[0]
    assert (adapter["com"], adapter["device"], adapter["serial"]) == (
        1, "/dev/ttyUSB0", "TBW00001"), report
    assert report["first"]["device"] == "/dev/ttyUSB0" and report["exit_code"] == 0, report
    # The USB location ("bus-port path", the slot of a board at a station).
    assert adapter["location"] == found["usb"], (adapter, found)

    text = guest.run("tamberlow-cli detect")
    assert text.rc == 0 and "COM1" in text.text() and "TBW00001" in text.text(), text


@case("one", "flash")
def one_flash(guest, images):
    address = guest.usb_address(ONE)
    mark, before = guest.trace_mark(), len(guest.record(ONE))
    r = guest.run("tamberlow-cli flash /images/small.hex", timeout=120)
    assert r.rc == 0 and WRITTEN in r.text(), "exit %d: %s" % (r.rc, r.err_text())
    assert_wrote(guest, ONE, before, images["small.hex"], "flash without --port")

    # The chip keeps what earlier opens set (the driver sends the latency timer only when
    # the low-latency flag changes): its settings come from every request since it was
    # plugged in, the download's from those since the mark.
    history = controls(guest, 0, address)
    requests = controls(guest, mark, address)
    earlier = len(history) - len(requests)
    shown = format_controls(requests)
    starts = [i for i, (_, req, val, _) in enumerate(requests) if (req, val) == (MODEM_CTRL, RTS_ON)]
    assert starts, "no reset (RTS on) among the requests:\n" + shown
    reset = starts[0]
    assert any(req == RESET for _, req, _, _ in requests[:reset]), "the port was not opened:\n" + shown

    # The bootloader's line, set by the open, before the reset begins.
    chip = chip_after_open(history, earlier + reset)
    want = {"divisor": 0x1A, "baud": 115384, "data": 0x8, "flow": 0, "latency": 1,
            "dtr": False, "rts": False}
    assert chip == want, "chip after the open %s, want %s:\n%s" % (chip, want, shown)

    # The reset: its four line changes and nothing else touches the chip after it.
    after = requests[reset:]
    lines = [(req, val) for _, req, val, _ in after if req == MODEM_CTRL]
    assert lines == [(MODEM_CTRL, v) for v, _ in RESET_PLAN], "line changes after the open:\n" + shown
    settings = [req for _, req, _, _ in after if req in (FLOW_CTRL, BAUD_DIVISOR, DATA_FORMAT, LATENCY)]
    assert not settings, "settings changed during the download:\n" + shown
    t0 = after[0][0]
    times = [(t - t0) * 1000 for t, req, _, _ in after if req == MODEM_CTRL]
    for (value, planned), got in zip(RESET_PLAN, times):
        assert abs(got - planned) <= RESET_BOUND_MS, (
            "0x%x at %.1f ms, planned %d +- %d ms:\n%s" % (value, got, planned, RESET_BOUND_MS, shown))
    print("reset line changes at %s ms" % ", ".join("%.1f" % t for t in times))
    print(shown)


@case("one", "refused")
def one_refused(guest, images):
    address = guest.usb_address(ONE)
    before = len(guest.record(ONE))

    # One port: the board is reset, then the file is read and refused; no byte goes out.
    mark = guest.trace_mark()
    r = guest.run("tamberlow-cli flash --port /dev/ttyUSB0 /images/empty.hex")
    assert r.rc == 5 and NO_DATA in r.text() + r.err_text(), "exit %d: %s" % (r.rc, r.err_text())
    lines = [val for _, req, val, _ in controls(guest, mark, address) if req == MODEM_CTRL]
    assert lines[-4:] == [v for v, _ in RESET_PLAN], "the reset before the file is read: %s" % [
        hex(v) for v in lines]

    # Every adapter: the file is judged before any port opens; the chip hears nothing.
    mark = guest.trace_mark()
    r = guest.run("tamberlow-cli flash --all /images/damaged.hex")
    assert r.rc == 5 and DAMAGED in r.text() + r.err_text(), "exit %d: %s" % (r.rc, r.err_text())
    assert not controls(guest, mark, address), "a port was opened for a refused file:\n" + \
        format_controls(controls(guest, mark, address))

    assert new_blocks(guest, ONE, before) == [], "the board received blocks of a refused file"
    # Not a stray byte either: the board would take it for the start of the next block,
    # and this download would not arrive byte for byte.
    r = guest.run("tamberlow-cli flash --port /dev/ttyUSB0 /images/small.hex", timeout=120)
    assert r.rc == 0, "exit %d: %s" % (r.rc, r.err_text())
    assert_wrote(guest, ONE, before, images["small.hex"], "the download after the refused files")


@case("one", "unplug")
def one_unplug(guest, images):
    if not guest.plugged(ONE):
        guest.plug(ONE)
    before = len(guest.record(ONE))
    total = len(image_blocks(images["sample.hex"]))
    guest.start("tamberlow-cli flash --port /dev/ttyUSB0 /images/sample.hex", "unplug")
    # Pull the adapter out once a fifth of the image has arrived: mid-transfer.
    deadline = time.monotonic() + 60
    while len(guest.record(ONE)) - before < total // 5:
        assert time.monotonic() < deadline, "the download did not get going: %d blocks" % (
            len(guest.record(ONE)) - before)
        time.sleep(0.02)
    guest.unplug(ONE)
    r = guest.finish("unplug", timeout=30)
    received = len(guest.record(ONE)) - before

    assert r.rc == 1, "exit %d: %s" % (r.rc, r.err_text())
    assert BOARD_PROBLEM in r.text() + r.err_text(), r.text() + r.err_text()
    assert WRITTEN not in r.err_text() + r.text(), r.err_text()
    assert received < total, "all %d blocks arrived before the unplug" % total

    log = guest.kernel_log()
    gone = [t for t, text in log if "usb %s: USB disconnect" % guest.location(ONE) in text]
    ended = [t for t, text in log if "driver-test: unplug ended" in text]
    assert gone and ended, "kernel log lacks the disconnect or the end:\n%s" % log[-10:]
    delay = ended[-1] - gone[-1]
    print("unplugged after %d of %d blocks; the CLI ended %.3f s after the driver saw it" % (
        received, total, delay))
    assert 0 <= delay <= 2.0, "the CLI ended %.3f s after the disconnect" % delay


@case("one", "replug")
def one_replug(guest, images):
    if guest.plugged(ONE):  # the unplug case did not get as far as pulling it out
        guest.unplug(ONE)
    guest.plug(ONE)
    report = detect(guest)
    assert [(a["device"], a["serial"]) for a in report["adapters"]] == [
        ("/dev/ttyUSB0", "TBW00001")], report
    before = len(guest.record(ONE))
    r = guest.run("tamberlow-cli flash --port TBW00001 /images/sample.hex", timeout=120)
    assert r.rc == 0 and WRITTEN in r.text(), "exit %d: %s" % (r.rc, r.err_text())
    assert_wrote(guest, ONE, before, images["sample.hex"], "the download after plugging in again")


# ---------------------------------------------------------------------------- two adapters

@case("two", "all")
def two_all(guest, images):
    report = detect(guest)
    assert sorted(a["serial"] for a in report["adapters"]) == ["TBW00001", "TBW00002"], report
    before = {name: len(guest.record(name)) for name in ("board1", "board2")}
    r = guest.run("tamberlow-cli flash --all --json /images/small.hex", timeout=120)
    assert r.rc == 0, "exit %d: %s %s" % (r.rc, r.text(), r.err_text())
    summary = json.loads(r.text().strip().splitlines()[-1])
    assert summary.get("written") == 2, summary
    for name in ("board1", "board2"):
        assert_wrote(guest, name, before[name], images["small.hex"], "flash --all")


@case("two", "port-serial")
def two_port_serial(guest, images):
    second = sysfs_adapter(guest, "board2")
    addresses = {name: guest.usb_address(name) for name in ("board1", "board2")}
    before = {name: len(guest.record(name)) for name in ("board1", "board2")}
    mark = guest.trace_mark()
    r = guest.run("tamberlow-cli flash --port TBW00002 /images/small.hex", timeout=120)
    assert r.rc == 0 and WRITTEN in r.text(), "exit %d: %s" % (r.rc, r.err_text())
    assert "/dev/" + second["tty"] in r.err_text(), (second, r.err_text())
    assert_wrote(guest, "board2", before["board2"], images["small.hex"], "--port TBW00002")
    assert new_blocks(guest, "board1", before["board1"]) == [], "board1 received blocks"
    # Only the second chip was opened and reset.
    assert not controls(guest, mark, addresses["board1"]), format_controls(
        controls(guest, mark, addresses["board1"]))
    lines = [v for _, req, v, _ in controls(guest, mark, addresses["board2"]) if req == MODEM_CTRL]
    assert lines[-4:] == [v for v, _ in RESET_PLAN], [hex(v) for v in lines]


@case("two", "plug-in-third")
def two_plug_in_third(guest, images):
    # A board plugged into a running guest, as at a station: a new board process, its
    # chardev and its adapter, at the next free USB port.
    if "board3" not in guest.state["boards"]:
        guest.add_board(BoardSetup("board3", "TBW00003", ["--pace"]))
    elif not guest.plugged("board3"):
        guest.plug("board3")
    third = sysfs_adapter(guest, "board3")
    assert third["usb"] == "1-3" and third["serial"] == "TBW00003", third
    report = detect(guest)
    assert sorted(a["serial"] for a in report["adapters"]) == [
        "TBW00001", "TBW00002", "TBW00003"], report
    listed = next(a for a in report["adapters"] if a["serial"] == "TBW00003")
    assert listed["device"] == "/dev/" + third["tty"], (listed, third)
    assert listed["location"] == "1-3", listed

    before = len(guest.record("board3"))
    r = guest.run("tamberlow-cli flash --port TBW00003 /images/small.hex", timeout=120)
    assert r.rc == 0 and WRITTEN in r.text(), "exit %d: %s" % (r.rc, r.err_text())
    assert_wrote(guest, "board3", before, images["small.hex"], "--port TBW00003")


def reset_offsets(guest, runs):
    """Flashes the small image `runs` times through the first board and returns, for each
    run, the reset's line changes in ms from the first, as the chip received them."""
    address = guest.usb_address(ONE)
    offsets = []
    for _ in range(runs):
        mark = guest.trace_mark()
        r = guest.run("tamberlow-cli flash --quiet /images/small.hex", timeout=120)
        assert r.rc == 0, r.err_text()
        requests = controls(guest, mark, address)
        start = next(i for i, (_, q, v, _) in enumerate(requests) if (q, v) == (MODEM_CTRL, RTS_ON))
        t0 = requests[start][0]
        offsets.append([(t - t0) * 1000 for t, q, _, _ in requests[start:] if q == MODEM_CTRL])
    return offsets
