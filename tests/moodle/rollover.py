"""Helpers of the runs of many accounts across connection rollovers: the 5.0 site's second door, whose
nginx ends each HTTP/2 connection with GOAWAY after 20 requests (scripts/moodle-sites/
nginx-rollover.conf.template), and a run during which nginx and php-fpm are reloaded again and again,
which ends every connection nginx holds."""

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
