#!/usr/bin/env python3
"""Starts Debian's tinyproxy in the foreground on loopback with Basic authorisation and a
config file of its own in DIR.

Usage: tinyproxy_fixture.py DIR USER PASSWORD

Prints "PORT <n>" and then replaces itself with tinyproxy (same pid), so the caller ends it
by that pid. Exit status 77 when tinyproxy is not installed.
"""
import os
import pwd
import shutil
import socket
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: tinyproxy_fixture.py DIR USER PASSWORD")
    directory, user, password = sys.argv[1:4]
    binary = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy"
                                           if os.path.exists("/usr/bin/tinyproxy") else None)
    if binary is None:
        sys.exit(77)
    # A free loopback port; tinyproxy binds it again right after (SO_REUSEADDR on both).
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    config = os.path.join(directory, "tinyproxy.conf")
    lines = [
        "Port %d" % port,
        "Listen 127.0.0.1",
        "Timeout 30",
        "MaxClients 16",
        "LogLevel Info",
        'LogFile "%s"' % os.path.join(directory, "tinyproxy.log"),
        "Allow 127.0.0.1",
        "BasicAuth %s %s" % (user, password),
        "DisableViaHeader Yes",
    ]
    if os.geteuid() == 0:
        # tinyproxy drops to nobody; its log file must stay writable after that.
        lines[0:0] = ["User nobody", "Group nogroup"]
        os.chmod(directory, 0o711)
        log = os.path.join(directory, "tinyproxy.log")
        open(log, "a").close()
        os.chown(log, pwd.getpwnam("nobody").pw_uid, -1)
    with open(config, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    print("PORT %d" % port, flush=True)
    os.execv(binary, [binary, "-d", "-c", config])


if __name__ == "__main__":
    main()
