"""Helpers of the runs of many accounts across connection rollovers: the 5.0 site's second door, whose
nginx ends each HTTP/2 connection with GOAWAY after 20 requests (scripts/moodle-sites/
nginx-rollover.conf.template), and a run during which nginx and php-fpm are reloaded again and again,
which ends every connection nginx holds.

What these sites showed of a call that nginx refused before acting, through libcurl 7.88 (Debian 12,
nghttp2 1.52), measured with a probe of 2,000 one-account calls 16 at a time over HTTP/2 through the
door: nginx takes 20 streams (ids 1 to 39) and sends GOAWAY with last-stream-id 39; a call already
sent on stream 41 is closed by nghttp2 as refused, and the site never runs it (19 such calls, none
in mdl_user). libcurl then sends the request again by itself on a new connection: its trace says
"Connection died, retrying a fresh connect (retry count: 1)" (never "REFUSED_STREAM": that line comes
only on a connection that was not reused), the pre-request callback runs a second time, and there
CURLINFO_OS_ERRNO is 0 and CURLINFO_HTTP_VERSION 0. The GOAWAY itself shows only as the info line
"recveived GOAWAY, error=0, last_stream=39" in the trace of whichever transfer read it. A lost reply
looks the same at that moment except in two things: over HTTP/1.1 (a kept-alive connection closed
after the site acted, the suite's dropping proxy) the second pre-request comes with OS_ERRNO 0 too;
over HTTP/2 a TCP reset after the site acted gives the same retry with OS_ERRNO 104 (ECONNRESET),
and a plain close gives CURLE_PARTIAL_FILE ("HTTP/2 stream N was not closed cleanly before end of the
underlying stream") with no retry. So on these sites a second pre-request of a call sent on an HTTP/2
connection, with OS_ERRNO 0, is a stream the site refused unprocessed; but a hostile HTTP/2 peer (the
network fuzzers' sites) closes a stream it ran in the same way, so the program does not send such a
call again: 5 to 7 calls of the 250 of the 5,000-account run go unknown and are looked up and settled
in the same run, and with a token that cannot look up 2 to 13 of 200 stay unknown, settled by a run
that can.
"""

import json
import subprocess
import threading

DOOR_OFFSET = 2  # the second door listens two ports above the site's HTTPS port
RELOADS = 10  # at most, nginx and php-fpm taking turns
RELOAD_EVERY = 0.6  # seconds between two reloads


def rows_of(prefix, count, password, first, last):
    return [{"username": f"{prefix}{n:05d}", "email": f"{prefix}{n:05d}@example.com", "firstname": first,
             "lastname": last, "password": password} for n in range(count)]


def journal_unknown(path):
    """The user names the journal ever recorded as unknown, and the last outcome of each user name."""
    unknown, last = set(), {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if "outcome" in value:
                last[value["username"]] = value
                if value["outcome"] == "unknown":
                    unknown.add(value["username"])
    return unknown, last


def calls_of(rows, names, batch):
    """How many of the run's calls (`batch` rows each, in order) held one of `names`."""
    return len({n // batch for n, row in enumerate(rows) if row["username"] in names})


def each_once(rows, lines, held, last):
    """What is wrong with a run that should have made every row's account exactly once: its outcome
    line, the journal's last outcome and mdl_user (`held`) agree on one id, and the site holds no other
    account of the prefix."""
    problems = []
    for n, row in enumerate(rows):
        line, account = lines.get(n + 2, {}), held.get(row["username"])
        entry = last.get(row["username"], {})
        if not isinstance(line, dict) or line.get("outcome") not in ("created", "skipped") or not account or \
                str(line.get("id")) != account[0] or entry.get("outcome") != "created" or \
                entry.get("id") != int(account[0]) or account[3] != row["email"]:
            problems.append(f"row {n + 2}: {line}; mdl_user {account}; journal {entry}")
    if len(held) != len(rows):
        problems.append(f"mdl_user holds {len(held)} accounts of the prefix, not {len(rows)}")
    return problems


class Reloader:
    """Reloads nginx and php-fpm in turn, RELOAD_EVERY seconds apart, at most RELOADS times, on a thread
    of its own until stopped; `done` lists what it reloaded."""

    def __init__(self, phpv="8.2"):
        self.phpv = phpv
        self.done = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        for n in range(RELOADS):
            if self.stopping.wait(RELOAD_EVERY):
                return
            what = "nginx" if n % 2 == 0 else f"php{self.phpv}-fpm"
            result = subprocess.run(["service", what, "reload"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=60)
            self.done.append(what if result.returncode == 0 else f"{what} (failed: {result.returncode})")

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=90)
