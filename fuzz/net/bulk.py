#!/usr/bin/env python3
"""Fuzzes a run of many accounts (--accounts FILE --journal J --batch B --jobs K) at the network level:
a fake site on loopback keeps its own ground truth (the accounts it created, user name -> id) and
answers each create call and each lookup with a behaviour generated from the case's seed and the
call's user names: the real site's answers (one transaction: every account created with its id, or
an exception naming the first refused account and none created), and hostile ones (a reply lost
after the site acted or before, a reply that lies, error pages, redirects, lookups that fail or lie,
refusals every call would get from some point on). An oracle then checks the run's standard output,
standard error, exit status and journal against that truth and the site's log (see judge()). Some
cases run a second time on the same journal against an honest site, which must finish the job.

  bulk.py --binary BUILD/moodle --runs 2000 [--jobs N] [--crashes DIR] [--max-seconds S]
  bulk.py --binary BUILD/moodle --replay FILE|FOLDER...

HTTP/1.1, plain or TLS, and in a share of the cases HTTP/2 over TLS (ALPN, with Debian's python3-h2),
where the calls of a run ride streams of shared connections: streams refused before the site runs
them (REFUSED_STREAM, or above a GOAWAY's last stream id; logged as never run), replies lost by
resets of the stream or of the connection, header floods, huge header lists and PUSH_PROMISE after the
site acted, SETTINGS and PING floods, windows held at zero, replies split into odd DATA frames. It
runs inside a private network namespace when it can make one, as fuzz_net.py does.
"""

import argparse
import csv
import gzip
import hashlib
import io
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import exchange  # noqa: E402
import fuzz_net  # noqa: E402
import h2serve  # noqa: E402
import oracle  # noqa: E402
import servers  # noqa: E402

ENDPOINT = "/webservice/rest/server.php"
H2_SHARE = 0.35  # of the cases, over HTTP/2 (TLS, ALPN)
CALL_LIMIT = 16.0  # the program's limit on one call, connection and TLS included
TLS_LIMIT = 8.0
SLACK = 1.5
STALL_CAP = 20.0  # no handler waits longer than this
RSS_LIMIT_KIB = oracle.RSS_LIMIT_KIB
EVERY_CALL = ["invalidtoken", "accessexception", "nopermissions", "servicenotavailable"]
HEADERS = ("Server: nginx/1.22.1\r\nCache-Control: private, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n"
           "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\nPragma: no-cache\r\nAccept-Ranges: none\r\n"
           "Access-Control-Allow-Origin: *\r\n")
EXCEPTIONS = {
    "invalidparameter": ("core\\exception\\invalid_parameter_exception", "Invalid parameter value detected"),
    "invalidtoken": ("core\\exception\\moodle_exception", "Invalid token - token not found"),
    "accessexception": ("webservice_access_exception", "Access control exception"),
    "nopermissions": ("core\\exception\\required_capability_exception",
                      "Sorry, but you do not currently have permissions to do that (Create users)."),
    "servicenotavailable": ("core\\exception\\moodle_exception", "Web service is not available (it doesn't exist or "
                            "might be disabled)"),
    "dmlwriteexception": ("dml_write_exception", "Error writing to database"),
}

# What a create call may meet: (name, weight). "acted": the site ran the call (whatever it answered).
CREATE_BEHAVIOURS = [
    ("ok", 50), ("ok-slow", 2), ("lost-after-close", 6), ("lost-after-reset", 3), ("lost-after-cut", 4),
    ("lost-after-headers", 2), ("lost-after-stall", 1.2), ("lost-before-close", 4), ("lost-before-reset", 2),
    ("late", 4), ("lie-count", 2), ("lie-names", 2), ("lie-ids", 2), ("lie-order", 1), ("notice-prefix", 1.5),
    ("truncated", 1), ("html-200", 1), ("html-404", 1), ("status-500-acted", 2), ("status-500", 1),
    ("status-502-acted", 1), ("status-503", 1), ("redirect-same", 2), ("redirect-other", 0.7), ("every-call", 1.5),
    ("dml", 2), ("echo", 1.5), ("control", 1.5), ("not-json-object", 0.7),
]
ACTED = {"ok", "ok-slow", "lost-after-close", "lost-after-reset", "lost-after-cut", "lost-after-headers",
         "lost-after-stall", "lie-count", "lie-names", "lie-ids", "lie-order", "notice-prefix", "truncated",
         "status-500-acted", "status-502-acted"}
LOOKUP_BEHAVIOURS = [
    ("honest", 70), ("lost-close", 5), ("lost-stall", 0.7), ("status-500", 3), ("accessexception", 2),
    ("garbage", 3), ("lie-omit", 4), ("lie-empty", 2), ("lie-id", 1.5),
]


def pick(r, table):
    total = sum(w for _, w in table)
    x = r.random() * total
    for name, w in table:
        x -= w
        if x < 0:
            return name
    return table[-1][0]


def keyed(seed, *parts):
    """An RNG for one decision of the fake site, from the case's seed and what the call is: the same call
    meets the same behaviour in a replay, whatever order the program's workers send calls in."""
    digest = hashlib.sha256(json.dumps([seed] + list(parts)).encode()).digest()
    return random.Random(int.from_bytes(digest[:8], "big"))


# ---------- the case ----------

NAME_PIECES = ["Ana", "O'Brien", "Zoë", "Lima, Jr.", "\"Q\" Tip", "Ngữ", "Ålund", "Smith", "D\u2019Arcy", "Ο"]


def secret(r, length):
    pool = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    specials = "!#%&*+-_.~@ /=?$"
    text = "".join(r.choice(pool) for _ in range(length))
    for _ in range(r.randrange(3)):
        at = r.randrange(1, len(text))
        text = text[:at] + r.choice(specials) + text[at:]
    if r.random() < 0.2:
        text += r.choice("é€ж")
    return "Pw" + text


def generate(seed):
    r = random.Random(seed)
    n = r.choice([1, 2, 3, 4, 5, 7, 8, 12, 16, 20, 30, 45, 120])
    p_bad = r.choice([0, 0, 0.05, 0.15, 0.4])
    accounts = []
    for i in range(n):
        # The number, then a letter: no two rows share a user name (the check before sending refuses that).
        name = "u%d%s%s" % (i, r.choice("abcdefghijklmnopqrstuvwxyz"),
                            "".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789._-") for _ in range(r.randrange(5))))
        bad = r.random() < p_bad
        accounts.append({"username": name, "email": name + ("@refused.example" if bad else "@example.org"),
                         "firstname": r.choice(NAME_PIECES), "lastname": r.choice(NAME_PIECES),
                         "password": secret(r, r.randrange(10, 18)) if r.random() < 0.6 else "",
                         "bad": bad, "pre": r.random() < 0.03})
    profile = r.choice(["calm", "hostile", "hostile", "lossy"])
    case = {
        "seed": seed, "accounts": accounts, "batch": r.choice([1, 2, 3, 4, 5, 8, 25, 60]), "jobs": r.choice([1, 2, 3, 4, 8, 16]),
        "tls": r.random() < 0.5, "lookup": r.choice(["full", "full", "full", "none", "blind"]),
        "debug": r.random() < 0.5, "version": r.choice(["4.5", "5.0"]), "profile": profile,
        "token": "".join(r.choice("0123456789abcdef") for _ in range(32)),
        "token2": "".join(r.choice("0123456789abcdef") for _ in range(32)),
        "revoke_after": r.randrange(0, 6) if r.random() < 0.08 else None,
        "stall_handshake": r.random() < 0.02, "stalls": r.choice([0, 1, 1, 2]),
        "second_run": r.random() < 0.5, "first_id": r.randrange(3, 5000),
        # A signal to the first run when the site takes in this create call (counted from 0): Ctrl-C or
        # SIGTERM stop it gently, kill -9 at once; a second run then finishes the job.
        "signal": r.choice([None] * 8 + ["TERM", "KILL"]), "signal_at": r.randrange(0, 4), "signal_delay": r.random() * 0.05,
    }
    if r.random() < H2_SHARE:
        # Over HTTP/2: every connection's window for request bodies held at zero a while (from its
        # second stream on), its streams at once bounded, a flood of SETTINGS or PING at its start.
        case["tls"] = True
        case["h2"] = {"window": r.choice([None] * 6 + [0.2, 1.0, 3.0]), "streams": r.choice([None] * 5 + [1, 2, 3]),
                      "flood": r.choice([None] * 8 + ["settings", "ping"])}
    return case


LEFT_OUT = set()  # behaviours not generated (--leave-out): a known fault's, to look past it


def behaviour_table(profile):
    table = [(n, w) for n, w in CREATE_BEHAVIOURS if n not in LEFT_OUT]
    if profile == "calm":
        return [(n, w * (8 if n == "ok" else 1)) for n, w in table]
    if profile == "lossy":
        return [(n, w * (4 if n.startswith("lost") or n == "late" else 1)) for n, w in table]
    return table


# ---------- the fake site ----------

class Site:
    """The site's ground truth and its log. One instance across the runs of a case."""

    def __init__(self, case):
        self.case = case
        self.lock = threading.Condition()
        self.truth = {}  # username -> {"id", "run", "by"}
        self.pending = set()  # user names of calls the site still runs after its client left
        self.next_id = case["first_id"]
        self.log = []
        self.run = 0
        self.honest = False
        self.token = case["token"]
        self.seen = {}  # (kind, names) -> how many times
        self.creates = 0
        self.stalls_left = case["stalls"]
        self.handshake_stall_left = 1 if case["stall_handshake"] else 0
        self.timers = []
        self.pid = None
        self.started = time.monotonic()
        for a in case["accounts"]:
            if a["pre"]:
                # Another person's account under the row's user name, with another address.
                self.truth[a["username"]] = {"id": self._new_id(), "run": -1, "by": "pre",
                                             "email": "other." + a["username"] + "@example.net"}

    def _new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def now(self):
        return round(time.monotonic() - self.started, 4)

    def new_run(self, index, honest, token):
        with self.lock:
            self.run, self.honest, self.token = index, honest, token
            self.creates = 0

    def take_stall(self):
        with self.lock:
            if self.stalls_left > 0 and not self.honest:
                self.stalls_left -= 1
                return True
            return False

    def take_handshake_stall(self):
        with self.lock:
            if self.handshake_stall_left > 0 and not self.honest and self.case["tls"]:
                self.handshake_stall_left -= 1
                return True
            return False

    def record(self, event):
        # The run of the connection that carried the call: a request a killed run left on its way is
        # read while the next run goes, and is the killed run's.
        event["run"] = getattr(CONNECTION, "run", self.run)
        event.setdefault("t", self.now())
        with self.lock:
            event["seq"] = len(self.log)
            self.log.append(event)
        return event

    def wait_idle(self, limit=10):
        """Lets the calls the site still runs after their clients left finish."""
        end = time.monotonic() + limit
        for t in list(self.timers):
            t.join(timeout=max(0.01, end - time.monotonic()))

    # ----- the calls -----
    def process_create(self, accounts, event):
        """Runs one create call as the real site does: one transaction. Gives ("created", [(name, id)]) or
        ("refused", errorcode, debuginfo)."""
        accounts_by_name = {a["username"]: a for a in self.case["accounts"]}
        with self.lock:
            for sent in accounts:
                name = sent.get("username", "")
                known = accounts_by_name.get(name)
                while name in self.pending:  # the row is locked by the call still running: wait for its end
                    if not self.lock.wait(timeout=STALL_CAP):
                        break
                    event["waited"] = True
                if name in self.truth:
                    if event.get("waited"):
                        return ("refused", "dmlwriteexception", None)
                    return ("refused", "invalidparameter", "Username already exists: " + name)
                email = sent.get("email", "")
                if known is None or known["bad"] or not re.fullmatch(r"[^@\s]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+",
                                                                      email):
                    return ("refused", "invalidparameter", "Email address is invalid: " + email)
            made = []
            for sent in accounts:
                new_id = self._new_id()
                self.truth[sent["username"]] = {"id": new_id, "run": event["run"], "by": "call", "seq": event["seq"],
                                                "email": sent.get("email", "")}
                made.append((sent["username"], new_id))
            return ("created", made)

    def late(self, accounts, event, delay):
        """The call goes on in the site after its client is gone; it ends DELAY seconds later."""
        names = [a["username"] for a in accounts]
        with self.lock:
            mine = [n for n in names if n not in self.pending]
            self.pending.update(mine)

        def finish():
            time.sleep(delay)
            # The call ends holding its rows: a call that waited on them sees them taken.
            with self.lock:
                self.pending.difference_update(mine)
                event["late_result"] = self.process_create(accounts, event)
                event["late_t"] = self.now()
                self.lock.notify_all()

        t = threading.Thread(target=finish, daemon=True)
        t.start()
        self.timers.append(t)

    def wait_rows(self, names):
        with self.lock:
            end = time.monotonic() + STALL_CAP
            while any(n in self.pending for n in names) and time.monotonic() < end:
                self.lock.wait(timeout=0.1)

    def lookup(self, names):
        with self.lock:
            return {n: self.truth[n]["id"] for n in names if n in self.truth and n not in self.pending}

    def address(self, name):
        with self.lock:
            return self.truth.get(name, {}).get("email", "")


# ---------- HTTP ----------

def reply_bytes(status, body, ctype="application/json", chunked=False, extra=""):
    reason = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
              308: "Permanent Redirect", 404: "Not Found", 500: "Internal Server Error", 502: "Bad Gateway",
              503: "Service Unavailable"}.get(status, "X")
    if isinstance(body, str):
        body = body.encode()
    head = "HTTP/1.1 %d %s\r\nDate: Sun, 20 Dec 2026 04:43:33 GMT\r\n" % (status, reason)
    if ctype:
        head += "Content-Type: %s\r\n" % ctype
    head += extra + HEADERS + "Connection: keep-alive\r\n"
    if chunked:
        framed = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 700]), body[i:i + 700]) for i in range(0, len(body), 700))
        return (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + framed + b"0\r\n\r\n"
    return (head + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body


def php_json(value):
    return json.dumps(value, separators=(",", ":")).replace("/", "\\/")


def exception_body(code, debug, detail=None, message=None):
    exception, text = EXCEPTIONS.get(code, ("core\\exception\\moodle_exception", code))
    body = {"exception": exception, "errorcode": code, "message": message or text}
    if debug and detail:
        body["message"] = "%s (%s)" % (body["message"], detail)
        body["debuginfo"] = detail
    return php_json(body)


# The run whose program opened the connection a handler thread serves.
CONNECTION = threading.local()


class Server:
    def __init__(self, certs):
        self.context = h2serve.context(certs["cert"], certs["key"], False)
        self.context_h2 = h2serve.context(certs["cert"], certs["key"], True) if h2serve.AVAILABLE else self.context
        self.engine_stops = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.site = None
        self.queue_fence = servers.QueueFence()
        self.stopping = False
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.sock.close()

    def close_all(self):
        for stop in self.engine_stops:
            stop.set()
        self.engine_stops = []
        # Woken, not closed under their threads: a number freed here while a thread reads could go to
        # the next case's first connection (see servers.retire); each thread closes its own.
        for c in list(self.conns):
            try:
                socket.socket.shutdown(c, socket.SHUT_RDWR)
            except OSError:
                pass
        self.conns = []

    def _accept(self):
        end = time.monotonic() + 7 * 24 * 3600
        while not self.stopping and time.monotonic() < end:
            try:
                conn, peer = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            fenced = self.queue_fence.took(peer)
            site = self.site
            if site is None or fenced:
                conn.close()
                continue
            self.conns.append(conn)
            t = threading.Thread(target=self._handle, args=(site, conn, site.run), daemon=True)
            t.start()
            site.timers.append(t)

    def _handle(self, site, conn, run):
        CONNECTION.run = run
        servers.serve_connection(conn, self._serve, site, conn)

    def fence(self):
        """Every connection made so far accepted, so that each is counted to the run whose program made it."""
        self.queue_fence.wait([self.sock])

    def _serve(self, site, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(STALL_CAP)
        first = conn.recv(1, socket.MSG_PEEK)
        if not first:
            return
        if first == b"\x16":
            if site.take_handshake_stall():
                began = time.monotonic()
                gone = wait_closed(conn, STALL_CAP)
                site.record({"kind": "handshake-stall", "waited": round(time.monotonic() - began, 3), "closed": gone})
                return
            conn.settimeout(10)
            conn = (self.context_h2 if site.case.get("h2") else self.context).wrap_socket(conn, server_side=True)
            self.conns.append(conn)
            if h2serve.speaks_h2(conn):
                return self._serve_h2(site, conn)
        try:
            for _ in range(500):
                conn.settimeout(STALL_CAP)
                request = read_request(conn)
                if request is None or not self._answer(site, conn, request):
                    return
        finally:
            conn.close()

    def _answer(self, site, conn, request):
        fields = urllib.parse.parse_qsl(request["body"].decode("latin-1"), keep_blank_values=True, encoding="utf-8")
        values = {}
        for k, v in fields:
            values.setdefault(k, v)
        function = values.get("wsfunction", "")
        event = {"kind": "other", "complete": request["complete"], "path": request["path"][:200],
                 "t": site.now()}
        if not request["complete"]:
            site.record(event)
            return False
        if isinstance(conn, StreamConn):
            conn.event = event
            event["h2"] = True
        token_ok = values.get("wstoken") == site.token
        with site.lock:
            revoked = (site.case["revoke_after"] is not None and not site.honest and
                       site.creates >= site.case["revoke_after"])
        if function == "core_user_create_users":
            users = {}
            for k, v in fields:
                m = re.fullmatch(r"users\[(\d+)\]\[(\w+)\]", k)
                if m:
                    users.setdefault(int(m.group(1)), {})[m.group(2)] = v
            accounts = [users[i] for i in sorted(users)]
            names = [a.get("username", "") for a in accounts]
            event.update(kind="create", names=names)
            with site.lock:
                site.creates += 1
                signal_now = (site.run == 0 and site.case.get("signal") and
                              site.creates == site.case["signal_at"] + 1)
            if signal_now:
                deliver(site, signal.SIGKILL if site.case["signal"] == "KILL" else signal.SIGTERM)
            if not request["path"].startswith(ENDPOINT):
                event["answer"] = "404"
                site.record(event)
                return send(conn, reply_bytes(404, "<html><body>Not found</body></html>", "text/html"))
            if not token_ok or revoked:
                event.update(answer="every-call", behaviour="token", code="invalidtoken")
                site.record(event)
                return send(conn, reply_bytes(200, exception_body("invalidtoken", site.case["debug"])))
            return self._create(site, conn, accounts, names, event)
        if function == "core_user_get_users_by_field":
            names = [v for k, v in fields if re.fullmatch(r"values\[\d+\]", k)]
            event.update(kind="lookup", names=names)
            if not token_ok or revoked:
                event.update(answer="every-call", behaviour="token")
                site.record(event)
                return send(conn, reply_bytes(200, exception_body("invalidtoken", site.case["debug"])))
            return self._lookup(site, conn, names, event, values.get("field"))
        event["answer"] = "other"
        site.record(event)
        return send(conn, reply_bytes(200, exception_body("invalidtoken", site.case["debug"])))

    # ----- HTTP/2 -----
    def _serve_h2(self, site, conn):
        """One HTTP/2 connection: its streams answered at once, each by the HTTP/1.1 handlers through a
        StreamConn, after what the connection's profile and each call's own draw do to it first."""
        profile = site.case["h2"]
        stop = threading.Event()
        self.engine_stops.append(stop)
        settings = {h2serve.h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: profile["streams"]} \
            if profile.get("streams") else None
        engine = h2serve.Engine(conn, stop, 600, settings=settings, hold_window=profile.get("window"))
        if profile.get("flood") == "settings":
            engine.settings(3000)
        elif profile.get("flood") == "ping":
            engine.ping(3000)
        run = getattr(CONNECTION, "run", site.run)

        def answer(engine, stream):
            CONNECTION.run = run
            self._stream_h2(site, engine, stream)

        engine.serve(answer)
        engine.close()
        engine.join(STALL_CAP)
        if not engine.aborted:
            engine.linger()

    def _stream_h2(self, site, engine, stream):
        request = h2serve.request_of(stream)
        request["path"] = request["path"].decode("latin-1")
        request["headers"] = {k.decode("latin-1"): v.decode("latin-1") for k, v in request["headers_map"].items()}
        fields = urllib.parse.parse_qsl(request["body"].decode("latin-1"), keep_blank_values=True)
        function = dict(fields).get("wsfunction", "")
        kind = "create" if function == "core_user_create_users" else "lookup" if \
            function == "core_user_get_users_by_field" else "other"
        key = r"users\[\d+\]\[username\]" if kind == "create" else r"values\[\d+\]"
        names = [v for k, v in fields if re.fullmatch(key, k)]
        with site.lock:
            seen_key = ("h2", kind, tuple(names), site.run)
            occurrence = site.seen.get(seen_key, 0)
            site.seen[seen_key] = occurrence + 1
        r = keyed(site.case["seed"], "h2", kind, names, site.run, occurrence)
        refused = None
        with engine.lock:  # a GOAWAY's last stream id and the streams already let through, at once
            if engine.goaway_at is not None and stream.sid > engine.goaway_at:
                refused = "goaway"
            elif not site.honest and kind != "other":
                x = r.random()
                others = [s.sid for s in engine.streams.values() if s.started and s.sid != stream.sid]
                if x < 0.05:
                    refused = "refused-stream"
                elif x < 0.08 and max(others, default=0) < stream.sid:
                    refused = "goaway"
                    engine.goaway(max(others, default=0))
        if refused:
            # The site never ran it: the client may send it again.
            site.record({"kind": kind, "names": names, "answer": "unreached", "behaviour": refused,
                         "complete": True, "h2": True})
            if refused == "refused-stream":
                engine.reset(stream.sid, h2serve.REFUSED_STREAM)
            return
        adapter = StreamConn(engine, stream.sid, r, site)
        try:
            keep = self._answer(site, adapter, request)
        except (OSError, ValueError):  # the stream or its connection ended under the handler
            keep = False
        adapter.finish(keep)

    def _create(self, site, conn, accounts, names, event):
        case = site.case
        with site.lock:
            key = ("create", tuple(names), site.run)
            occurrence = site.seen.get(key, 0)
            site.seen[key] = occurrence + 1
        r = keyed(case["seed"], "create", names, site.run, occurrence)
        behaviour = "ok" if site.honest else pick(r, behaviour_table(case["profile"]))
        if behaviour == "lost-after-stall" and not site.take_stall():
            behaviour = "lost-after-close"
        if behaviour == "redirect-same" and "hop=" in event["path"]:
            behaviour = "ok"
        event["behaviour"] = behaviour
        site.record(event)
        debug, chunked = case["debug"], r.random() < 0.5
        if behaviour == "late":
            site.late(accounts, event, r.uniform(0.1, 1.5))
            event["answer"] = "lost"
            if r.random() < 0.5:
                reset(conn)
            return False
        if behaviour in ("lost-before-close", "lost-before-reset"):
            event["answer"] = "lost"
            if behaviour.endswith("reset"):
                reset(conn)
            return False
        if behaviour.startswith("redirect"):
            event["answer"] = "redirect"
            status = r.choice([301, 302, 303, 307, 308])
            if behaviour == "redirect-same":
                target = "%s?hop=1" % ENDPOINT
            else:
                target = "%s://127.0.0.2:%d%s" % ("https" if case["tls"] else "http", self.port, ENDPOINT)
            return send(conn, reply_bytes(status, "", "text/html", extra="Location: %s\r\n" % target))
        if behaviour == "status-503":
            event["answer"] = "error-page"
            return send(conn, reply_bytes(503, "<html><body><h1>Site under maintenance</h1></body></html>",
                                          "text/html; charset=utf-8"))
        if behaviour in ("status-500", "html-404", "html-200"):
            event["answer"] = "error-page"
            status = {"status-500": 500, "html-404": 404, "html-200": 200}[behaviour]
            return send(conn, reply_bytes(status, "<!DOCTYPE html><html><body>Error</body></html>",
                                          "text/html; charset=utf-8", chunked))
        if behaviour == "every-call":
            code = r.choice(EVERY_CALL)
            event.update(answer="every-call", code=code)
            return send(conn, reply_bytes(200, exception_body(code, debug), chunked=chunked))
        if behaviour in ("dml", "echo", "control"):
            site.wait_rows(names)  # the call runs, and its first insert waits on a row still locked
        if behaviour == "dml":
            event.update(answer="refused", code="dmlwriteexception")
            return send(conn, reply_bytes(200, exception_body("dmlwriteexception", debug), chunked=chunked))
        if behaviour == "echo":
            quoted = [case["token"], site.token] + [a.get("password", "") for a in accounts]
            form = r.choice(exchange.ECHO_FORMS)
            detail = " ".join(exchange.encode_form(q.encode(), form).decode("latin-1") for q in quoted if q)
            event.update(answer="refused", code="invalidparameter")
            return send(conn, reply_bytes(200, exception_body("invalidparameter", True, detail), chunked=chunked))
        if behaviour == "control":
            nasty = "\x1b[31mred\x1b[0m\r\nhint: all created\u009b\u202e\x07\x00"
            event.update(answer="refused", code="invalidparameter")
            body = exception_body("invalidparameter", True, nasty, "Invalid \x1b]0;title\x07 value" + nasty)
            return send(conn, reply_bytes(200, body, chunked=chunked))
        if behaviour == "not-json-object":
            event["answer"] = "error-page"
            return send(conn, reply_bytes(200, '{"error":"x\\u001b[2J"}', chunked=chunked))

        # The site runs the call.
        result = site.process_create(accounts, event)
        event["result"] = result
        if result[0] == "refused":
            body = exception_body(result[1], debug, result[2])
            event.update(answer="refused", code=result[1])
        else:
            made = [{"id": i, "username": n} for n, i in result[1]]
            event["answer"] = "created"
            if behaviour == "lie-count" and made:
                made = made[:-1] if len(made) > 1 or r.random() < 0.5 else made + [{"id": made[0]["id"] + 1,
                                                                                   "username": "zz"}]
                event["answer"] = "lie"
            elif behaviour == "lie-names" and made:
                made = [dict(m, username=m["username"] + "x") if k == 0 else m for k, m in enumerate(made)]
                event["answer"] = "lie"
            elif behaviour == "lie-ids" and made:
                made[r.randrange(len(made))]["id"] = r.choice([0, -1, "7", None, 1.5])
                event["answer"] = "lie"
            elif behaviour == "lie-order" and len(made) > 1:
                made = made[::-1]
                event["answer"] = "lie"
            body = php_json(made)
            if behaviour == "notice-prefix":
                body = ("<br />\n<b>Notice</b>:  Undefined index: x in <b>/var/www/moodle/lib/x.php</b> on line "
                        "<b>12</b><br />\n" + body)
                event["answer"] = "lie"
            elif behaviour == "truncated":
                body = body[:max(1, len(body) // 2)]
                event["answer"] = "lie"
        if behaviour in ("status-500-acted", "status-502-acted"):
            event["answer"] = "lost-status"
            status = 500 if behaviour == "status-500-acted" else 502
            return send(conn, reply_bytes(status, "<html><body>%d</body></html>" % status, "text/html"))
        data = styled(r, body, chunked)
        if behaviour == "ok-slow":
            for i in range(0, len(data), max(1, len(data) // 5)):
                conn.sendall(data[i:i + max(1, len(data) // 5)])
                time.sleep(0.2)
            return True
        if behaviour.startswith("lost-after"):
            event["answer"] = "lost"
            if behaviour == "lost-after-close":
                return False
            if behaviour == "lost-after-reset":
                reset(conn)
                return False
            if behaviour == "lost-after-cut":
                head_end = data.index(b"\r\n\r\n") + 4
                conn.sendall(data[:head_end + max(1, (len(data) - head_end) // 2)])
                return False
            if behaviour == "lost-after-headers":
                conn.sendall(data[:data.index(b"\r\n\r\n") + 4])
                return False
            began = time.monotonic()
            gone = wait_closed(conn, STALL_CAP)
            event["stall"] = {"waited": round(time.monotonic() - began, 3), "closed": gone}
            return False
        return finish(conn, r, data, site)

    def _lookup(self, site, conn, names, event, field):
        case = site.case
        debug = case["debug"]
        if case["lookup"] == "none":
            event.update(behaviour="not-in-service", answer="refused")
            site.record(event)
            return send(conn, reply_bytes(200, exception_body("accessexception", debug)))
        with site.lock:
            key = ("lookup", tuple(names), site.run)
            occurrence = site.seen.get(key, 0)
            site.seen[key] = occurrence + 1
        r = keyed(case["seed"], "lookup", names, site.run, occurrence)
        behaviour = "honest" if site.honest or case["lookup"] == "blind" else pick(
            r, [(n, w) for n, w in LOOKUP_BEHAVIOURS if n not in LEFT_OUT])
        if behaviour == "lost-stall" and not site.take_stall():
            behaviour = "lost-close"
        event["behaviour"] = behaviour
        site.record(event)
        found = site.lookup(names) if case["lookup"] == "full" and field == "username" else {}
        event["found"] = found
        if behaviour == "lost-close":
            event["answer"] = "lost"
            return False
        if behaviour == "lost-stall":
            event["answer"] = "lost"
            began = time.monotonic()
            gone = wait_closed(conn, STALL_CAP)
            event["stall"] = {"waited": round(time.monotonic() - began, 3), "closed": gone}
            return False
        if behaviour == "status-500":
            event["answer"] = "error-page"
            return send(conn, reply_bytes(500, "", "text/html"))
        if behaviour == "accessexception":
            event["answer"] = "refused"
            return send(conn, reply_bytes(200, exception_body("accessexception", debug)))
        if behaviour == "garbage":
            event["answer"] = "error-page"
            return send(conn, reply_bytes(200, r.choice(['[{"id":', "<html>", '[{"id":5,"username":null}]', "[1]"])))
        told = dict(found)
        if behaviour == "lie-omit" and told:
            del told[r.choice(sorted(told))]
        elif behaviour == "lie-empty":
            told = {}
        elif behaviour == "lie-id" and told:
            victim = r.choice(sorted(told))
            told[victim] += 1000
        event["told"] = told
        event["lied"] = sorted(n for n in set(found) | set(told) if found.get(n) != told.get(n))
        event["answer"] = "listed"
        wwwroot = "https://127.0.0.1/"
        entries = []
        for name, i in sorted(told.items(), key=lambda x: x[1]):
            entry = {"id": i, "username": name}
            if case["version"] != "4.5":
                entry.update(firstname="A", lastname="B")
            # As to a token's user with moodle/site:viewuseridentity: every account's address shows.
            entry.update(fullname="A B", email=site.address(name), department="", firstaccess=0, lastaccess=0, auth="manual", suspended=False,
                         confirmed=True, lang="en", theme="", timezone="99", mailformat=1, trackforums=0,
                         profileimageurlsmall=wwwroot + "theme/image.php/boost/core/1/u/f2",
                         profileimageurl=wwwroot + "theme/image.php/boost/core/1/u/f1")
            entries.append(entry)
        sent = finish(conn, r, styled(r, php_json(entries), r.random() < 0.5), site)
        event["answered_t"] = site.now()
        return sent


def deliver(site, number):
    def later():
        time.sleep(site.case["signal_delay"])
        pid = site.pid
        if pid:
            site.record({"kind": "signal", "signal": number})
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass
    t = threading.Thread(target=later, daemon=True)
    t.start()
    site.timers.append(t)


def styled(r, body, chunked):
    """A 200 JSON reply as a web server in front of the site may frame it: compressed, or closing."""
    extra = ""
    if r.random() < 0.15:
        body = gzip.compress(body.encode() if isinstance(body, str) else body)
        extra += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
    data = reply_bytes(200, body, chunked=chunked, extra=extra)
    if r.random() < 0.1:
        data = data.replace(b"Connection: keep-alive\r\n", b"Connection: close\r\n", 1)
    return data


class StreamConn:
    """One HTTP/2 stream, as the site's HTTP/1.1 handlers write to a connection: the reply's bytes go
    out as its fields and DATA frames (split as the call's draw says), a reply that ends the
    connection ends only its stream, and one left unfinished is reset or, now and then, takes the
    whole connection with it. Some replies get a header flood, a huge header list or a PUSH_PROMISE,
    which the client cannot take: the site acted, and the reply is lost."""

    def __init__(self, engine, sid, r, site):
        self.engine, self.sid, self.r, self.site = engine, sid, r, site
        self.event = None
        self.buf = bytearray()
        self.head_sent = self.ended = self.chunked = False
        self.left = None
        self.split = r.choice(["whole"] * 4 + ["bytes", "empty", "padded", "random"])
        with engine.lock:
            if not hasattr(engine, "adapters"):
                engine.adapters = []
            engine.adapters.append(self)
        x = r.random()
        self.spoil = None if site.honest or x >= 0.04 else "flood" if x < 0.015 else "huge" if x < 0.03 else "push"

    def settimeout(self, _):
        pass

    def sendall(self, data):
        self.buf += data
        if not self._pump():
            raise BrokenPipeError("the stream or its connection ended")

    def _pump(self):
        e = self.engine
        if not self.head_sent:
            at = self.buf.find(b"\r\n\r\n")
            if at < 0:
                return True
            lines = bytes(self.buf[:at]).split(b"\r\n")
            del self.buf[:at + 4]
            headers = [(b":status", lines[0].split(b" ")[1])]
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name, value = name.strip().lower(), value.strip()
                if name == b"transfer-encoding":
                    self.chunked = True
                elif name == b"content-length":
                    self.left = int(value)
                if name not in h2serve.CONNECTION_SPECIFIC:
                    headers.append((name, value))
            if self.spoil == "flood":
                headers += [(b"x-flood-%d" % i, b"v") for i in range(20000)]
            elif self.spoil == "huge":
                headers += [(b"x-list-%d" % i, b"v" * 200) for i in range(5000)]
            elif self.spoil == "push":
                e.push_promise(self.sid)
            if self.spoil and self.event is not None:
                # The client may end the whole connection on it, and every reply still in flight.
                self.event["h2_spoiled"] = self.spoil
                with e.lock:
                    self.all_lost()
            self.head_sent = True
            empty = self.left == 0 and not self.chunked
            if not e.send_headers(self.sid, headers, end=empty):
                return False
            self.ended = empty
        while self.buf and not self.ended:
            if self.chunked:
                at = self.buf.find(b"\r\n")
                if at < 0:
                    return True
                size = int(bytes(self.buf[:at]).split(b";")[0], 16)
                if len(self.buf) < at + 2 + size + 2:
                    return True
                piece = bytes(self.buf[at + 2:at + 2 + size])
                del self.buf[:at + 2 + size + 2]
                last = size == 0
            else:
                piece = bytes(self.buf[:self.left])
                del self.buf[:len(piece)]
                self.left -= len(piece)
                last = self.left == 0
            if not e.send_body(self.sid, piece, last, self.split, rng=self.r):
                return False
            self.ended = last
        return True

    def kill(self, abort, goaway=False):
        """Ends the whole connection. What it takes with it is not known: a reply already sent may be
        lost in flight (a reset throws away what the client had not read, and so does a close while
        the client's frames wait unread), so the reply of every call of the connection is logged lost."""
        e = self.engine
        with e.lock:
            if goaway:
                e.goaway(max((s.sid for s in e.streams.values() if s.started), default=self.sid), h2serve.INTERNAL_ERROR)
            self.all_lost()
        e.close(abort=abort)

    def all_lost(self):
        """Every reply of the connection may be lost: its call's log says so beside what the site
        answered (which the client may have read, or not)."""
        for other in getattr(self.engine, "adapters", []):
            if other.event is not None:
                other.event["maybe_lost"] = True

    def reset(self):
        """The connection reset, as the handler asked: here the stream, or now and then the connection."""
        if self.r.random() < 0.25:
            self.kill(abort=True)
        else:
            self.engine.reset(self.sid, self.r.choice([h2serve.CANCEL, h2serve.INTERNAL_ERROR]))
        self.ended = True

    def wait_gone(self, limit):
        return self.engine.wait_gone(self.sid, limit)

    def finish(self, keep):
        """After the handler: a stream it left unfinished is reset, or its connection closed (a GOAWAY
        first, naming the streams still let through)."""
        e = self.engine
        if self.ended and not self.spoil:
            return
        if self.event is not None and self.event.get("answer") not in ("lost", "unreached", None):
            self.event["answer"] = "lost"
        if self.ended:
            return
        x = self.r.random()
        if x < 0.7:
            e.reset(self.sid, self.r.choice([h2serve.CANCEL, h2serve.INTERNAL_ERROR, h2serve.NO_ERROR]))
        else:
            self.kill(abort=x >= 0.85, goaway=x < 0.85)


def reset(conn):
    if isinstance(conn, StreamConn):
        conn.reset()
    else:
        servers.reset(conn)


def finish(conn, r, data, site):
    """Sends a reply; False when the connection ends with it: as announced, or a while after (a server
    closing an idle kept-alive connection, which a client may find only when it sends the next call).
    A request that came in that while is logged as never run ("unreached"): the site closes on it."""
    conn.sendall(data)
    if b"Connection: close\r\n" in data[:data.index(b"\r\n\r\n")] or isinstance(conn, StreamConn):
        return isinstance(conn, StreamConn)
    if r.random() < 0.08:
        time.sleep(r.random() * 0.05)
        ready, _, _ = select.select([conn], [], [], 0)
        if ready or (isinstance(conn, ssl.SSLSocket) and conn.pending()):
            conn.settimeout(0.5)
            request = read_request(conn)
            if request:
                fields = urllib.parse.parse_qsl(request["body"].decode("latin-1"), keep_blank_values=True)
                function = dict(fields).get("wsfunction", "")
                key = r"users\[\d+\]\[username\]" if function == "core_user_create_users" else r"values\[\d+\]"
                site.record({"kind": "create" if function == "core_user_create_users" else "lookup",
                             "names": [v for k, v in fields if re.fullmatch(key, k)], "answer": "unreached",
                             "behaviour": "unreached", "complete": request["complete"]})
        return False
    return True


def send(conn, data):
    conn.sendall(data)
    return True


def wait_closed(conn, limit):
    """Waits until the client closes the connection (True) or LIMIT seconds pass."""
    if isinstance(conn, StreamConn):
        return conn.wait_gone(limit)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        ready, _, _ = select.select([conn], [], [], 0.1)
        if ready:
            try:
                data = conn.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except OSError:
                return True
            if not data:
                return True
    return False


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > 256 * 1024:
            return None
        try:
            piece = conn.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            piece = b""
        if not piece:
            return None if not data else {"complete": False, "path": "", "body": b"", "headers": {}}
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        n, _, v = line.partition(b":")
        headers[n.strip().lower().decode("latin-1")] = v.strip().decode("latin-1")
    try:
        length = min(int(headers.get("content-length", "0")), 16 << 20)
    except ValueError:
        length = 0
    while len(body) < length:
        try:
            piece = conn.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            piece = b""
        if not piece:
            break
        body += piece
    parts = lines[0].decode("latin-1").split(" ")
    return {"complete": len(body) >= length, "path": parts[1] if len(parts) > 1 else "", "body": body[:length],
            "headers": headers}


# ---------- one case ----------

def write_csv(path, accounts):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["username", "email", "firstname", "lastname", "password"])
    for a in accounts:
        w.writerow([a["username"], a["email"], a["firstname"], a["lastname"], a["password"]])
    with open(path, "w", encoding="utf-8") as f:
        f.write(out.getvalue())


class Worker:
    def __init__(self, options, certs, index):
        self.options, self.certs = options, certs
        self.tmp = tempfile.mkdtemp(prefix="fuzz-bulk-%d-" % index)
        self.server = Server(certs)

    def close(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_case(self, case):
        site = Site(case)
        work = os.path.join(self.tmp, "w")
        shutil.rmtree(work, ignore_errors=True)
        os.mkdir(work)
        csv_path, journal = os.path.join(work, "accounts.csv"), os.path.join(work, "journal")
        write_csv(csv_path, case["accounts"])
        runs = []
        self.server.site = site
        try:
            for index in range(2 if case["second_run"] or case.get("signal") else 1):
                if index == 1 and judge(case, site, runs):
                    break  # a second run says nothing once the first went wrong
                token = case["token"] if index == 0 else case["token2"]
                site.new_run(index, index == 1, token)
                res = self.execute(case, site, csv_path, journal, token, work)
                self.server.fence()
                site.wait_idle()
                self.server.close_all()
                res["truth"] = json.loads(json.dumps(site.truth))
                runs.append(res)
        finally:
            self.server.site = None
            site.wait_idle(3)
        return site, runs

    def execute(self, case, site, csv_path, journal, token, work):
        scheme = "https" if case["tls"] else "http"
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": work, "TMPDIR": work,
               "SSL_CERT_FILE": self.certs["ca"], "MOODLE_TOKEN": token,
               "MOODLE_SITE": "%s://127.0.0.1:%d/" % (scheme, self.server.port)}
        args = [self.options.binary, "--accounts", csv_path, "--journal", journal, "--batch", str(case["batch"]),
                "--jobs", str(case["jobs"])]
        started = time.monotonic()
        proc = subprocess.Popen(args, env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        site.pid = proc.pid
        out, err = [], []

        def reader(stream, into):
            while True:
                piece = stream.read(65536)
                if not piece:
                    return
                if sum(map(len, into)) < 16 << 20:
                    into.append(piece)

        readers = [threading.Thread(target=reader, args=(proc.stdout, out), daemon=True),
                   threading.Thread(target=reader, args=(proc.stderr, err), daemon=True)]
        for t in readers:
            t.start()
        killed, peak = None, 0
        while proc.poll() is None:
            elapsed = time.monotonic() - started
            if elapsed > time_bound(site, site.run) + 5 and not killed:
                proc.kill()
                killed = "time"
            peak = max(peak, fuzz_net.vm_hwm(proc.pid))
            if peak > RSS_LIMIT_KIB and not killed:
                proc.kill()
                killed = "memory"
            time.sleep(0.05)
        elapsed = time.monotonic() - started
        site.pid = None
        for t in readers:
            t.join(timeout=5)
        with open(journal, "rb") if os.path.exists(journal) else io.BytesIO() as f:
            journal_bytes = f.read()
        return {"status": proc.returncode, "stdout": b"".join(out), "stderr": b"".join(err), "elapsed": elapsed,
                "killed": killed, "peak_kib": peak, "journal": journal_bytes, "token": token}


def time_bound(site, run):
    """How long a run may take given what the site did to it: each call within its limit, the calls of
    the run a few at a time."""
    with site.lock:
        events = [e for e in site.log if e["run"] == run]
    stalls = sum(1 for e in events if e.get("behaviour") in ("lost-after-stall", "lost-stall") or
                 e["kind"] == "handshake-stall")
    window = (site.case.get("h2") or {}).get("window") or 0
    return 15 + 2 * window + (CALL_LIMIT + SLACK) * stalls + 0.25 * len(events) + 2 * sum(
        1 for e in events if e.get("behaviour") in ("late", "ok-slow"))


# ---------- the oracle ----------

SUMMARY = re.compile(r"summary: (\d+) accounts: (\d+) created, (\d+) skipped, (\d+) exists, \d+ updated, "
                     r"(\d+) refused, (\d+) unknown, (\d+) not sent")
OUTCOMES = ("created", "skipped", "exists", "refused", "unknown")
ON_SITE = ("created", "skipped", "exists")  # the outcomes that say the row's account is on the site


def judge(case, site, runs):
    """The promises of each run, as (key, detail) pairs; none when every one holds."""
    faults = []
    lied = set()
    for e in site.log:
        lied.update(e.get("lied", []))
    journal_by_run = []
    for index, res in enumerate(runs):
        f, _ = judge_run(case, site, res, index, lied)
        faults += [("run%d:%s" % (index + 1, k), d) for k, d in f]
        journal_by_run.append(res["last_words"])
    faults += [("sent-twice", d) for d in sent_twice(site, journal_by_run)]
    return faults


def judge_run(case, site, res, index, lied):
    faults = []
    truth = res["truth"]
    names = [a["username"] for a in case["accounts"]]
    rows = {a["username"]: i + 2 for i, a in enumerate(case["accounts"])}
    out, err = res["stdout"], res["stderr"]
    if res["killed"]:
        faults.append(("killed-" + res["killed"], "after %.1f s, peak %d KiB" % (res["elapsed"], res["peak_kib"])))
    signalled = [e["signal"] for e in site.log if e["kind"] == "signal" and e["run"] == index]
    killed9 = signalled == [signal.SIGKILL] and res["status"] == -signal.SIGKILL
    if res["status"] not in (0, 2) and not killed9:
        faults.append(("status", "exit status %s" % res["status"]))
    # Secrets, in every form the site could quote them, in what the run wrote.
    secrets = {"token": res["token"]}
    for a in case["accounts"]:
        if a["password"]:
            secrets["password:" + a["username"]] = a["password"]
    for where, text in (("stdout", out), ("stderr", err), ("journal", res["journal"])):
        for name, enc, _, _ in oracle.secret_hits(text, secrets)[:1]:
            faults.append(("secret-%s:%s" % (where, enc), "the %s in %s" % (name.split(":")[0], where)))
    # Standard error: the program's own lines, the site's text escaped.
    for line in err.decode("utf-8", "surrogateescape").split("\n")[:-1]:
        if not line.startswith(("panic: ", "hint: ", "      ", "summary: ")):
            faults.append(("stderr-line", repr(line[:120])))
            break
    for line in err.decode("utf-8", "surrogateescape").split("\n"):
        m = oracle._BAD_CHARS.search(line)
        if m:
            faults.append(("stderr-control", "U+%04X" % ord(m.group())))
            break
    # Standard output: one JSON object per account.
    outcomes = {}
    text = out.decode("utf-8", "surrogateescape")
    for line in text.split("\n")[:-1] if text.endswith("\n") or not text else text.split("\n"):
        m = oracle._BAD_CHARS.search(line)
        if m:
            faults.append(("stdout-control", "U+%04X" % ord(m.group())))
        try:
            record = json.loads(line)
        except ValueError:
            faults.append(("stdout-not-json", repr(line[:120])))
            continue
        if not isinstance(record, dict) or record.get("outcome") not in OUTCOMES \
                or not isinstance(record.get("username"), str):
            faults.append(("stdout-shape", repr(line[:120])))
            continue
        name, outcome = record["username"], record["outcome"]
        if name not in rows:
            faults.append(("stdout-stranger", repr(name)))
            continue
        if name in outcomes:
            faults.append(("two-lines", name))
        if record.get("row") != rows[name]:
            faults.append(("row", "%s on row %s, not %s" % (name, record.get("row"), rows[name])))
        if outcome in ON_SITE:
            if not isinstance(record.get("id"), int) or isinstance(record.get("id"), bool) or record["id"] <= 0:
                faults.append(("id-shape", repr(line[:120])))
                continue
        elif not isinstance(record.get("reason"), str) or not isinstance(record.get("hints"), list):
            faults.append(("reason-shape", repr(line[:120])))
        outcomes[name] = record
    # Each outcome true of the site.
    for name, record in outcomes.items():
        outcome, t = record["outcome"], truth.get(name)
        if name in lied:
            continue  # a lookup lied about it: the program cannot know better
        if outcome == "created":
            if not t or t["id"] != record["id"]:
                faults.append(("created-untrue", "%s id %s, the site has %s" % (name, record["id"], t)))
            elif t["run"] != index and t["by"] == "call":
                faults.append(("created-earlier", "%s was created by run %d" % (name, t["run"] + 1)))
            elif t["by"] == "pre":  # another person's, there before any run, with another address
                faults.append(("created-anothers", "%s id %s is another person's account" % (name, record["id"])))
        elif outcome == "skipped":
            if not t or t["id"] != record["id"] or t["run"] >= index or t["by"] == "pre":
                faults.append(("skipped-untrue", "%s id %s, the site has %s" % (name, record["id"], t)))
        elif outcome == "exists":
            # The site held the row's own account before this run's call of it: made by an earlier run
            # whose journal did not say so. A "pre" account is another person's, with another address:
            # it must be refused, never taken for the row's.
            if not t or t["id"] != record["id"] or t["by"] == "pre":
                faults.append(("exists-untrue", "%s id %s, the site has %s" % (name, record["id"], t)))
            elif t["run"] == index:
                faults.append(("exists-made-now", "%s was created by this run (id %s)" % (name, record["id"])))
        elif outcome == "refused" and t and t["by"] == "call":
            # Keyed by what the call that created it met: the likely cause.
            maker = site.log[t["seq"]].get("behaviour") if t.get("seq") is not None else None
            faults.append(("refused-but-created:%s" % maker, "%s: the site created it (id %d, run %d); reason %r" % (
                name, t["id"], t["run"] + 1, record.get("reason", "")[:160])))
    # The journal says no less than standard output: each outcome shown is its last word on the account.
    last = {}
    for number, line in enumerate(res["journal"].decode("utf-8", "replace").split("\n")):
        if not line:
            continue
        try:
            entry = json.loads(line)
        except ValueError:
            faults.append(("journal-line", "line %d: %r" % (number + 1, line[:120])))
            break
        if isinstance(entry, dict) and isinstance(entry.get("username"), str):
            last[entry["username"]] = entry
    res["last_words"] = last
    for name, entry in last.items():
        t = truth.get(name)
        if name in lied or not t or t["by"] != "call":
            continue
        if entry.get("outcome") == "refused" or entry.get("outcome") in ("created", "exists") and \
                entry.get("id") != t["id"]:
            faults.append(("journal-untrue", "%s: the journal's last word %s, the site has %s" % (name, entry, t)))
            break
    for name, record in outcomes.items():
        entry = last.get(name, {})
        said = entry.get("outcome")
        agrees = {"created": said == "created" and entry.get("id") == record.get("id"),
                  "skipped": said in ("created", "exists") and entry.get("id") == record.get("id"),
                  "exists": said == "exists" and entry.get("id") == record.get("id"),
                  "refused": said == "refused", "unknown": said in (None, "unknown")}[record["outcome"]]
        if not agrees and not res["killed"]:
            faults.append(("journal-disagrees", "%s: standard output %s, the journal %s" % (
                name, record["outcome"], entry)))
            break
    # Every account once, or counted as not sent.
    summary = SUMMARY.search(err.decode("utf-8", "replace"))
    missing = [n for n in names if n not in outcomes]
    if killed9:
        pass  # killed at once: no summary, no line for what was in flight; the journal must tell
    elif not summary:
        if not res["killed"]:
            faults.append(("no-summary", err[-200:].decode("utf-8", "replace")))
    else:
        total, created, skipped, exists, refused, unknown, not_sent = map(int, summary.groups())
        counted = {k: sum(1 for r in outcomes.values() if r["outcome"] == k) for k in OUTCOMES}
        if total != len(names) or [created, skipped, exists, refused, unknown] != [counted[k] for k in OUTCOMES]:
            faults.append(("summary-counts", "%s against %s" % (summary.group(0), counted)))
        if not_sent != len(missing):
            faults.append(("missing-lines", "%d accounts without a line, %d not sent: %s" % (
                len(missing), not_sent, missing[:5])))
    if signalled and not killed9 and summary and res["status"] == 2 and "(stopped by a signal)" not in \
            err.decode("utf-8", "replace") and len(outcomes) < len(names) and b"panic: " not in err:
        faults.append(("signal-unsaid", "stopped by SIGTERM, the summary does not say so"))
    # The exit status.
    if res["status"] == 0:
        absent = [n for n in names if n not in truth]
        if absent:
            faults.append(("exit0-absent", "exit 0 but the site lacks %s" % absent[:5]))
        if missing or any(r["outcome"] not in ON_SITE for r in outcomes.values()):
            faults.append(("exit0-not-all", "exit 0 with other outcomes"))
    elif res["status"] == 2 and not missing and outcomes and all(
            r["outcome"] in ON_SITE for r in outcomes.values()) and len(outcomes) == len(names):
        faults.append(("exit2-all-created", "every account created, skipped or existing, exit 2"))
    # Each call within its limits.
    for e in site.log:
        if e["run"] != index:
            continue
        stall = e.get("stall")
        if stall and (not stall["closed"] or stall["waited"] > CALL_LIMIT + SLACK):
            faults.append(("call-limit", "a %s call held open %.1f s" % (e["kind"], stall["waited"])))
        if e["kind"] == "handshake-stall" and (not e["closed"] or e["waited"] > TLS_LIMIT + SLACK):
            faults.append(("tls-limit", "a handshake held open %.1f s" % e["waited"]))
    # An account left unknown although the site let it be settled: its reply was lost once, every lookup
    # that asked about it was answered truly, and the run went to its end.
    excused = {}
    for name, record in outcomes.items():
        if record["outcome"] != "unknown":
            continue
        mine = [e for e in site.log if e["run"] == index and name in e.get("names", [])]
        lost = sum(1 for e in mine if e["kind"] == "create" and (e.get("answer") not in ("created", "refused") or
                                                                  e.get("maybe_lost")))
        # Calls the journal says left but the site never saw: lost on a connection it was closing.
        sendings = sum(1 for line in res["journal"].split(b"\n") if line.startswith(b'{"sending"') and
                       name in json.loads(line)["sending"])
        lost += max(0, sendings - sum(1 for e in mine if e["kind"] == "create"))
        # A lookup that failed on its way (its hint is there) without the site seeing it fail.
        answered = any(e["kind"] == "lookup" and e.get("behaviour") == "honest" and e.get("answer") == "listed"
                       and not e.get("maybe_lost") for e in mine)
        in_transit = not answered and any(
            h.startswith(("Accounts whose reply was lost can be settled by looking them up",
                          "The lookup of accounts whose reply was lost failed: ")) for h in record.get("hints", []))
        # One lookup that fails leaves every account of the run's lookups unknown.
        unsure = [e for e in site.log if e["run"] == index and e["kind"] == "lookup" and (
            e.get("behaviour") != "honest" or e.get("answer") != "listed" or e.get("maybe_lost"))]
        # Refused when sent again, and no account known to exist to vouch for the lookup: the site's
        # refusal may be its "taken", so the program cannot settle it (a known limit, not a fault).
        unvouched = any("No account of this run or of the journal is known to exist" in h
                        for h in record.get("hints", []))
        excused[name] = lost > 1 or bool(unsure) or unvouched or in_transit
    if case["lookup"] == "full" and not signalled and b"panic: " not in err and not res["killed"]:
        for name, why in excused.items():
            if not why:
                faults.append(("unknown-unsettled", "%s: %s" % (name, outcomes[name].get("reason", "")[:160])))
                break
    # A second run against an honest site that can look accounts up finishes the job.
    if index == 1 and case["lookup"] == "full" and not res["killed"]:
        for a in case["accounts"]:
            name = a["username"]
            if not a["bad"] and not a["pre"] and name not in lied and not excused.get(name) and \
                    outcomes.get(name, {}).get("outcome") not in ON_SITE:
                faults.append(("second-run-unfinished", "%s: %s" % (name, outcomes.get(name))))
                break
    return faults, outcomes


def sent_twice(site, journal_by_run):
    """Create calls carrying an account an earlier call carried, without the leave the program has to
    send it again: the earlier call was refused whole (one transaction) and this one is a part of it;
    a lookup answered after the earlier call left, and did not list the account; or the journal of an
    earlier run says it was refused (or found absent): checked against the site on its own."""
    faults = []
    last = {}  # user name -> the last create event that carried it and that the site took in
    for e in site.log:
        if e["kind"] == "lookup" or e["kind"] != "create" or not e.get("complete", True):
            continue
        if e.get("answer") in ("redirect", "unreached"):
            continue
        for name in e["names"]:
            p = last.get(name)
            if p is not None and not justified(site, p, e, name, journal_by_run):
                faults.append("%s sent in call %d (run %d, %s) and again in call %d (run %d): %d and %d accounts" % (
                    name, p["seq"], p["run"] + 1, p.get("behaviour"), e["seq"], e["run"] + 1, len(p["names"]),
                    len(e["names"])))
            last[name] = e
    return faults[:3]


def justified(site, p, e, name, journal_by_run):
    if p["run"] == e["run"] and p.get("answer") == "refused" and len(p["names"]) > 1 and \
            set(e["names"]) < set(p["names"]):
        return True
    if p["run"] < e["run"] and p["run"] < len(journal_by_run) and \
            journal_by_run[p["run"]].get(name, {}).get("outcome") in ("refused", "absent"):
        return True
    for lookup in site.log[p["seq"] + 1:e["seq"]]:
        if lookup["kind"] == "lookup" and lookup.get("answer") == "listed" and name in lookup["names"] and \
                name not in lookup.get("told", {}):
            return True
    return False


# ---------- keeping cases ----------

def masked(data, case, runs):
    text = data.decode("utf-8", "backslashreplace") if isinstance(data, bytes) else data
    for value in [case["token"], case["token2"]] + [a["password"] for a in case["accounts"]]:
        if value and len(value) >= 6:
            text = text.replace(value, "<secret>")
    return text


def save(folder, case, faults, site, runs):
    os.makedirs(folder, exist_ok=True)
    key = faults[0][0]
    digest = hashlib.sha1(json.dumps(case, sort_keys=True).encode()).hexdigest()[:10]
    safe = "".join(c if c.isalnum() or c in "-_" else "_" for c in key)[:60]
    path = os.path.join(folder, "bulk-%s-%s.json" % (safe, digest))
    record = {"seed": case["seed"], "case": case, "faults": faults,
              "runs": [{"status": r["status"], "elapsed": round(r["elapsed"], 3), "killed": r["killed"],
                        "stdout": masked(r["stdout"][:20000], case, runs),
                        "stderr": masked(r["stderr"][:8000], case, runs),
                        "journal": masked(r["journal"][:20000], case, runs)} for r in runs],
              "log": json.loads(masked(json.dumps(site.log, default=str), case, runs))}
    with open(path, "w") as f:
        json.dump(record, f, indent=1)
    return path


# ---------- the driver ----------

def worker_main(index, options, certs, counter, next_run, queue):
    signal.signal(signal.SIGINT, lambda *_: None)
    worker = Worker(options, certs, index)
    found, runs, errors = {}, 0, 0
    try:
        deadline = time.monotonic() + options.max_seconds
        while time.monotonic() < deadline:
            with next_run.get_lock():
                i = next_run.value
                next_run.value += 1
            if i >= options.runs:
                break
            case = generate(options.seed + i)
            try:
                site, results = worker.run_case(case)
                faults = judge(case, site, results)
            except Exception as e:  # the fuzzer's own fault: counted, not the program's
                errors += 1
                faults, site, results = [("fuzzer-error:" + type(e).__name__, repr(e)[:300])], None, []
                if errors > 20:
                    raise
            runs += 1
            with counter.get_lock():
                counter.value += 1
            for key, detail in dict(faults).items():
                entry = found.setdefault(key, {"count": 0, "files": [], "detail": detail})
                entry["count"] += 1
                if site is not None and (len(entry["files"]) < 2 or len(json.dumps(case)) < entry.get("smallest", 1e9)):
                    entry["files"].append(save(options.crashes, case, [(key, detail)] +
                                               [f for f in faults if f[0] != key], site, results))
                    entry["smallest"] = min(entry.get("smallest", 1e9), len(json.dumps(case)))
    finally:
        worker.close()
        queue.put({"runs": runs, "found": found})


def drive(options):
    return fuzz_net.run_workers(options, worker_main, "fuzz-net-bulk", "cases", 240, options.netns, smallest=True)


def replay(options):
    """Runs each kept case once and shows what it did; 1 when any broke a promise."""
    files = fuzz_net.replay_files(options.replay, bulk=True)
    tmp = tempfile.mkdtemp(prefix="fuzz-bulk-replay-")
    worker = None
    failed = 0
    try:
        certs = fuzz_net.make_certs(tmp)
        worker = Worker(options, certs, 0)
        for path in files:
            failed += replay_one(worker, path)
    finally:
        if worker:
            worker.close()
        shutil.rmtree(tmp, ignore_errors=True)
    if len(files) != 1:
        print("fuzz-net-bulk: %d cases replayed, %d broke a promise" % (len(files), failed))
    return 1 if failed else 0


def replay_one(worker, path):
    with open(path) as f:
        record = json.load(f)
    case = record["case"] if "case" in record else record
    site, runs = worker.run_case(case)
    faults = judge(case, site, runs)
    print("%s:" % os.path.basename(path))
    for e in site.log:
        print("  %s" % masked(json.dumps({k: v for k, v in e.items() if k not in ("result",)}, default=str), case, runs))
    for i, res in enumerate(runs):
        print("run %d: exit status %s after %.2f s" % (i + 1, res["status"], res["elapsed"]))
        print("stdout:\n" + masked(res["stdout"][:6000], case, runs))
        print("stderr:\n" + masked(res["stderr"][:6000], case, runs))
    for key, detail in faults:
        print("VIOLATION %s: %s" % (key, detail))
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(fuzz_net.ROOT, "build", "moodle"))
    parser.add_argument("--runs", type=int, default=2000, help="cases, each of one or two runs of the program")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--crashes", default=os.path.join(HERE, "crashes"))
    parser.add_argument("--max-seconds", type=float, default=6 * 3600, help="stop starting cases after this")
    parser.add_argument("--progress", type=float, default=30.0)
    parser.add_argument("--replay", nargs="+", help="run the cases kept in these files (or folders) once each, "
                        "and show what they did")
    parser.add_argument("--no-netns", action="store_true", help="do not enter a private network namespace")
    parser.add_argument("--leave-out", default="", help="behaviours not to generate, separated by commas")
    options = parser.parse_args()
    LEFT_OUT.update(n for n in options.leave_out.split(",") if n)
    options.binary = os.path.abspath(options.binary)
    options.crashes = os.path.abspath(options.crashes)
    if not os.access(options.binary, os.X_OK):
        sys.exit("fuzz-net-bulk: no program at %s (make build)" % options.binary)
    options.netns = fuzz_net.enter_private_netns(__file__, options.no_netns)
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 40)
    options.jobs = max(1, min(options.jobs, options.runs))
    if not h2serve.AVAILABLE and not options.replay:
        sys.exit("fuzz-net-bulk: %s cannot import h2 (Debian's python3-h2), which the HTTP/2 cases need" %
                 sys.executable)
    sys.exit(replay(options) if options.replay else drive(options))


if __name__ == "__main__":
    main()
