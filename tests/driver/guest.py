"""A Linux guest in QEMU whose USB-serial adapters are QEMU's emulated FTDI chips, each wired
to a virtual board on the host: the real ftdi_sio driver between our programs and a board.

    host                                        guest (TCG, Debian's own kernel)
    tamberlow-board --pace  <- pty -> chardev -> usb-serial (FT232) -> ftdi_sio -> /dev/ttyUSBk
                                                 qemu-xhci                         tamberlow-cli

What one guest holds, all under its state directory (its files are what a failed test shows):
    state.json      what attach() needs: pids, sockets, the boards and their USB devices
    qemu.log        QEMU's own messages; console.log, the guest's console (kernel messages)
    trace.log       QEMU's trace events usb_serial_*: one line per control request that reaches
                    an emulated chip, "PID@SECONDS.MICROS:usb_serial_handle_control dev B:A
                    got control 0x4001, value 0x202", host wall-clock seconds
    BOARD.record    the board's --record: every block it received, one a line, as hex text
    BOARD.log       the board's stderr
    qmp.sock        QEMU's QMP (device_del, device_add, chardev-add)
    shell.sock      the guest's command shell on its second serial port (ttyS1)

The guest runs no udev: its init mounts proc, sysfs and devtmpfs, inserts the USB modules and
serves the command shell. Programs and files reach it inside the initramfs (build_initramfs).

Use from one process:
    guest = Guest.boot(state_dir, kernel, initramfs, [BoardSetup("board1", "TBW00001")],
                       board_program)                       # paths from suite.py prepare
    result = guest.run("tamberlow-cli detect --json")       # .rc, .out, .err (bytes)
    guest.start("tamberlow-cli flash /images/sample.hex", "job")   # in the background
    guest.unplug("board1"); guest.plug("board1")
    result = guest.finish("job")
    guest.record("board1")                                  # the blocks the board received
    mark = guest.trace_mark(); ...; guest.trace(mark)       # the chips' control requests since
    guest.kernel_log()                                      # dmesg as (seconds, text)
    guest.halt()
or across processes (ctest fixtures): one process boots and leaves the guest running (QEMU
daemonizes, the boards run in their own sessions), the tests attach with
Guest.attach(state_dir), and a last process halts it. halt_state_dir() stops whatever a state
directory's pid files name, so a trap can end a guest whose state.json was never written.

A station case adds boards one after another to a running guest:
    guest.add_board(BoardSetup("board3", "TBW00003", ["--write-time", "2"]))  # new board, plugged
    guest.unplug("board3", wait_gone=True)                                   # pulled out
and names the slot by the USB location guest.location("board3") ("1-3": bus 1, port 3). Each
board keeps its USB port for the guest's life, so a board plugged in again has the same one.
"""

import base64
import dataclasses
import json
import os
import pathlib
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

# The modules that bring up the USB host controller and the FTDI driver, in the order their
# dependencies need (Debian's 6.1 kernels build them all as uncompressed modules).
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]

# USB 2 ports of the emulated xHCI controller: boards are plugged into ports 1, 2, ...
USB2_PORTS = 8

TRACE_LINE = re.compile(r"^(\d+)@(\d+\.\d+):(usb_serial_\w+) (.*)$")
CONTROL = re.compile(r"dev (\d+):(\d+) got control (0x[0-9a-f]+), value (0x[0-9a-f]+)")


class GuestError(Exception):
    pass


@dataclasses.dataclass
class BoardSetup:
    """A virtual board on the host and the emulated adapter it sits behind."""
    name: str               # QEMU's device id and the file names in the state directory
    serial: str             # the adapter's USB serial number
    options: list = dataclasses.field(default_factory=lambda: ["--pace"])  # tamberlow-board's


@dataclasses.dataclass
class Result:
    rc: int
    out: bytes
    err: bytes
    seconds: float          # host time the command took, the shell's round trip included

    def text(self):
        return self.out.decode("utf-8", "replace")

    def err_text(self):
        return self.err.decode("utf-8", "replace")


@dataclasses.dataclass
class TraceEvent:
    time: float             # host wall-clock seconds
    event: str              # "usb_serial_handle_control", ...
    text: str               # the rest of the line

    def address(self):
        """The USB address of the chip the event is about ("dev 0:ADDRESS"), or None."""
        m = re.match(r"dev \d+:(\d+)", self.text)
        return int(m.group(1)) if m else None

    def control(self):
        """(device address, request, value) of a control request, or None."""
        m = CONTROL.search(self.text)
        if self.event != "usb_serial_handle_control" or not m:
            return None
        return int(m.group(2)), int(m.group(3), 16), int(m.group(4), 16)


# ---------------------------------------------------------------------------- the initramfs

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 1 >/proc/sys/kernel/printk_ratelimit 2>/dev/null
for m in %(modules)s; do
    insmod /lib/modules/$m.ko || echo "init: insmod $m failed" >/dev/ttyS0
done
echo "init: modules inserted" >/dev/ttyS0
while :; do
    /bin/guest-shell </dev/ttyS1 >/dev/ttyS1 2>/dev/ttyS0
    sleep 1
done
"""

# The command shell: one request a line, "ID BASE64-SCRIPT"; the reply is the script's
# stdout and stderr in base64 between markers, then its exit code. Lines that do not parse
# (bytes lost before the port was opened) get an exit code of 254 and no output.
SHELL = r"""#!/bin/sh
stty raw -echo clocal 115200 2>/dev/null
cd /tmp
while IFS=' ' read -r id script; do
    case "$id" in '' | *[!0-9a-f]*) continue ;; esac
    if printf '%s' "$script" | base64 -d >/tmp/.cmd 2>/dev/null; then
        sh /tmp/.cmd </dev/null >/tmp/.out 2>/tmp/.err
        rc=$?
    else
        : >/tmp/.out; : >/tmp/.err; rc=254
    fi
    printf '\n@@OUT %s\n' "$id"; base64 </tmp/.out
    printf '\n@@ERR %s\n' "$id"; base64 </tmp/.err
    printf '\n@@END %s %s\n' "$id" "$rc"
done
"""


def _cpio_entry(out, name, mode, data=b"", ino=[0]):
    ino[0] += 1
    name_bytes = name.encode() + b"\0"
    header = "070701" + "".join("%08X" % v for v in (
        ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
    out.write(header.encode() + name_bytes)
    out.write(b"\0" * ((4 - (110 + len(name_bytes)) % 4) % 4))
    out.write(data)
    out.write(b"\0" * ((4 - len(data) % 4) % 4))


# Libraries our programs open themselves when first needed (dlopen), which ldd cannot see:
# libcrypto for an image's hash and the record ids (src/os/Libcrypto.h), which the
# guest's station uses. libpq (a database) is never used in the guest.
RUNTIME_LIBRARIES = ["libcrypto.so.3"]


def _runtime_libraries():
    """The host's files of RUNTIME_LIBRARIES (the dynamic loader's cache, ldconfig -p), with
    the libraries each of them links."""
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    cache = subprocess.run([ldconfig, "-p"], capture_output=True, text=True).stdout
    found = []
    for soname in RUNTIME_LIBRARIES:
        m = re.search(r"^\s*%s \(libc6,x86-64[^)]*\) => (/\S+)$" % re.escape(soname), cache,
                      re.MULTILINE)
        if not m:
            raise GuestError("%s is not installed (scripts/install-deps)" % soname)
        found.append(m.group(1))
        found.extend(_shared_libraries(m.group(1)))
    return found


def _shared_libraries(program):
    """The files the dynamic loader maps for `program` (ldd), the loader itself included."""
    run = subprocess.run(["ldd", program], capture_output=True, text=True)
    if run.returncode != 0:
        return []  # a static program ("not a dynamic executable")
    libs = []
    for line in run.stdout.splitlines():
        m = re.search(r"(?:=> )?(/\S+) \(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def _stripped(program):
    """The program without its debugging sections (a third of the size of a debug build),
    which the guest would only have to unpack."""
    copy = pathlib.Path(str(program) + ".stripped")
    try:
        subprocess.run(["strip", "--strip-debug", "-o", str(copy), str(program)], check=True,
                       capture_output=True)
        return copy.read_bytes()
    except (OSError, subprocess.CalledProcessError):
        return pathlib.Path(program).read_bytes()
    finally:
        copy.unlink(missing_ok=True)


def build_initramfs(out, modules_dir, programs, files=None, busybox="/bin/busybox"):
    """Writes a newc cpio archive (uncompressed) to `out`: busybox, the init and the command
    shell, the modules found under `modules_dir` (NAME.ko for each of MODULES, in any
    folder below it: an unpacked kernel package will do), `programs` in /bin
    with the shared libraries they link, at the host's paths, and `files` ({guest path:
    host path or bytes})."""
    entries = {}

    def add_dirs(path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            entries.setdefault("/".join(parts[:i]), (stat.S_IFDIR | 0o755, b""))

    def add(path, data, mode=0o755):
        path = path.lstrip("/")
        add_dirs(path)
        entries[path] = (stat.S_IFREG | mode, data)

    add("bin/busybox", pathlib.Path(busybox).read_bytes())
    add("init", (INIT % {"modules": " ".join(MODULES)}).encode())
    add("bin/guest-shell", SHELL.encode())
    for name in ("dev", "proc", "sys", "tmp"):
        entries[name] = (stat.S_IFDIR | 0o755, b"")
    for module in MODULES:
        found = sorted(pathlib.Path(modules_dir).rglob(module + ".ko"))
        if not found:
            raise GuestError("no %s.ko under %s" % (module, modules_dir))
        add("lib/modules/%s.ko" % module, found[0].read_bytes(), 0o644)
    libraries = set()
    for program in [busybox] + list(programs):
        libraries.update(_shared_libraries(program))
    libraries.update(_runtime_libraries())
    for program in programs:
        add("bin/" + os.path.basename(program), _stripped(program))
    for library in sorted(libraries):
        add(library, pathlib.Path(library).read_bytes())
    for path, source in (files or {}).items():
        data = source if isinstance(source, bytes) else pathlib.Path(source).read_bytes()
        add(path, data, 0o644)

    tmp = pathlib.Path(str(out) + ".tmp")
    with open(tmp, "wb") as f:
        for path in sorted(entries):
            mode, data = entries[path]
            _cpio_entry(f, path, mode, data)
        _cpio_entry(f, "TRAILER!!!", 0)
    os.replace(tmp, out)


def uncompressed_kernel(vmlinuz, out):
    """Writes the ELF kernel inside a compressed x86 kernel image (xz, as Debian builds them)
    to `out`, and returns True; False when the image holds no xz stream. QEMU boots the ELF
    directly (the kernel's PVH entry), which spares the emulated CPU the decompression:
    several seconds of every boot without KVM."""
    import lzma
    data = pathlib.Path(vmlinuz).read_bytes()
    start = data.find(b"\xfd7zXZ\x00")
    if start < 0:
        return False
    try:
        elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
    except lzma.LZMAError:
        return False
    if not elf.startswith(b"\x7fELF"):
        return False
    tmp = pathlib.Path(str(out) + ".tmp")
    tmp.write_bytes(elf)
    os.replace(tmp, out)
    return True


# ---------------------------------------------------------------------------- the guest

def _wait_for_line(path, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            text = pathlib.Path(path).read_text()
        except FileNotFoundError:
            text = ""
        if "\n" in text:
            return text.split("\n", 1)[0].strip()
        time.sleep(0.05)
    return None


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _stop_pids(pids, grace=3.0):
    """Ends processes we started: SIGTERM to all, then SIGKILL to those still running after
    `grace` seconds."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while any(_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in pids:
        if _alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _runs(pid, program):
    """Whether process `pid` runs `program` (a stale pid file must not end another process)."""
    try:
        return program.encode() in pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()
    except OSError:
        return False


def halt_state_dir(state_dir):
    """Stops every process a guest's state directory names (its *.pid files): QEMU and the
    boards. Safe to call twice, and on a guest that never finished booting."""
    state = pathlib.Path(state_dir)
    pids = []
    for pidfile in state.glob("*.pid"):
        try:
            pid = int(pidfile.read_text().split()[0])
        except (ValueError, IndexError, OSError):
            pid = 0
        program = "qemu-system" if pidfile.name == "qemu.pid" else "tamberlow-board"
        if pid and _runs(pid, program):
            pids.append(pid)
    _stop_pids(pids)
    for pidfile in state.glob("*.pid"):
        pidfile.unlink(missing_ok=True)
    try:
        sockets = pathlib.Path(json.loads((state / "state.json").read_text())["qmp"]).parent
        if sockets != state and sockets.name.startswith("tbw-guest-"):
            shutil.rmtree(sockets, ignore_errors=True)
    except (OSError, ValueError, KeyError):
        pass


class Guest:
    def __init__(self, state_dir, state):
        self.dir = pathlib.Path(state_dir)
        self.state = state

    # -- life

    @classmethod
    def boot(cls, state_dir, kernel, initramfs, boards, board_program,
             memory_mb=256, boot_timeout=120, append=""):
        """Starts the boards and QEMU, waits for the guest's shell and for every board's
        adapter to be bound to ftdi_sio. Raises GuestError (the guest stopped) on failure."""
        state_dir = pathlib.Path(state_dir)
        halt_state_dir(state_dir)
        if state_dir.exists():
            shutil.rmtree(state_dir)
        state_dir.mkdir(parents=True)
        guest = cls(state_dir, {"boards": {}, "board_program": str(board_program)})
        try:
            guest._boot(kernel, initramfs, boards, memory_mb, boot_timeout, append)
        except BaseException:
            halt_state_dir(state_dir)
            raise
        return guest

    def _boot(self, kernel, initramfs, boards, memory_mb, boot_timeout, append):
        usb = []
        for index, setup in enumerate(boards):
            self._start_board(setup, index + 1)
            usb += ["-chardev", "serial,id=%s,path=%s" % (self._chardev(setup.name),
                                                            self.state["boards"][setup.name]["pty"]),
                    "-device", self._device_args(setup.name)]
        d = self.dir
        # A socket's path must fit in 108 bytes; a deep checkout gets a short folder of its own.
        sockets = d if len(str(d)) < 90 else pathlib.Path(tempfile.mkdtemp(prefix="tbw-guest-"))
        self.state.update(qmp=str(sockets / "qmp.sock"), shell=str(sockets / "shell.sock"),
                          trace=str(d / "trace.log"))
        accel = "kvm" if os.environ.get("TAMBERLOW_DRIVER_KVM") == "1" else "tcg"
        command = [
            "qemu-system-x86_64", "-accel", accel, "-m", str(memory_mb), "-smp", "1",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", str(kernel), "-initrd", str(initramfs),
            "-append", ("console=ttyS0 panic=-1 loglevel=4 clocksource=hpet " + append).strip(),
            "-serial", "file:%s" % (d / "console.log"),
            "-chardev", "socket,id=shell,path=%s,server=on,wait=off" % self.state["shell"],
            "-serial", "chardev:shell",
            "-qmp", "unix:%s,server=on,wait=off" % self.state["qmp"],
            "-device", "qemu-xhci,id=xhci,p2=%d,p3=1" % USB2_PORTS,
            "-trace", "usb_serial_*,file=%s" % self.state["trace"], "-msg", "timestamp=on",
            "-pidfile", str(d / "qemu.pid"), "-daemonize",
        ] + usb
        self.state["qemu_command"] = command
        with open(d / "qemu.log", "wb") as log:
            started = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True, timeout=60)
        if started.returncode != 0:
            raise GuestError("QEMU did not start (exit %d): %s" % (
                started.returncode, (d / "qemu.log").read_text(errors="replace")))
        self.state["qemu_pid"] = int((d / "qemu.pid").read_text().split()[0])
        self.state["booted_at"] = time.time()
        self._save()
        self._wait_for_shell(boot_timeout)
        for setup in boards:
            self.wait_bound(setup.name, timeout=30)
        self.state["ready_at"] = time.time()
        self._save()

    @classmethod
    def attach(cls, state_dir):
        path = pathlib.Path(state_dir) / "state.json"
        if not path.exists():
            raise GuestError("no guest in %s (did its boot test pass?)" % state_dir)
        state = json.loads(path.read_text())
        if not _alive(state.get("qemu_pid", 0)):
            raise GuestError("the guest of %s is not running" % state_dir)
        return cls(state_dir, state)

    def halt(self):
        halt_state_dir(self.dir)

    def _save(self):
        tmp = self.dir / "state.json.tmp"
        tmp.write_text(json.dumps(self.state, indent=1))
        os.replace(tmp, self.dir / "state.json")

    # -- boards and adapters

    @staticmethod
    def _chardev(name):
        return "chr-" + name

    def _device_args(self, name):
        board = self.state["boards"][name]
        return "usb-serial,id=%s,bus=xhci.0,port=%d,serial=%s,chardev=%s" % (
            name, board["port"], board["serial"], self._chardev(name))

    def _start_board(self, setup, usb_port):
        d = self.dir
        record, out = d / (setup.name + ".record"), d / (setup.name + ".port")
        command = [self.state["board_program"], "--quiet", "--stay", "--record", str(record)]
        command += list(setup.options)
        with open(out, "wb") as stdout, open(d / (setup.name + ".log"), "wb") as stderr:
            board = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, start_new_session=True)
        (d / (setup.name + ".pid")).write_text("%d\n" % board.pid)
        pty = _wait_for_line(out, 10)
        if not pty:
            raise GuestError("board %s printed no port: %s" % (
                setup.name, (d / (setup.name + ".log")).read_text(errors="replace")))
        self.state["boards"][setup.name] = {
            "serial": setup.serial, "options": list(setup.options), "pid": board.pid,
            "pty": pty, "record": str(record), "port": usb_port}

    def board(self, name):
        return self.state["boards"][name]

    def record(self, name):
        """The blocks the board has received so far, one string of hex values each."""
        try:
            text = pathlib.Path(self.board(name)["record"]).read_text()
        except FileNotFoundError:
            return []
        return [line for line in text.split("\n") if line]

    def add_board(self, setup, plug=True):
        """Starts one more board and its chardev (a free USB port), and plugs it in."""
        used = {b["port"] for b in self.state["boards"].values()}
        port = min(p for p in range(1, USB2_PORTS + 1) if p not in used)
        self._start_board(setup, port)
        self._save()
        board = self.board(setup.name)
        self.qmp("chardev-add", id=self._chardev(setup.name),
                 backend={"type": "serial", "data": {"device": board["pty"]}})
        if plug:
            self.plug(setup.name)

    def unplug(self, name, wait_gone=True, timeout=10):
        """Pulls the adapter out (device_del). With wait_gone, returns once QEMU has removed
        the device (so it can be plugged in again)."""
        self.qmp("device_del", id=name, wait_event="DEVICE_DELETED" if wait_gone else None,
                 timeout=timeout)

    def plug(self, name, wait_bound=True):
        """Plugs the adapter in again (device_add) at its own USB port."""
        args = dict(item.split("=", 1) for item in self._device_args(name).split(",")[1:])
        args["port"] = str(self.board(name)["port"])
        self.qmp("device_add", driver="usb-serial", **args)
        if wait_bound:
            self.wait_bound(name)

    def location(self, name):
        """The adapter's USB location as the guest's sysfs names it: "BUS-PORT[.PORT...]"."""
        return "1-%d" % self.board(name)["port"]

    def plugged(self, name):
        """Whether QEMU has the board's adapter plugged in now."""
        children = self.qmp("qom-list", path="/machine/peripheral")
        return any(child["name"] == name for child in children)

    def usb_address(self, name):
        """The adapter's address as QEMU's trace names it ("0:1" in "dev 0:1"), from QEMU's
        own list: the xHCI controller, not the guest, numbers the devices."""
        listing = self.qmp("human-monitor-command", **{"command-line": "info usb"})
        for line in listing.splitlines():
            m = re.search(r"Device (\d+)\.(\d+),.*ID: (\S+)", line)
            if m and m.group(3) == name:
                return int(m.group(2))
        raise GuestError("%s is not on QEMU's USB bus: %s" % (name, listing))

    def wait_bound(self, name, timeout=20):
        """Waits until ftdi_sio has bound the board's adapter (a ttyUSBk under its USB port)
        and the device node exists; returns the tty's name."""
        loc = self.location(name)
        r = self.run("i=0; while [ $i -lt %d ]; do "
                     "for t in /sys/bus/usb/devices/%s/%s:1.0/ttyUSB*; do "
                     "[ -e \"$t\" ] && [ -c /dev/${t##*/} ] && { echo ${t##*/}; exit 0; }; done; "
                     "sleep 0.1; i=$((i+1)); done; exit 1" % (timeout * 10, loc, loc),
                     timeout=timeout + 30)
        if r.rc != 0:
            raise GuestError("the adapter of %s (USB %s) was not bound within %d s; dmesg:\n%s"
                             % (name, loc, timeout, self.run("dmesg | tail -20").text()))
        return r.text().strip()

    # -- QMP

    def qmp(self, command, wait_event=None, timeout=10, **arguments):
        """Runs one QMP command and returns its "return" value; with wait_event, also waits
        for that event. Raises GuestError on an error reply."""
        deadline = time.monotonic() + timeout
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.state["qmp"])
            reader = s.makefile("rb")

            def receive():
                while True:
                    line = reader.readline()
                    if not line:
                        raise GuestError("QMP closed the connection")
                    message = json.loads(line)
                    if "event" in message:
                        events.append(message)
                        continue
                    return message

            events = []
            reader.readline()  # the greeting
            s.sendall(b'{"execute": "qmp_capabilities"}\n')
            receive()
            request = {"execute": command}
            if arguments:
                request["arguments"] = arguments
            s.sendall(json.dumps(request).encode() + b"\n")
            reply = receive()
            if "error" in reply:
                raise GuestError("QMP %s: %s" % (command, reply["error"].get("desc")))
            while wait_event and not any(e["event"] == wait_event for e in events):
                s.settimeout(max(0.1, deadline - time.monotonic()))
                if time.monotonic() > deadline:
                    raise GuestError("QMP %s: no %s within %d s" % (command, wait_event, timeout))
                line = reader.readline()
                if not line:
                    raise GuestError("QMP closed the connection")
                message = json.loads(line)
                if "event" in message:
                    events.append(message)
            return reply.get("return")

    # -- the command shell

    def run(self, script, timeout=60, check=False):
        """Runs a shell script in the guest (busybox sh, in /tmp, stdin empty) and returns its
        Result. With check, a non-zero exit raises GuestError."""
        started = time.monotonic()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.state["shell"])
            result = self._request(s, script, timeout)
        if result is None:
            raise GuestError("the guest's shell did not answer within %d s: %s" % (timeout, script))
        rc, out, err = result
        r = Result(rc, out, err, time.monotonic() - started)
        if check and rc != 0:
            raise GuestError("guest command failed (%d): %s\n%s%s" % (
                rc, script, r.text(), r.err_text()))
        return r

    def start(self, script, name):
        """Starts a script in the guest's background. When it ends, its output and exit code
        are kept in /tmp/NAME.out, .err and .rc, and the line "driver-test: NAME ended" goes
        into the kernel's log, so that its time can be set beside the driver's messages."""
        body = ("{ %s\n} >/tmp/%s.out 2>/tmp/%s.err; echo $? >/tmp/%s.rc.tmp; "
                "echo 'driver-test: %s ended' >/dev/kmsg; mv /tmp/%s.rc.tmp /tmp/%s.rc") % (
                    script, name, name, name, name, name, name)
        self.run("rm -f /tmp/%s.*; ( %s ) </dev/null >/dev/null 2>&1 &" % (name, body), check=True)

    def finish(self, name, timeout=60):
        """Waits for a script started with start() and returns its Result."""
        deadline = time.monotonic() + timeout
        while True:
            r = self.run("[ -e /tmp/%s.rc ] && cat /tmp/%s.rc /tmp/%s.out" % (name, name, name))
            if r.rc == 0:
                break
            if time.monotonic() > deadline:
                raise GuestError("%s did not end within %d s" % (name, timeout))
            time.sleep(0.2)
        rc_line, _, out = r.out.partition(b"\n")
        err = self.run("cat /tmp/%s.err" % name).out
        return Result(int(rc_line), out, err, 0.0)

    def kernel_log(self):
        """The guest's kernel log as (seconds since boot, text) pairs, oldest first."""
        lines = []
        for line in self.run("dmesg", check=True).text().splitlines():
            m = re.match(r"^\[\s*(\d+\.\d+)\] (.*)$", line)
            if m:
                lines.append((float(m.group(1)), m.group(2)))
        return lines

    @staticmethod
    def _request(s, script, timeout):
        """Sends one request on a connected shell socket; (rc, out, err) or None."""
        ident = secrets.token_hex(6)
        s.sendall(b"\n%s %s\n" % (ident.encode(), base64.b64encode(script.encode())))
        deadline = time.monotonic() + timeout
        buffer = b""
        end = re.compile(rb"\n@@END %s (\d+)\n" % ident.encode())
        while True:
            m = end.search(buffer)
            if m:
                break
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            s.settimeout(remaining)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            buffer += chunk
        begin = buffer.rfind(b"\n@@OUT %s\n" % ident.encode(), 0, m.start())
        middle = buffer.find(b"\n@@ERR %s\n" % ident.encode(), begin)
        if begin < 0 or middle < 0:
            return int(m.group(1)), b"", b""
        out = base64.b64decode(b"".join(buffer[begin:middle].split(b"\n")[2:]))
        err = base64.b64decode(b"".join(buffer[middle:m.start()].split(b"\n")[2:]))
        return int(m.group(1)), out, err

    def _wait_for_shell(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not _alive(self.state["qemu_pid"]):
                raise GuestError("QEMU ended while booting: %s" % self._console_tail())
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(self.state["shell"])
                    while time.monotonic() < deadline:
                        if self._request(s, "echo ready", 2) is not None:
                            return
            except OSError:
                time.sleep(0.2)
        raise GuestError("the guest's shell did not answer within %d s: %s" % (
            timeout, self._console_tail()))

    def _console_tail(self):
        try:
            return (self.dir / "console.log").read_text(errors="replace")[-3000:]
        except FileNotFoundError:
            return "(no console output)"

    # -- what the chips saw

    def trace_mark(self):
        """A mark in QEMU's trace: trace(since=mark) gives only the events after it."""
        try:
            return os.path.getsize(self.state["trace"])
        except FileNotFoundError:
            return 0

    def trace(self, since=0):
        """QEMU's usb_serial_* events, oldest first."""
        with open(self.state["trace"], "rb") as f:
            f.seek(since)
            text = f.read().decode("utf-8", "replace")
        events = []
        for line in text.split("\n"):
            m = TRACE_LINE.match(line)
            if m:
                events.append(TraceEvent(float(m.group(2)), m.group(3), m.group(4)))
        return events
