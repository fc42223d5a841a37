#!/usr/bin/env python3
"""Parses a udev rules file as udev reads it, for systems whose udevadm cannot verify one.

    parse-udev-rule.py FILE

Each line (with backslash continuations joined) is a comment, blank, or a rule: comma-
separated KEY[{attribute}] OPERATOR "value" pairs, with the operators each key allows. Then
what this package needs must be there, on FTDI's USB tty devices: the "uaccess" tag (the
user at the seat may open them) and ENV{ID_MM_DEVICE_IGNORE}="1" (ModemManager leaves them
alone instead of probing them with AT commands, which a board's bootloader would take for
data). Exit 0 when all hold; otherwise each fault on stderr and exit 1.
"""
import re
import sys

MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}
# The keys of udev(7): which take an {attribute}, and which operators each allows.
KEYS = {
    "ACTION": (False, MATCH), "DEVPATH": (False, MATCH), "KERNEL": (False, MATCH),
    "KERNELS": (False, MATCH), "NAME": (False, MATCH | ASSIGN), "SYMLINK": (False, MATCH | ASSIGN),
    "SUBSYSTEM": (False, MATCH), "SUBSYSTEMS": (False, MATCH), "DRIVER": (False, MATCH),
    "DRIVERS": (False, MATCH), "ATTR": (True, MATCH | ASSIGN), "SYSCTL": (True, MATCH | ASSIGN),
    "ATTRS": (True, MATCH), "ENV": (True, MATCH | ASSIGN), "CONST": (True, MATCH),
    "TAG": (False, MATCH | ASSIGN), "TAGS": (False, MATCH), "TEST": (True, MATCH),
    "PROGRAM": (False, MATCH), "RESULT": (False, MATCH), "OWNER": (False, ASSIGN),
    "GROUP": (False, ASSIGN), "MODE": (False, ASSIGN), "SECLABEL": (True, ASSIGN),
    "RUN": (True, ASSIGN), "IMPORT": (True, MATCH), "LABEL": (False, {"="}),
    "GOTO": (False, {"="}), "OPTIONS": (False, ASSIGN),
}
PAIR = re.compile(r'\s*([A-Z]+)(\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*')


def parse(text):
    """The rules as lists of (key, attribute, operator, value), and the faults found."""
    rules, faults = [], []
    logical, first = "", 0
    for number, line in enumerate(text.split("\n"), 1):
        if not logical:
            first = number
        if line.endswith("\\"):
            logical += line[:-1]
            continue
        logical += line
        stripped = logical.strip()
        logical = ""
        if not stripped or stripped.startswith("#"):
            continue
        pairs, at = [], 0
        while True:
            match = PAIR.match(stripped, at)
            if not match:
                faults.append("line %d: cannot read %r" % (first, stripped[at:]))
                break
            key, _, attribute, operator, value = match.groups()
            known = KEYS.get(key)
            if known is None:
                faults.append("line %d: unknown key %s" % (first, key))
            elif known[0] != (attribute is not None) and key not in ("RUN", "IMPORT"):
                faults.append("line %d: %s %s an {attribute}" %
                              (first, key, "needs" if known[0] else "takes no"))
            elif operator not in known[1]:
                faults.append("line %d: %s does not take %s" % (first, key, operator))
            pairs.append((key, attribute, operator, value))
            at = match.end()
            if at == len(stripped):
                break
            if stripped[at] != ",":
                faults.append("line %d: expected a comma at %r" % (first, stripped[at:]))
                break
            at += 1
        rules.append(pairs)
    return rules, faults


def main():
    with open(sys.argv[1], encoding="utf-8") as rules_file:
        rules, faults = parse(rules_file.read())
    ftdi_tty = {("SUBSYSTEM", None, "==", "tty"), ("ATTRS", "idVendor", "==", "0403")}
    ftdi_rules = [set(rule) for rule in rules if ftdi_tty <= set(rule)]
    for assignment, text in ((("TAG", None, "+=", "uaccess"), 'TAG+="uaccess"'),
                             (("ENV", "ID_MM_DEVICE_IGNORE", "=", "1"),
                              'ENV{ID_MM_DEVICE_IGNORE}="1"')):
        if not any(assignment in rule for rule in ftdi_rules):
            faults.append('no rule gives FTDI ttys (SUBSYSTEM=="tty", ATTRS{idVendor}=="0403") '
                          + text)
    for fault in faults:
        print("%s: %s" % (sys.argv[1], fault), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
