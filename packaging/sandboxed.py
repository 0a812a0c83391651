#!/usr/bin/python3
"""Runs a quorvo binary inside the part of quorvo.service's sandbox that a machine without
systemd as its init can reproduce, so that the load tiers can drive it:

- an unprivileged user (like DynamicUser=yes) that owns the working directory,
- no new privileges (NoNewPrivileges=yes),
- a seccomp filter made of the unit's own SystemCallFilter= lines, except that a call outside
  them kills the process (the unit answers EPERM instead: a kill makes every miss visible),
- the unit's RestrictAddressFamilies=: socket() of any other family fails EAFNOSUPPORT.

The mount namespaces (ProtectSystem=, PrivateTmp=, ...) are not reproduced.

    packaging/sandboxed.py path/to/quorvo.service path/to/quorvo [arguments...]

Needs python3-seccomp and systemd-analyze (for the members of each @group); run as root.
"""

import errno
import os
import re
import socket
import subprocess
import sys

import seccomp

SANDBOX_UID = 61234  # any unused id: what DynamicUser= would draw


def systemd_groups():
    """Every @group of systemd's system-call filters, as its direct members (calls and
    nested @groups), from one run of `systemd-analyze syscall-filter`."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def group_members(groups, name):
    """The system calls of a systemd @group, nested groups expanded."""
    members = set()
    for item in groups[name]:
        members |= group_members(groups, item) if item.startswith("@") else {item}
    return members


def unit_settings(path, key):
    """The values of every `key=` line of the unit, in order."""
    values = []
    with open(path) as f:
        for line in f:
            name, sep, value = line.strip().partition("=")
            if sep and name == key:
                values.append(value.strip())
    return values


def allowed_calls(unit):
    """SystemCallFilter= as systemd reads it: allow lists add, lines beginning ~ take away."""
    groups = systemd_groups()
    allowed, denied = set(), set()
    for value in unit_settings(unit, "SystemCallFilter"):
        target = allowed
        if value.startswith("~"):
            target, value = denied, value[1:]
        for item in value.split():
            target |= group_members(groups, item) if item.startswith("@") else {item}
    if not allowed:
        raise SystemExit(f"{unit}: no SystemCallFilter= allow list")
    return allowed - denied


def allowed_families(unit):
    families = set()
    for value in unit_settings(unit, "RestrictAddressFamilies"):
        families |= {getattr(socket, name) for name in value.split()}
    return families


def drop_to_sandbox_user():
    for root, dirs, files in os.walk("."):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), SANDBOX_UID, SANDBOX_UID)
    os.chown(".", SANDBOX_UID, SANDBOX_UID)
    os.setgroups([])
    os.setgid(SANDBOX_UID)
    os.setuid(SANDBOX_UID)


def load_filter(calls, families):
    f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    for name in sorted(calls - {"socket"}):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError, OSError):
            pass  # a name of another architecture
    if "socket" in calls:
        for family in sorted(families):
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
        for family in range(64):
            if family not in families:
                f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                           seccomp.Arg(0, seccomp.EQ, family))
    f.set_attr(seccomp.Attr.CTL_NNP, 1)
    f.load()


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: sandboxed.py path/to/quorvo.service path/to/quorvo [arguments...]")
    unit, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    calls, families = allowed_calls(unit), allowed_families(unit)
    drop_to_sandbox_user()
    load_filter(calls, families)
    os.execv(binary, [binary] + sys.argv[3:])


if __name__ == "__main__":
    main()
