#!/usr/bin/env python3
"""Drives the administration pages of lpa-server in headless Chromium (DevTools protocol).

Usage: admin_page.py PROFILE WEB_PORT ATTACK_PORT CONFIG_DIR PASSWORD SCREENSHOT CACHED_NAME
The browser runs with PROFILE; lpa-server's web server is on 127.0.0.1:WEB_PORT and keeps its
settings in CONFIG_DIR; a page server on ATTACK_PORT serves "attack.html", reached both as
http://evil.test:ATTACK_PORT (a host-resolver rule) and http://127.0.0.1:ATTACK_PORT; the
parent lists a file named CACHED_NAME for the satellite cache.
Prints one "ok: ..." line per step held; exit status 0 when all held.
"""
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from devtools_client import DevTools, DevToolsError  # noqa: E402

profile, web_port, attack_port, config_dir, password, shot, cached_name = sys.argv[1:8]
base = "http://127.0.0.1:%s/tallyrun/" % web_port
config_file = os.path.join(config_dir, "lumoprobe.cfg")
# Markup and quotes in the name: the page must give them back as text.
new_name = 'Lab "7" <b>x</b> & co'
new_mtu = 1400


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def saved():
    """(agent name, tcp MTU, whole file) as lumoprobe.cfg holds them."""
    with open(config_file, "rb") as f:
        data = f.read()
    check(len(data) == 4100, "lumoprobe.cfg has %d bytes" % len(data))
    name = data[518:582].split(b"\0", 1)[0].decode("latin-1")
    mtu = struct.unpack_from("<H", data, 452)[0]
    return name, mtu, data


def field(dt, name):
    return dt.evaluate("(function(){var e=document.querySelector('input[name=\"%s\"]');"
                       "return e ? e.value : null;})()" % name)


def asks_password(dt):
    return field(dt, "enterpasswrd") is not None


def text(dt):
    return dt.evaluate("document.body ? document.body.innerText : ''")


def logout_form(dt):
    return dt.evaluate("document.querySelector('form[action=\"/tallyrun/logout\"]') !== null")


def submit_first_form(dt, values):
    """Sets the named inputs of the first form and submits it."""
    script = ["var f=document.forms[0];"]
    for k, v in values.items():
        script.append("f.elements[%r].value=%r;" % (k, v))
    script.append("f.submit();")
    dt.run_and_wait_load("(function(){%s})()" % "".join(script))


def main():
    dt = DevTools(profile)
    dt.call("Page.enable")
    dt.call("Network.enable")

    # ---- Log in ----
    dt.navigate(base + "admin")
    check(asks_password(dt), "the system page does not ask for the password: %r" % text(dt)[:300])
    check(field(dt, "formtoken") not in (None, ""), "the password form has no token")
    submit_first_form(dt, {"enterpasswrd": password})
    check(not asks_password(dt), "the password did not log in: %r" % text(dt)[:300])
    check("Lumoprobe - System Information" in text(dt) and logout_form(dt), "not the system page: %r" % text(dt)[:300])
    print("ok: logged in with the password set by the command")

    # ---- Change the agent name and the TCP MTU ----
    dt.navigate(base + "config/server")
    check(field(dt, "agentname") is not None, "no agent name field on the server page")
    check(field(dt, "serverpword") == "", "the server password field is filled")
    submit_first_form(dt, {"agentname": new_name})
    check("Configuration successfully changed." in text(dt), "no change message: %r" % text(dt)[-400:])
    check(field(dt, "agentname") == new_name, "the page shows the name %r" % field(dt, "agentname"))
    injected = dt.evaluate("document.querySelectorAll('b').length")
    check(injected == 0, "markup of the name became %d elements" % injected)
    dt.navigate(base + "config/testopts")
    submit_first_form(dt, {"tcpmtu": str(new_mtu)})
    check("Configuration successfully changed." in text(dt), "no change message: %r" % text(dt)[-400:])
    check(field(dt, "tcpmtu") == str(new_mtu), "the page shows the MTU %r" % field(dt, "tcpmtu"))
    dt.navigate(base + "admin")
    check(new_name in text(dt), "the system page does not name the agent %r" % new_name)
    # A change of name or MTU leaves the parent given on the command line.
    check(re.search(r"Currently Managed by\s*:\s*127\.0\.0\.1", text(dt)),
          "the parent is gone after the change: %r" % text(dt)[:600])
    width, height = dt.screenshot(shot)
    print("ok: screenshot %dx%d" % (width, height))
    name, mtu, before = saved()
    check((name, mtu) == (new_name, new_mtu), "lumoprobe.cfg holds %r, %d" % (name, mtu))
    print("ok: the page and lumoprobe.cfg show the new name and MTU")

    # ---- The help page lists the cached files, markup in a name as text ----
    deadline = time.monotonic() + 30
    while True:
        dt.navigate(base + "help")
        if cached_name in text(dt) or time.monotonic() > deadline:
            break
        time.sleep(1)
    check(cached_name in text(dt), "the help page does not list %r: %r" % (cached_name, text(dt)[:600]))
    check(dt.evaluate("document.querySelectorAll('i').length") == 0, "a cached name became markup")
    print("ok: the help page lists the cached file %r as text" % cached_name)

    # ---- Forms from other origins: refused, nothing changed ----
    target = base + "config/server"
    for origin in ("http://evil.test:%s" % attack_port, "http://127.0.0.1:%s" % attack_port):
        dt.events = [e for e in dt.events if e["method"] != "Network.responseReceived"]
        dt.call("Page.navigate", {"url": origin + "/attack.html"})
        answer = dt.wait_event("Network.responseReceived", match=lambda p: p["response"]["url"] == target)
        status = answer["response"]["status"]
        check(status == 403, "the form from %s got %d" % (origin, status))
        deadline = time.monotonic() + 10
        while dt.location() != target and time.monotonic() < deadline:
            time.sleep(0.1)
        name, mtu, after = saved()
        check(after == before, "the form from %s changed lumoprobe.cfg (%r, %d)" % (origin, name, mtu))
        print("ok: the form from %s got 403 and changed nothing" % origin)
    # The session lives on, with the values of before.
    dt.navigate(base + "config/testopts")
    check(field(dt, "tcpmtu") == str(new_mtu), "after the attacks the MTU shows %r" % field(dt, "tcpmtu"))
    dt.navigate(base + "config/server")
    check(field(dt, "agentname") == new_name, "after the attacks the name shows %r" % field(dt, "agentname"))

    # ---- Log out; the protected pages ask again ----
    dt.run_and_wait_load("document.querySelector('form[action=\"/tallyrun/logout\"]').submit()")
    check(asks_password(dt), "after log-out the page does not ask for the password: %r" % text(dt)[:300])
    for page in ("config/server", "config/testopts", "admin"):
        dt.navigate(base + page)
        check(asks_password(dt) and not logout_form(dt) and field(dt, "agentname") is None and field(dt, "tcpmtu") is None,
              "after log-out %s shows %r" % (page, text(dt)[:300]))
    print("ok: logged out; the protected pages ask for the password again")
    dt.close()


try:
    main()
except (Failed, DevToolsError, OSError) as e:
    print("FAIL: %s" % e)
    sys.exit(1)
