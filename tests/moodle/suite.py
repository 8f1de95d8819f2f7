#!/usr/bin/env python3
"""The real-site suite: the built program against real Moodle sites (set up by
scripts/moodle-sites.sh), each case run on the stand-in of the same version as well.

  suite.py --binary build/moodle [--only PART]... SITE_DIR...

Each SITE_DIR holds the site.env that scripts/moodle-sites.sh writes (version, URLs, database, log
names) and the token files. Sites in another folder will do: a site built by the kit's
install-site.sh alone needs a site.env written beside it (VERSION, SITE_NAME, DB, HTTPS_PORT,
HTTP_PORT, TLS_DIR). For each site, in parallel:
  - every reply captured under standin/replies/ for the site's version sent again from the request
    recorded beside it (captures.py), and compared with the capture;
  - the table of cases, each run with the program against the site and against the stand-in
    (standin/serve.py --moodle VERSION, fed the same token values): the site's answer must be the
    expected one (exit status, errorcode, the account as mdl_user holds it), and the panic and hint
    lines, and the reply printed, must be the stand-in's, ids and timings aside;
  - the same form POSTed raw to both: status, Content-Type and body equal, ids aside;
  - calls of several accounts, raw on both: three good ones, and one faulty account at the start,
    middle and end (none of the call created, by mdl_user); core_user_get_users_by_field by user
    name; and an accounts file of such calls run by the program on both, outcomes and hints alike;
  - --accounts end to end on the site: a file with faulty rows run three times on one journal, a
    call whose reply a proxy drops (settled by the lookup), kill -9 and a second run;
  - 100 runs at once for distinct accounts and 20 at once for one user name, against mdl_user;
  - --existing update and update-only on accounts the site holds, against mdl_user: a city changed,
    passwords left alone or changed, a weak one and a duplicate address refused by account, suspended
    set on new and existing accounts;
  - a reply held back past the program's 16 s limit by a pass-through proxy;
  - on the 5.0 site, runs of thousands of accounts through a door whose connections roll over with
    GOAWAY every 20 requests (rollover.py);
then the site's nginx logs are searched for every token and password used. A site whose site.env
says SERVER=apache (Moodle under Apache, with nginx proxies that end TLS in front of it) gets the
table's one-account cases and a run of many accounts, directly and behind the proxy, and the proxy
mistake (ApachePass). Once all passes are done, a run of many accounts on the 4.5 site while nginx
and php-fpm are reloaded again and again, with nothing else running.
The table and the calls run twice: with the site's debugging off, and on (the stand-in with --debug).
The last line is "N passed, N failed"; the exit status is 1 on any failure.
"""

import argparse
import concurrent.futures
import contextlib
import csv
import json
import os
import random
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import captures  # noqa: E402
import holdback  # noqa: E402
import intake  # noqa: E402
import rollover  # noqa: E402
import wire  # noqa: E402

BOGUS_TOKEN = "0123456789abcdef0123456789abcdee"
FIRST, LAST = "Ana María", "Ștefănescu-Vodă"  # the names every account is made with, read back from mdl_user
RUN_LIMIT = 40  # seconds a single run of the program may take before it counts as hung
# The sites share the machine's cores: their loads take turns, so that no run nears its 16 s limit
# on a small machine.
LOAD_TURN = threading.Lock()


class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.passed = self.failed = 0
        self.secrets = {}

    def check(self, label, ok, detail=""):
        text = f"ok   {label}" if ok else f"FAIL {label}: {detail}"
        text = wire.mask(text.encode(), self.secrets).decode("utf-8", "replace")
        with self.lock:
            if ok:
                self.passed += 1
            else:
                self.failed += 1
            print(text, flush=True)
        return ok


RESULTS = Results()


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                values[key] = value
    return values


class RealSite:
    """One real site: its addresses, tokens, database and logs, and the administrator's CLI."""

    def __init__(self, folder):
        self.dir = folder
        env = read_env(os.path.join(folder, "site.env"))
        self.version, self.name, self.db = env["VERSION"], env["SITE_NAME"], env["DB"]
        self.https_port, self.http_port = int(env["HTTPS_PORT"]), int(env["HTTP_PORT"])
        self.tls_dir = env["TLS_DIR"]
        self.ca = os.path.join(self.tls_dir, "ca.pem")
        self.base = f"https://127.0.0.1:{self.https_port}/"
        self.plain = f"http://127.0.0.1:{self.http_port}/"
        self.logs = [f"/var/log/nginx/{self.name}-access.log", f"/var/log/nginx/{self.name}-error.log"]

    def token(self, name):
        path = os.path.join(self.dir, name if name in ("token", "token-nocap") else f"suite-tokens/{name}")
        with open(path) as f:
            return f.read().strip()

    def php(self, script, *args):
        command = " ".join(["php", script, *args])
        return subprocess.run(["su", "-s", "/bin/sh", "www-data", "-c", command], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=300, cwd="/")

    def cfg(self, name, value=None):
        args = [f"--name={name}"] + ([f"--set={value}"] if value is not None else [])
        result = self.php(f"{self.dir}/moodle/admin/cli/cfg.php", *args)
        return result.stdout.strip()

    def sql(self, query):
        result = subprocess.run(["su", "postgres", "-c", f"psql -At -d {self.db} -c \"{query}\""],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60, cwd="/")
        if result.returncode != 0:
            raise RuntimeError(f"psql on {self.db}: {result.stderr.strip()}")
        return [line.split("|") for line in result.stdout.splitlines() if line]

    def accounts(self, prefix):
        """Live accounts whose user name starts with `prefix`: username -> (id, first, last, email, auth)."""
        # "_" in a LIKE pattern is any one character: the prefix is matched as it is written.
        pattern = prefix.replace("\\", "\\\\").replace("_", "\\_").replace("%", "\\%")
        rows = self.sql("SELECT username, id, firstname, lastname, email, auth FROM mdl_user "
                        f"WHERE deleted = 0 AND username LIKE '{pattern}%'")
        return {row[0]: tuple(row[1:]) for row in rows}

    def access_log_size(self):
        try:
            return os.path.getsize(self.logs[0])
        except FileNotFoundError:
            return 0

    def program_requests_since(self, offset):
        """How many requests of the program (its browser-like User-Agent) the access log got after `offset`."""
        try:
            with open(self.logs[0], "rb") as f:
                f.seek(offset)
                return sum(1 for line in f if b'"Mozilla/5.0 ' in line)
        except FileNotFoundError:
            return 0


class Standin:
    """standin/serve.py answering as the site's version, with the site's own token values."""

    def __init__(self, site, tokens, debug, extra=()):
        env = dict(os.environ, STANDIN_TOKEN=tokens["good"], STANDIN_NOCAP_TOKEN=tokens["nocap"],
                   STANDIN_IPRESTRICTED_TOKEN=tokens["ip"], STANDIN_EXPIRED_TOKEN=tokens["expired"],
                   STANDIN_UNAUTHORISED_TOKEN=tokens["unauthorised"], STANDIN_USER_IPRESTRICTED_TOKEN=tokens["userip"],
                   STANDIN_OTHER_SERVICE_TOKEN=tokens["other"])
        argv = [sys.executable, os.path.join(ROOT, "standin", "serve.py"), "--moodle", site.version, "--tls",
                os.path.join(site.tls_dir, "server.pem"), os.path.join(site.tls_dir, "server.key"),
                "--lifetime", "1800", "--exit-on-eof",
                # As the test sites' service, which holds no function that tells a site's plugins.
                "--without", "core_get_component_strings"] + (["--debug"] if debug else []) + list(extra)
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.base = self.process.stdout.readline().strip()
        self.plain = self.process.stdout.readline().strip()
        if not self.base.startswith("https://127.0.0.1:"):
            self.stop()
            raise RuntimeError("the stand-in did not start")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=5)


PRIVATE_TRUST = os.path.join(ROOT, "scripts", "moodle-sites", "private-trust.sh")


def run_program(binary, ca, base, token, username, email, password, first=FIRST, last=LAST, extra=(),
                system_store=False):
    """A one-account run. The sites' CA comes through SSL_CERT_FILE, or with `system_store` from the
    system store as the program reads it by default, in a private copy that holds the CA as well."""
    env = {"PATH": "/usr/bin:/bin", "MOODLE_TOKEN": token}
    if not system_store:
        env["SSL_CERT_FILE"] = ca
    if password:
        env["MOODLE_PASSWORD"] = password
    argv = [binary, "--site", base, "--email", email, "--username", username, "--first-name", first,
            "--last-name", last, *extra]
    if system_store:
        argv = [PRIVATE_TRUST, ca, *argv]
    try:
        result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=RUN_LIMIT)
        return result.returncode, result.stdout.decode("utf-8", "replace"), result.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return -1, "", "(the program did not end in time)"


def accounts_run(binary, ca, base, token, rows, journal, extra=()):
    """The command and environment of a run of --accounts on the CSV of `rows` (dicts), which is
    written beside `journal`."""
    path = journal + ".csv"
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    argv = [binary, "--site", base, "--accounts", path, "--journal", journal, *extra]
    return argv, {"PATH": "/usr/bin:/bin", "MOODLE_TOKEN": token, "SSL_CERT_FILE": ca}


def rebind_journal(journal, base):
    """Binds `journal` to `base`, as the program names a site in its first line: a journal is bound to the
    address it was made through, and a proxy or a second door of one site is another address. A run
    that goes on through another door of the same site says so first, as an operator would."""
    parts = urllib.parse.urlsplit(base if base.endswith("/") else base + "/")
    port = parts.port or (443 if parts.scheme == "https" else 80)
    site = f"{parts.scheme}://{parts.hostname}:{port}{parts.path}"
    with open(journal, encoding="utf-8") as f:
        lines = f.read().split("\n")
    assert lines[0].startswith('{"site":'), lines[0]
    lines[0] = json.dumps({"site": site}, separators=(",", ":"))
    with open(journal, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def run_accounts(binary, ca, base, token, rows, journal, extra=()):
    """A run of --accounts: its exit status, the outcome lines of standard output by row, standard error."""
    argv, env = accounts_run(binary, ca, base, token, rows, journal, extra)
    try:
        result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=4 * RUN_LIMIT)
    except subprocess.TimeoutExpired:
        return -1, {}, "(the program did not end in time)"
    return (result.returncode, outcome_lines(result.stdout.decode("utf-8", "replace")),
            result.stderr.decode("utf-8", "replace"))


def outcome_lines(out):
    """The outcome lines of a run of --accounts, by row; a row printed twice is kept as a list."""
    lines = {}
    for line in out.splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            value = {"row": -1, "unreadable": line}
        row = value.get("row", -1) if isinstance(value, dict) else -1
        lines[row] = [lines[row], value] if row in lines else value
    return lines


def sent_calls(path):
    """How many calls the journal says were sent."""
    try:
        with open(path, encoding="utf-8") as f:
            return sum(1 for line in f if line.startswith('{"sending":'))
    except FileNotFoundError:
        return 0


def journal_outcomes(path):
    """The last outcome the journal records for each user name."""
    last = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                value = json.loads(line)
            except ValueError:
                continue  # a last line cut short by kill -9
            if "outcome" in value:
                last[value["username"]] = value
    return last


def all_created(rows, lines, held, last):
    """What is wrong with each row of a run that should have created them all: its outcome line, its
    account in mdl_user (`held`) and the journal's last outcome (`last`) must agree on one id, and
    `held` holds no other account."""
    problems = []
    for n, row in enumerate(rows):
        line, account = lines.get(n + 2, {}), held.get(row["username"])
        if not isinstance(line, dict) or line.get("outcome") != "created" or not account or \
                str(line.get("id")) != account[0] or last.get(row["username"], {}).get("id") != int(account[0]):
            problems.append(f"row {n + 2}: {line}; mdl_user {account}; journal {last.get(row['username'])}")
    if len(held) != len(rows):
        problems.append(f"mdl_user holds {len(held)} accounts of the prefix, not {len(rows)}")
    return problems


def report_lines(err):
    """The panic and hint lines of standard error, with their continuation lines."""
    return [line for line in err.splitlines() if line.startswith(("panic: ", "hint: ", "      "))]


def normal(text, *bases):
    """`text` with what differs between two sites that answer alike taken out: each base URL's
    address, account ids, timings."""
    for base in bases:
        parts = urllib.parse.urlsplit(base)
        text = text.replace(f"{parts.hostname}:{parts.port}", "HOST:PORT")
    text = text.replace("localhost:PORT", "HOST:PORT")
    text = re.sub(r'"id":\d+', '"id":N', text)
    text = re.sub(r"\bid \d+", "id N", text)
    text = re.sub(r"\d+ (ms|milliseconds)\b", r"N \1", text)
    text = re.sub(r"(/core\\?/)\d+(\\?/u\\?/)", r"\1REV\2", text)  # the theme's revision in image URLs
    return text


def show(real, fake):
    """Both answers, one part to a line."""
    lines = []
    for who, parts in (("real site", real), ("stand-in ", fake)):
        lines.append(f"\n  {who}: " + "\n             ".join(str(part).replace("\n", "\n             ")
                                                           for part in parts))
    return "".join(lines)


def errorcode(out):
    try:
        value = json.loads(out)
        return value.get("errorcode") if isinstance(value, dict) else None
    except ValueError:
        return None


# The table: each case runs with the program on the site and on the stand-in, then raw on both.
#   user      the user name, after the run's prefix (the raw exchange adds "w" to it)
#   token     which token: good, nocap, bogus, ip, expired, unauthorised, userip (the user's own IP
#             restriction on the service), other
#   password  "good" (the policy's), "weak" (refused by the policy) or None (the site makes one)
#   base      https, http (the plain port: 301, followed) or localhost (the name instead of 127.0.0.1)
#   switch    a setting of the site turned off for the case (the stand-in: that path segment)
#   status, code   the exit status and the reply's errorcode the real site must give
#   account   whether mdl_user must hold the account afterwards
#   email     the address, when not USER@example.com; a bare name is that case's user's address
#   sent      whether the program sends anything at all
#   wwwroot   whether a hint must name the site's own address
CASES = [
    dict(name="success with a password", user="a", token="good", password="good", status=0, account=True),
    dict(name="success with a generated password", user="b", token="good", password=None, status=0, account=True),
    dict(name="user name taken", user="a", token="good", password="good", status=2, code="invalidparameter",
         account=True),
    dict(name="e-mail address taken", user="p", token="good", password="good", status=2, code="invalidparameter",
         account=False, email="a"),
    dict(name="e-mail address without a dot after the @", user="q", token="good", password="good", status=2,
         code="invalidparameter", account=False, email="q@example"),
    dict(name="user name in upper case", user="Upper", token="good", password="good", status=2,
         code="invalidparameter", account=False),
    dict(name="invalid e-mail address", user="c", token="good", password="good", status=2, account=False,
         email="no-at-sign.example.com", sent=False),
    dict(name="unknown token", user="d", token="bogus", password="good", status=2, code="invalidtoken",
         account=False),
    dict(name="token user lacks moodle/user:create", user="e", token="nocap", password="good", status=2,
         code="nopermissions", account=False),
    dict(name="service without the function", user="f", token="other", password="good", status=2,
         code="accessexception", account=False),
    dict(name="token restricted to another IP address", user="g", token="ip", password="good", status=2,
         code="accessexception", account=False),
    dict(name="expired token, first use", user="h", token="expired", password="good", status=2,
         code="accessexception", account=False),
    dict(name="expired token, used again", user="i", token="expired", password="good", status=2,
         code="invalidtoken", account=False),
    dict(name="user not among the service's authorised users", user="j", token="unauthorised", password="good",
         status=2, code="accessexception", account=False),
    dict(name="authorised user restricted to another IP address", user="u", token="userip", password="good",
         status=2, code="accessexception", account=False),
    dict(name="plain-http port, 301 followed", user="k", token="good", password="good", base="http", status=0,
         account=True),
    dict(name="localhost instead of the wwwroot host", user="l", token="good", password="good", base="localhost",
         status=2, account=False, wwwroot=True),
    dict(name="password refused by the policy", user="m", token="good", password="weak", status=2, account=False),
    dict(name="web services off", user="n", token="good", password="good", switch="enablewebservices", status=2,
         account=False),
    dict(name="REST protocol off", user="o", token="good", password="good", switch="webserviceprotocols",
         status=2, account=False),
]
# Requests only the raw client sends: the call as a GET, its form in the query string. They carry the
# made-up token and no password, since the web server logs the query.
RAW_CASES = [
    dict(name="the call in a GET query", user="r", base="https"),
    dict(name="the call in a GET query, for localhost", user="s", base="localhost"),
]
# Calls of several accounts: one account of three made faulty, at the start, in the middle and at the end
# of the call. The site refuses the whole call with that account's exception and creates none of it.
# "twice" gives the account the user name of another account of the same call; the program refuses
# such a file before sending anything, so that fault goes raw only.
CALL_FAULTS = {"taken": "a taken user name", "lang": "an invalid lang", "auth": "an unknown auth",
               "weak": "a password the policy refuses", "twice": "the same user name twice"}
POSITIONS = ("start", "middle", "end")
# core_user_get_users_by_field by user name: which token, and which of the call's three accounts ("t0"...;
# "x" is none). On the stand-in they go to /lookup/, where the token's service holds the function.
LOOKUPS = [
    dict(name="found", token="good", names=["t0", "t1"]),
    dict(name="absent", token="good", names=["x"]),
    dict(name="found and absent, out of order, one twice", token="good", names=["t2", "x", "t0", "t2"]),
    dict(name="an empty list", token="good", names=[]),
    dict(name="a token whose user lacks the capabilities", token="nocap", names=["t0", "t1"]),
    dict(name="a token whose service lacks the function", token="other", names=["t0"]),
]
# The reason each faulty row of an accounts file must be refused with, with the site's debugging on. A
# row whose user name another person's account holds is told so by the lookup of the refused call.
MODE_REASONS = {"taken": "the site holds the user name ", "lang": 'expecting "lang" type',
                "auth": 'expecting "auth" type', "weak": "Passwords must"}
# The accounts file of the mode's runs: its rows, and the faulty ones among them (by index).
MODE_ROWS = 240
MODE_FAULTS = {17: "taken", 60: "lang", 111: "weak", 150: "auth", 201: "taken", 238: "lang"}
LOST_ROWS = 60
SWITCHES = {"enablewebservices": ("0", "1", "web-services-off/"), "webserviceprotocols": ("", "rest", "rest-off/")}


# The parts of a site's pass, all run by default (--only picks some). "rollover" runs on the 5.0 site
# (its second door); "reloads" runs once, on the 4.5 site, after the passes, with nothing else running.
PARTS = ("table", "accounts", "load", "fields", "updates", "held", "intake", "rollover", "reloads")
ROLLOVER_ACCOUNTS = 5000
ROLLOVER_REQUESTS = 20  # the second door's keepalive_requests (scripts/moodle-sites.sh)


class SitePass:
    """Everything the suite does on one real site."""

    def __init__(self, site, binary, prefix, parts=PARTS):
        self.site, self.binary, self.prefix, self.parts = site, binary, prefix, parts
        self.passwords = {"good": "Suite!" + secrets.token_hex(6) + "Aa1", "weak": "weakpass" + secrets.token_hex(6)}
        # The captured replies of this version, each held against the site by the table's passes.
        self.captures = [c for c in captures.all_captures() if captures.folder_version(c) == site.version]
        self.held = set()

    def label(self, text):
        return f"{self.site.version} {text}"

    def set_up(self):
        site = self.site
        # A run cut short may have left a setting off.
        for name, (_, on, _) in SWITCHES.items():
            site.cfg(name, on)
        site.cfg("debug", "0")
        site.cfg("debugdisplay", "0")
        script = os.path.join(site.dir, "suite-tokens.php")
        shutil.copyfile(os.path.join(ROOT, "scripts", "moodle-sites", "suite-tokens.php"), script)
        os.chmod(script, 0o644)
        outdir = os.path.join(site.dir, "suite-tokens")
        os.makedirs(outdir, exist_ok=True)
        shutil.chown(outdir, "www-data", "www-data")
        os.chmod(outdir, 0o700)
        result = site.php(script, f"--moodle={site.dir}/moodle", f"--outdir={outdir}")
        if result.returncode != 0:
            raise RuntimeError(f"suite-tokens.php on {site.name}: {result.stdout.strip()}")
        self.tokens = {"good": site.token("token"), "nocap": site.token("token-nocap"), "bogus": BOGUS_TOKEN,
                       "ip": site.token("token-iprestricted"), "expired": site.token("token-expired"),
                       "unauthorised": site.token("token-unauthorised"), "userip": site.token("token-useriprestricted"),
                       "other": site.token("token-otherservice"),
                       "nolookup": site.token("token-nolookup")}
        with RESULTS.lock:
            for key, value in self.tokens.items():
                if value != BOGUS_TOKEN:
                    RESULTS.secrets[f"<{site.name} token {key}>"] = value
            for key, value in self.passwords.items():
                RESULTS.secrets[f"<{site.name} password {key}>"] = value
        self.add_profile_field()
        self.clean_up()

    def add_profile_field(self):
        script = os.path.join(self.site.dir, "add-profile-field.php")
        shutil.copyfile(os.path.join(ROOT, "scripts", "moodle-sites", "add-profile-field.php"), script)
        os.chmod(script, 0o644)
        return self.site.php(script, f"--moodle={self.site.dir}/moodle", "--shortname=costcentre", "--name=Cost")

    def clean_up(self):
        # The suite's accounts were only created, or (the intake part's) put in courses, groups, cohorts
        # and roles, which the intake fixture's tear-down takes away first; then their rows go without
        # delete_user(), which takes about 20 ms an account.
        if "intake" in self.parts:
            intake.IntakePart(self, sys.modules[__name__]).tear_down()
        if self.site.accounts("suite"):
            self.site.php(f"{self.site.dir}/delete-test-users.php", "--prefix=suite", "--bare")

    def run(self):
        try:
            self.set_up()
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            RESULTS.check(self.label("set-up"), False, str(e))
            return
        held = HeldCase(self) if "held" in self.parts else None
        if held:
            held.start()
        try:
            if "table" in self.parts:
                with self.timed("table, debugging off"):
                    self.table(debug=False)
                with self.timed("table, debugging on"):
                    self.table(debug=True)
                self.all_held()
            if "accounts" in self.parts:
                with self.timed("accounts"):
                    self.accounts_mode()
                with self.timed("accounts, causes of refusals"):
                    self.refusal_causes()
            if "load" in self.parts:
                with self.timed("load"):
                    self.load()
            if "fields" in self.parts:
                with self.timed("fields"):
                    self.fields()
            if "updates" in self.parts:
                with self.timed("updates"):
                    self.updates()
            if "intake" in self.parts:
                with self.timed("intake"):
                    intake.IntakePart(self, sys.modules[__name__]).run()
            if "rollover" in self.parts and self.site.version == "5.0":
                with self.timed("rollover"):
                    self.rollover()
        finally:
            if held:
                with self.timed("held (the rest of its 20 s)"):
                    held.finish()
            for name, (_, on, _) in SWITCHES.items():
                self.site.cfg(name, on)
            self.site.cfg("debug", "0")
            self.site.cfg("debugdisplay", "0")
        self.logs_hold_no_secret()
        with self.timed("clean-up"):
            self.clean_up()

    @contextlib.contextmanager
    def timed(self, part):
        started = time.monotonic()
        try:
            yield
        finally:
            print(f"time {self.site.version} {part}: {time.monotonic() - started:.1f} s", flush=True)

    def table(self, debug):
        site = self.site
        mode = "debugging on" if debug else "debugging off"
        prefix = f"{self.prefix}{'d' if debug else 'p'}_"
        if debug:
            site.cfg("debug", "32767")
            site.cfg("debugdisplay", "1")
            # The expired token was used up by the first round: the site deletes it when it finds it expired.
            self.set_up_expired()
        # The captures first: they make the expired token the stand-in is then given.
        self.replay_captures(debug, prefix, mode)
        if not debug:
            self.system_store(prefix)
        standin = Standin(site, self.tokens, debug)
        try:
            for case in CASES:
                self.one_case(case, standin, prefix, mode)
            for case in RAW_CASES:
                self.raw_case(case, standin, prefix, mode)
            self.calls(standin, prefix, mode)
        finally:
            standin.stop()
            if debug:
                site.cfg("debug", "0")
                site.cfg("debugdisplay", "0")

    def replay_captures(self, debug, prefix, mode):
        """Each capture of the site's version with the pass's debugging sent again: those that need no
        setting of the whole site at once, the race's alone, then the expired token's first use and its
        use again, in that order, with a token made for them (and another made after them for the table)."""
        todo = [c for c in self.captures if c.recorded and c.debug == debug and c.version == self.site.version]
        free = [c for c in todo if not c.needs.startswith(("switch", "expired", "race"))]
        replayer = captures.Replayer(self.site, self.tokens, self.passwords["good"], f"{prefix}k")
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(lambda c: self.hold(replayer, c, mode), free))
        for capture in todo:
            if capture.needs == "race":
                self.hold(replayer, capture, mode)
        if debug:  # the table's first pass used up the token its set-up made
            self.set_up_expired()
        for needs in ("expired token, first use", "expired token, used again"):
            for capture in todo:
                if capture.needs == needs:
                    self.hold(replayer, capture, mode)
        self.set_up_expired()

    def system_store(self, prefix):
        """The program with no trust-store variable set reads the system store: a private copy of it,
        which alone holds the sites' CA, lets the run through; what the machine trusts is not changed."""
        username = f"{prefix}trust"
        status, out, err = run_program(self.binary, self.site.ca, self.site.base, self.tokens["good"], username,
                                       f"{username}@example.com", self.passwords["good"], system_store=True)
        held = self.site.accounts(username).get(username)
        RESULTS.check(self.label("the system trust store (a private copy with the sites' CA): the account made"),
                      status == 0 and held is not None and f'"id":{held[0]},' in out,
                      f"exit {status}, stdout {out.strip()!r}, stderr {err.strip()!r}, mdl_user {held}")

    def replay_needing(self, needs, debug, prefix, mode):
        """The captures that need the site in the state `needs`, which the case has made."""
        replayer = captures.Replayer(self.site, self.tokens, self.passwords["good"], prefix)
        for capture in self.captures:
            if capture.recorded and capture.debug == debug and capture.needs == needs:
                self.hold(replayer, capture, mode)

    def hold(self, replayer, capture, mode):
        reply, user, masks = replayer.replay(capture)
        differs = replayer.compare(capture, reply, user, masks)
        with RESULTS.lock:
            self.held.add(capture.name)
        RESULTS.check(self.label(f"{mode}: the capture {capture.name} held"), not differs,
                      "the site's reply differs:" + show(differs[1], differs[0]).replace("stand-in ", "capture  ")
                      if differs else "")

    def all_held(self):
        """Every capture of the version has its request, and the passes held each one."""
        problems = []
        for capture in self.captures:
            if not capture.recorded:
                problems.append(f"{capture.name}: no request recorded ({os.path.basename(capture.record)})")
            elif capture.version != self.site.version:
                problems.append(f"{capture.name}: recorded as {capture.version}'s, in {self.site.version}'s folder")
            elif capture.name not in self.held:
                problems.append(f"{capture.name}: not sent again (needs {capture.needs or 'nothing'!r})")
        RESULTS.check(self.label(f"every one of the {len(self.captures)} captures of the version held"),
                      not problems, "\n  ".join(problems))

    def set_up_expired(self):
        script = os.path.join(self.site.dir, "suite-tokens.php")
        self.site.php(script, f"--moodle={self.site.dir}/moodle", f"--outdir={self.site.dir}/suite-tokens")
        self.tokens["expired"] = self.site.token("token-expired")
        with RESULTS.lock:
            RESULTS.secrets[f"<{self.site.name} token expired again>"] = self.tokens["expired"]

    @staticmethod
    def email(case, prefix, suffix):
        address = case.get("email", case["user"])
        return address if "@" in address or "." in address else f"{prefix}{address}{suffix}@example.com"

    def bases(self, case, standin):
        kind = case.get("base", "https")
        switch = case.get("switch")
        if kind == "http":
            return self.site.plain, standin.plain
        if kind == "localhost":
            return (self.site.base.replace("127.0.0.1", "localhost"), standin.base.replace("127.0.0.1", "localhost"))
        return self.site.base, standin.base + (SWITCHES[switch][2] if switch else "")

    def one_case(self, case, standin, prefix, mode):
        site = self.site
        label = self.label(f"{mode}: {case['name']}")
        username = prefix + case["user"]
        email = self.email(case, prefix, "")
        token = self.tokens[case["token"]]
        password = self.passwords.get(case["password"]) if case["password"] else None
        real_base, standin_base = self.bases(case, standin)
        switch = case.get("switch")
        if switch:
            site.cfg(switch, SWITCHES[switch][0])
        try:
            offset = site.access_log_size()
            real = run_program(self.binary, site.ca, real_base, token, username, email, password)
            sent = site.program_requests_since(offset)
            fake = run_program(self.binary, site.ca, standin_base, token, username, email, password)
            raw_user = prefix + case["user"] + "w"
            raw_form = wire.account_form(token, raw_user, self.email(case, prefix, "w"), password, FIRST, LAST)
            raw_real = self.raw(real_base, raw_form)
            raw_fake = self.raw(standin_base, raw_form)
            if switch:
                self.replay_needing(f"switch {switch}={SWITCHES[switch][0]}", mode == "debugging on",
                                    f"{prefix}{case['user']}k", mode)
        finally:
            if switch:
                site.cfg(switch, SWITCHES[switch][1])

        status, out, err = real
        problems = []
        if status != case["status"]:
            problems.append(f"exit status {status}, not {case['status']}")
        if case.get("code") and errorcode(out.strip()) != case["code"]:
            problems.append(f"errorcode {errorcode(out.strip())!r}, not {case['code']!r}")
        if not case.get("sent", True) and sent:
            problems.append(f"{sent} request(s) reached the site")
        if case.get("wwwroot") and not any(line.startswith("hint: ") and site.base in line for line in
                                           report_lines(err)):
            problems.append(f"no hint names the site's own address {site.base}")
        held = site.accounts(username).get(username)
        if case["account"] and not held:
            problems.append("mdl_user holds no such account")
        if not case["account"] and held:
            problems.append(f"mdl_user holds the account (id {held[0]})")
        if held and case["status"] == 0:
            printed = re.fullmatch(r'\[\{"id":(\d+),"username":"[^"]*"\}\]\n', out)
            want = (printed and printed.group(1), FIRST, LAST, email.lower(), "manual")
            if held != want:
                problems.append(f"mdl_user holds {held}, the run printed {out.strip()!r}")
        if problems:
            problems[-1] += f"\n      stdout: {out.strip()}\n      stderr: {err}"

        # The program's words on the site and on the stand-in: the reply printed, the panic and hints.
        bases = (real_base, standin_base, site.base, standin.base, site.plain, standin.plain)
        real_run = (status, normal(out.strip(), *bases), normal("\n".join(report_lines(err)), *bases))
        fake_run = (fake[0], normal(fake[1].strip(), *bases), normal("\n".join(report_lines(fake[2])), *bases))
        if real_run != fake_run:
            problems.append("the program's run differs on the stand-in:" + show(real_run, fake_run))

        # The raw replies to the same form: status, Content-Type and body.
        real_reply = (raw_real.status, raw_real.content_type, normal(raw_real.body.decode("utf-8", "replace"), *bases))
        fake_reply = (raw_fake.status, raw_fake.content_type, normal(raw_fake.body.decode("utf-8", "replace"), *bases))
        if real_reply != fake_reply:
            problems.append("the stand-in's reply differs:" + show(real_reply, fake_reply))
        RESULTS.check(label, not problems, "\n  ".join(problems))

    def raw_case(self, case, standin, prefix, mode):
        real_base, standin_base = self.bases(case, standin)
        username = prefix + case["user"]
        form = wire.account_form(BOGUS_TOKEN, username, f"{username}@example.com", None, FIRST, LAST)
        bases = (real_base, standin_base, self.site.base, standin.base)
        real, fake = (self.raw(base, form, "GET") for base in (real_base, standin_base))
        real_reply = (real.status, real.content_type, real.header("Location"), normal(real.body.decode("utf-8", "replace"), *bases))
        fake_reply = (fake.status, fake.content_type, fake.header("Location"), normal(fake.body.decode("utf-8", "replace"), *bases))
        real_reply, fake_reply = (tuple(normal(str(part), *bases) for part in reply) for reply in (real_reply, fake_reply))
        RESULTS.check(self.label(f"{mode}: {case['name']}"), real_reply == fake_reply,
                      "the stand-in's reply differs:" + show(real_reply, fake_reply))

    def raw(self, base, form, method="POST"):
        parts = urllib.parse.urlsplit(base)
        url = f"{parts.scheme}://127.0.0.1:{parts.port}{parts.path.rstrip('/')}{wire.ENDPOINT}"
        return wire.post(url, form, self.site.ca, host=parts.netloc, method=method)

    def account(self, username, **fields):
        """An account's fields for a call of several, as the program sends them."""
        values = {"firstname": FIRST, "lastname": LAST, "email": f"{username}@example.com", "username": username,
                  "password": self.passwords["good"]}
        values.update(fields)
        return values

    def faulty(self, fault, account, taken, other):
        """`account` made faulty: `taken` is a user name the site holds, `other` another account of the call."""
        changes = {"taken": {"username": taken}, "lang": {"lang": "xx"}, "auth": {"auth": "nosuchauth"},
                   "weak": {"password": self.passwords["weak"]}, "twice": {"username": other}}[fault]
        return dict(account, **changes)

    def compare_raw(self, form, base, standin_base, bases):
        """The same form POSTed to the site and to the stand-in: both replies, and their difference."""
        real, fake = self.raw(base, form), self.raw(standin_base, form)
        parts = [(reply.status, reply.content_type, normal(reply.body.decode("utf-8", "replace"), *bases))
                 for reply in (real, fake)]
        return real, ([] if parts[0] == parts[1] else ["the stand-in's reply differs:" + show(*parts)])

    def calls(self, standin, prefix, mode):
        """Calls of several accounts and the lookup, raw on the site and on the stand-in, and the program's
        run of an accounts file whose calls each hold one faulty account."""
        site = self.site
        token = self.tokens["good"]
        bases = (site.base, standin.base)
        taken = [f"{prefix}t{n}" for n in range(3)]
        real, problems = self.compare_raw(wire.accounts_form(token, [self.account(name) for name in taken]),
                                          site.base, standin.base, bases)
        held = site.accounts(f"{prefix}t")
        want = [{"id": int(held[name][0]), "username": name} for name in taken if name in held]
        try:
            listed = json.loads(real.body)
        except ValueError:
            listed = None
        if listed != want or len(want) != 3:
            problems.append(f"the reply lists {real.body[:300]!r}, mdl_user holds {want}")
        RESULTS.check(self.label(f"{mode}: a call of three accounts"), not problems, "\n  ".join(problems))

        for fault, what in CALL_FAULTS.items():
            problems = []
            for place, where in enumerate(POSITIONS):
                names = [f"{prefix}r{fault}{place}_{n}" for n in range(3)]
                accounts = [self.account(name) for name in names]
                accounts[place] = self.faulty(fault, accounts[place], taken[place], names[1 if place == 0 else 0])
                real, differ = self.compare_raw(wire.accounts_form(token, accounts), site.base, standin.base, bases)
                problems += [f"at the {where}: {text}" for text in differ]
                if real.status != 200 or errorcode(real.body.decode("utf-8", "replace")) is None:
                    problems.append(f"at the {where}: the site did not refuse the call: {real}")
                made = site.accounts(f"{prefix}r{fault}{place}_")
                if made:
                    problems.append(f"at the {where}: mdl_user holds {sorted(made)}")
            RESULTS.check(self.label(f"{mode}: a call of three with {what} at the start, middle and end: "
                                     "refused whole, as on the stand-in"), not problems, "\n  ".join(problems))
        self.lookups(standin, prefix, mode, taken)
        self.faulty_files(standin, prefix, mode, taken)

    def lookups(self, standin, prefix, mode, taken):
        site = self.site
        held = site.accounts(f"{prefix}t")
        for case in LOOKUPS:
            names = [taken[int(name[1:])] if name != "x" else f"{prefix}nosuch" for name in case["names"]]
            form = wire.lookup_form(self.tokens[case["token"]], names)
            real, problems = self.compare_raw(form, site.base, standin.base + "lookup/",
                                              (site.base, standin.base))
            try:
                found = [(entry["id"], entry["username"]) for entry in json.loads(real.body)]
            except (ValueError, TypeError, KeyError):
                found = None
            if case["token"] == "good" and names:
                # The site lists what it found by id, each account once.
                want = sorted({(int(held[name][0]), name) for name in names if name in held})
                if found != want:
                    problems.append(f"the site found {found}, not {want}")
            RESULTS.check(self.label(f"{mode}: lookup, {case['name']}, as on the stand-in"), not problems,
                          "\n  ".join(problems))

    def faulty_files(self, standin, prefix, mode, taken):
        """An accounts file of three calls of three (--batch 3), one faulty account in each, at the start,
        middle and end: on the site and on the stand-in the same outcomes, reasons and hints; on the
        site the good accounts created, the faulty ones not. The token's service holds the lookup, so
        the stand-in's does too: a refused call is looked up before it is halved."""
        site = self.site
        token = self.tokens["good"]
        folder = tempfile.mkdtemp(prefix="suite-calls-")
        jobs = []
        for fault, what in CALL_FAULTS.items():
            if fault == "twice":
                continue
            rows = []
            for call in range(3):
                accounts = [self.account(f"{prefix}c{fault}{call}_{n}") for n in range(3)]
                accounts[call] = self.faulty(fault, accounts[call], taken[call], None)
                rows += [{key: account.get(key, "") for key in ("username", "email", "firstname", "lastname",
                                                                 "password", "lang", "auth")} for account in accounts]
            for target, base in (("site", site.base), ("standin", standin.base + "lookup/")):
                jobs.append((fault, what, target, base, rows, os.path.join(folder, f"{fault}-{target}.journal")))
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
                runs = list(pool.map(lambda job: run_accounts(self.binary, site.ca, job[3], token, job[4], job[5],
                                                              ("--batch", "3", "--jobs", "3")), jobs))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        bases = (site.base, standin.base)
        for (fault, what, _, _, rows, _), real, fake in zip(jobs[::2], runs[::2], runs[1::2]):
            problems = []
            sides = [(status, normal(json.dumps(lines, sort_keys=True, separators=(",", ":")), *bases),
                      normal("\n".join(report_lines(err)), *bases)) for status, lines, err in (real, fake)]
            if sides[0] != sides[1]:
                problems.append("the program's run differs on the stand-in:" + show(*sides))
            status, lines, err = real
            held = site.accounts(f"{prefix}c{fault}")
            for row, account in enumerate(rows, start=2):
                line = lines.get(row, {})
                bad = fault == "taken" and account["username"] in taken or fault != "taken" and (
                    account["lang"] or account["auth"] or account["password"] != self.passwords["good"])
                if bad:
                    if line.get("outcome") != "refused" or account["username"] in held:
                        problems.append(f"row {row}: {line}; mdl_user {held.get(account['username'])}")
                elif line.get("outcome") != "created" or str(line.get("id")) != held.get(account["username"],
                                                                                           ("",))[0]:
                    problems.append(f"row {row}: {line}; mdl_user {held.get(account['username'])}")
            if status != 2:
                problems.append(f"exit status {status}, not 2: {err.strip()}")
            RESULTS.check(self.label(f"{mode}: an accounts file, calls of three with {what} in each: the others "
                                     "created, it refused, as on the stand-in"), not problems,
                          "\n  ".join(problems)[:6000])

    def mode_rows(self, prefix, fixed=False):
        """The accounts file of the mode's runs; unless `fixed`, the rows of MODE_FAULTS are faulty."""
        rows = []
        for n in range(MODE_ROWS):
            username = f"{prefix}{n:03d}"
            row = {"username": username, "email": f"{username}@example.com", "firstname": FIRST, "lastname": LAST,
                   "password": self.passwords["good"], "lang": "", "auth": ""}
            fault = None if fixed else MODE_FAULTS.get(n)
            if fault:
                row.update({"taken": {"username": f"{prefix}taken{n}"}, "lang": {"lang": "xx"},
                            "auth": {"auth": "nosuchauth"}, "weak": {"password": self.passwords["weak"]}}[fault])
            rows.append(row)
        return rows

    def accounts_mode(self):
        """--accounts end to end on the site, with its debugging on so that each refusal names its reason."""
        site = self.site
        site.cfg("debug", "32767")
        site.cfg("debugdisplay", "1")
        folder = tempfile.mkdtemp(prefix="suite-accounts-")
        try:
            self.mode_runs(folder)
            self.lost_reply(folder)
            self.lost_reply_blind(folder)
            self.lost_reply_anothers(folder)
            self.lost_streams(folder)
            self.killed(folder)
        finally:
            site.cfg("debug", "0")
            site.cfg("debugdisplay", "0")
            shutil.rmtree(folder, ignore_errors=True)

    def mode_runs(self, folder):
        """A file with a few faulty rows spread through it, run three times on one journal: the good rows
        created once each and the faulty ones refused with their own reasons (exit 2); nothing new (exit
        2); the rows fixed, the rest created (exit 0)."""
        site = self.site
        prefix = f"{self.prefix}m_"
        token = self.tokens["good"]
        taken = [f"{prefix}taken{n}" for n, fault in MODE_FAULTS.items() if fault == "taken"]
        made = self.raw(site.base, wire.accounts_form(token, [self.account(name) for name in taken]))
        before = site.accounts(f"{prefix}taken")
        journal = os.path.join(folder, "mode.journal")
        rows = self.mode_rows(prefix)
        label = self.label("accounts file of %d rows, %d faulty: " % (MODE_ROWS, len(MODE_FAULTS)))
        first = run_accounts(self.binary, site.ca, site.base, token, rows, journal)
        second = run_accounts(self.binary, site.ca, site.base, token, rows, journal)
        fixed_rows = self.mode_rows(prefix, fixed=True)
        held_between = site.accounts(prefix)
        third = run_accounts(self.binary, site.ca, site.base, token, fixed_rows, journal)
        held = site.accounts(prefix)

        def outcomes(run, want_status, want, held):
            """`want(n)`: the outcome row n must have, or None for refused with its own reason."""
            status, lines, err = run
            problems = [] if status == want_status else [f"exit status {status}, not {want_status}"]
            for n, row in enumerate(rows):
                line, fault = lines.get(n + 2, {}), MODE_FAULTS.get(n)
                outcome = want(n)
                if not isinstance(line, dict):
                    problems.append(f"row {n + 2} printed more than once: {line}")
                elif outcome is None:
                    reason = MODE_REASONS[fault] + (row["username"] if fault == "taken" else "")
                    if line.get("outcome") != "refused" or reason not in line.get("reason", ""):
                        problems.append(f"row {n + 2}: not refused for {reason!r}: {line}")
                else:
                    account = held.get(fixed_rows[n]["username"])
                    if line.get("outcome") != outcome or not account or str(line.get("id")) != account[0] or \
                            account[3] != fixed_rows[n]["email"]:
                        problems.append(f"row {n + 2}: {line}, not {outcome}; mdl_user {account}")
            if problems:
                problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
            return problems

        good = {row["username"] for n, row in enumerate(fixed_rows) if n not in MODE_FAULTS}
        problems = [] if made.status == 200 and len(before) == len(taken) else [f"the taken accounts: {made}"]
        problems += outcomes(first, 2, lambda n: None if n in MODE_FAULTS else "created", held_between)
        if set(held_between) != good | set(taken):
            problems.append(f"mdl_user holds {len(held_between)} accounts of the file's, not {len(good | set(taken))}")
        RESULTS.check(label + "the good ones created once each, each faulty one refused with its reason, exit 2",
                      not problems, "\n  ".join(problems)[:6000])
        problems = outcomes(second, 2, lambda n: None if n in MODE_FAULTS else "skipped", held_between)
        RESULTS.check(label + "a second run creates nothing new, exit 2", not problems, "\n  ".join(problems)[:6000])
        problems = outcomes(third, 0, lambda n: "created" if n in MODE_FAULTS else "skipped", held)
        if set(held) != {row["username"] for row in fixed_rows} | set(taken) or \
                any(held[name] != held_between[name] for name in good | set(taken)):
            problems.append("mdl_user does not hold the file's accounts, each as the runs before left it")
        RESULTS.check(label + "with the rows fixed, a third run creates them, exit 0", not problems,
                      "\n  ".join(problems)[:6000])

    def refusal_causes(self):
        """With the site's debugging off, what the site tells without being changed names what its refusal
        leaves untold: the account holding a taken e-mail address, by its id. A custom profile field the site
        does not have (or has in another letter case) is dropped by the site without a word: the run stops
        after the first call, whose accounts were created without it, and a field it has passes the check.
        Each read back from mdl_user and mdl_user_info_data."""
        site, token = self.site, self.tokens["good"]
        site.cfg("debug", "0")
        site.cfg("debugdisplay", "0")
        prefix = f"{self.prefix}rc_"
        folder = tempfile.mkdtemp(prefix="suite-causes-")
        try:
            holder = f"{prefix}holder"
            made = self.raw(site.base, wire.accounts_form(token, [self.account(holder)]))
            held = site.accounts(holder)
            rows = [{"username": f"{prefix}{n}", "email": f"{prefix}{n}@example.com", "firstname": FIRST,
                     "lastname": LAST, "password": self.passwords["good"]} for n in range(3)]
            rows[1]["email"] = f"{holder}@example.com".upper()
            status, lines, err = run_accounts(self.binary, site.ca, site.base, token, rows,
                                              os.path.join(folder, "taken.journal"), ("--batch", "3"))
            accounts = site.accounts(f"{prefix}")
            want = (f"Invalid parameter value detected: the site holds its e-mail address {rows[1]['email']} already, "
                    f"as the account id {held[holder][0] if holder in held else '?'} (user name {holder})")
            line = lines.get(3, {})
            RESULTS.check(self.label("accounts file, debugging off: a taken e-mail address is named with its "
                                     "holder's id"),
                          made.status == 200 and holder in held and status == 2 and isinstance(line, dict) and
                          line.get("outcome") == "refused" and line.get("reason") == want and
                          {row["username"] for row in rows} & set(accounts) == {rows[0]["username"],
                                                                                rows[2]["username"]},
                          f"exit {status}; row 3 {line}; mdl_user {sorted(accounts)}; stderr {err.strip()[-1500:]}")
            for column, stops in (("costcentre", False), ("nosuchfield", True), ("CostCentre", True)):
                field_prefix = f"{prefix}{column.lower()[:6]}{'u' if column == 'CostCentre' else ''}_"
                rows = [{"username": f"{field_prefix}{n}", "email": f"{field_prefix}{n}@example.com",
                         "firstname": FIRST, "lastname": LAST, "password": self.passwords["good"],
                         f"profile_field_{column}": f"CC-{n}"} for n in range(6)]
                offset = site.access_log_size()
                status, lines, err = run_accounts(self.binary, site.ca, site.base, token, rows,
                                                  os.path.join(folder, f"{column}.journal"),
                                                  ("--batch", "2", "--jobs", "2"))
                accounts = site.accounts(field_prefix)
                data = site.sql("SELECT u.username, f.shortname, d.data FROM mdl_user_info_data d JOIN mdl_user u "
                                "ON u.id = d.userid JOIN mdl_user_info_field f ON f.id = d.fieldid WHERE u.username "
                                f"LIKE '{field_prefix.replace('_', chr(92) + '_')}%' ORDER BY u.username")
                calls = site.program_requests_since(offset)
                if stops:
                    want = (f"panic: the site dropped the custom profile field profile_field_{column}: it created "
                            "the accounts of rows 2, 3 without it, and the rest of the file was not sent")
                    ok = status == 2 and want in err and len(accounts) == 2 and data == [] and \
                        "4 not sent" in err and calls == 2
                    what = f"profile_field_{column}: the run stops after the first call, created without it"
                else:
                    ok = status == 0 and len(accounts) == 6 and \
                        data == [[row["username"], "costcentre", row["profile_field_costcentre"]] for row in rows]
                    what = "profile_field_costcentre: the check passes, every value stored"
                RESULTS.check(self.label(f"accounts file, debugging off: {what}"), ok,
                              f"exit {status}; {calls} calls; mdl_user {sorted(accounts)}; mdl_user_info_data {data}; "
                              f"stderr {err.strip()[-1500:]}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def dropping_run(self, prefix, token, journal, count, jobs=2):
        """A run of `count` new accounts whose second call's reply a proxy drops: the rows, the proxy, the run."""
        rows = [{"username": f"{prefix}{n:02d}", "email": f"{prefix}{n:02d}@example.com", "firstname": FIRST,
                 "lastname": LAST, "password": self.passwords["good"]} for n in range(count)]
        proxy = holdback.DroppingProxy(self.site.https_port, self.site.tls_dir, drop=2)
        try:
            run = run_accounts(self.binary, self.site.ca, f"https://127.0.0.1:{proxy.port}/", token, rows, journal,
                               ("--batch", "10", "--jobs", str(jobs)))
        finally:
            proxy.stop()
        return rows, proxy, run

    def lost_reply(self, folder):
        """A proxy drops the reply of one call, which the site carried out: the same run looks its accounts
        up and settles them."""
        site = self.site
        prefix = f"{self.prefix}x_"
        journal = os.path.join(folder, "lost.journal")
        rows, proxy, (status, lines, err) = self.dropping_run(prefix, self.tokens["good"], journal, LOST_ROWS)
        held = site.accounts(prefix)
        last = journal_outcomes(journal)
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        if not proxy.dropped:
            problems.append(f"no reply was dropped {proxy.faults}")
        if not any(set(proxy.dropped) <= set(names) for names in proxy.looked_up):
            problems.append(f"the dropped call's accounts {proxy.dropped} were not looked up: {proxy.looked_up}")
        problems += all_created(rows, lines, held, last)
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label("accounts file, the reply of one call dropped: its accounts looked up and "
                                 "settled in the same run"), not problems, "\n  ".join(problems)[:6000])

    def lost_reply_blind(self, folder):
        """The same with a token whose user may not read accounts: the lookup cannot be trusted, so the lost
        call's accounts stay unknown, with hints (exit 2); a run with the lookup then settles them."""
        site = self.site
        prefix = f"{self.prefix}y_"
        journal = os.path.join(folder, "blind.journal")
        rows, proxy, (status, lines, err) = self.dropping_run(prefix, self.tokens["nolookup"], journal, 30)
        held = site.accounts(prefix)
        problems = [] if status == 2 else [f"exit status {status}, not 2"]
        if not proxy.dropped:
            problems.append(f"no reply was dropped {proxy.faults}")
        for n, row in enumerate(rows):
            line, account = lines.get(n + 2, {}), held.get(row["username"])
            lost = row["username"] in proxy.dropped
            if not isinstance(line, dict) or not account or \
                    (lost and (line.get("outcome") != "unknown" or not line.get("hints"))) or \
                    (not lost and (line.get("outcome") != "created" or str(line.get("id")) != account[0])):
                problems.append(f"row {n + 2}: {line}; mdl_user {account}")
        rebind_journal(journal, site.base)
        status, lines, err = run_accounts(self.binary, site.ca, site.base, self.tokens["good"], rows, journal)
        for n, row in enumerate(rows):
            line, account = lines.get(n + 2, {}), held.get(row["username"])
            if not isinstance(line, dict) or line.get("outcome") not in ("created", "skipped") or not account or \
                    str(line.get("id")) != account[0]:
                problems.append(f"second run, row {n + 2}: {line}; mdl_user {account}")
        if status != 0 or len(held) != len(rows) or site.accounts(prefix) != held:
            problems.append(f"second run: exit status {status}; mdl_user holds {len(held)} of the {len(rows)} "
                            f"accounts, and then {len(site.accounts(prefix))}")
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label("accounts file, the reply of one call dropped, a token that cannot look up: its "
                                 "accounts unknown, settled by a run that can"), not problems,
                      "\n  ".join(problems)[:6000])

    def lost_reply_anothers(self, folder):
        """Another person's account holds a row's user name, and the reply of the call that holds the row
        is dropped: the lookup shows that account's address (the token's user has
        moodle/site:viewuseridentity; the account keeps the default maildisplay, hidden from everyone
        else), so the row is refused naming that account's id, and the call's other rows are created."""
        site = self.site
        prefix = f"{self.prefix}z_"
        journal = os.path.join(folder, "anothers.journal")
        taken = f"{prefix}15"
        status, _, err = run_accounts(self.binary, site.ca, site.base, self.tokens["good"],
                                      [{"username": taken, "email": f"someone.{taken}@example.net", "firstname": FIRST,
                                        "lastname": LAST, "password": self.passwords["good"]}],
                                      os.path.join(folder, "anothers-first.journal"))
        before = site.accounts(prefix)
        problems = [] if status == 0 and taken in before else [f"the other person's account: exit {status}, "
                                                               f"{err[-500:]}"]
        # One job: the call of rows 10 to 19, which holds the taken name, is the second.
        rows, proxy, (status, lines, err) = self.dropping_run(prefix, self.tokens["good"], journal, 20, jobs=1)
        held = site.accounts(prefix)
        if status != 2:
            problems.append(f"exit status {status}, not 2")
        if taken not in proxy.dropped:
            problems.append(f"the dropped call {proxy.dropped} did not hold {taken}")
        for n, row in enumerate(rows):
            name, line, account = row["username"], lines.get(n + 2, {}), held.get(row["username"])
            if name == taken:
                if not isinstance(line, dict) or line.get("outcome") != "refused" or \
                        f"as another person's account (id {before[taken][0]})" not in line.get("reason", "") or \
                        account != before[taken] or \
                        journal_outcomes(journal).get(name, {}).get("outcome") != "refused":
                    problems.append(f"row {n + 2}: {line}; mdl_user {account}")
            elif not isinstance(line, dict) or line.get("outcome") != "created" or not account or \
                    str(line.get("id")) != account[0]:
                problems.append(f"row {n + 2}: {line}; mdl_user {account}")
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label("accounts file, another person's account under a row's user name and the reply "
                                 "of its call dropped: the row refused naming that account, the rest created"),
                      not problems, "\n  ".join(problems)[:6000])

    def lost_streams(self, folder):
        """Over HTTP/2, as the site offers it: a proxy cuts the connection once a one-account run's request
        has left, and then the first connection of a run of many accounts, whose calls are streams of it.
        The one-account run says the site may have created the account, which it did; the run of many
        looks the lost calls' accounts up and settles them in the same run."""
        site = self.site
        prefix, one = f"{self.prefix}h_", f"{self.prefix}c_one"
        proxy = holdback.CuttingProxy(site.https_port)
        try:
            status, out, err = run_program(self.binary, site.ca, f"https://127.0.0.1:{proxy.port}/",
                                           self.tokens["good"], one, f"{one}@example.com", self.passwords["good"])
        finally:
            proxy.stop()
        held = site.accounts(one)
        problems = [] if status == 2 and proxy.cut else [f"exit status {status}, cut {proxy.cut} {proxy.faults}"]
        if "HTTP/2" not in err or "the site may have created the account" not in err:
            problems.append(f"stderr: {err.strip()[-1500:]}")
        if one not in held:
            problems.append(f"mdl_user does not hold {one}")
        RESULTS.check(self.label("HTTP/2 connection cut after the request left: the site may have created the "
                                 "account, and it did"), not problems, "\n  ".join(problems))

        rows = [{"username": f"{prefix}{n:02d}", "email": f"{prefix}{n:02d}@example.com", "firstname": FIRST,
                 "lastname": LAST, "password": self.passwords["good"]} for n in range(40)]
        # Passed through whole: the calls in flight go over HTTP/1.1 connections, one each, kept alive,
        # though the site offers HTTP/2 (a request queued as a stream may go out after its transfer ended).
        whole = [dict(row, username=f"{self.prefix}s_{n:02d}", email=f"{self.prefix}s_{n:02d}@example.com")
                 for n, row in enumerate(rows)]
        proxy = holdback.CuttingProxy(site.https_port, cutting=False)
        try:
            status, lines, err = run_accounts(self.binary, site.ca, f"https://127.0.0.1:{proxy.port}/",
                                              self.tokens["good"], whole, os.path.join(folder, "whole.journal"),
                                              ("--batch", "5", "--jobs", "4"))
        finally:
            proxy.stop()
        problems = [] if status == 0 and 1 <= proxy.connections <= 4 else \
            [f"exit status {status}, {proxy.connections} connections {proxy.faults}\n      stderr: {err.strip()[-1500:]}"]
        problems += all_created(whole, lines, site.accounts(f"{self.prefix}s_"),
                                journal_outcomes(os.path.join(folder, "whole.journal")))
        RESULTS.check(self.label("accounts file, a site that offers HTTP/2: 8 calls, 4 in flight, over at most 4 "
                                 "kept-alive HTTP/1.1 connections"),
                      not problems, "\n  ".join(problems)[:6000])

        journal = os.path.join(folder, "streams.journal")
        proxy = holdback.CuttingProxy(site.https_port)
        try:
            status, lines, err = run_accounts(self.binary, site.ca, f"https://127.0.0.1:{proxy.port}/",
                                              self.tokens["good"], rows, journal, ("--batch", "5", "--jobs", "4"))
        finally:
            proxy.stop()
        held = site.accounts(prefix)
        last = journal_outcomes(journal)
        problems = [] if status == 0 and proxy.cut else [f"exit status {status}, cut {proxy.cut} {proxy.faults}"]
        if proxy.connections < 2:
            problems.append(f"{proxy.connections} connection(s): the cut calls' accounts were not looked up")
        problems += all_created(rows, lines, held, last)
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label("accounts file, the first connection cut after its calls left: their "
                                 "accounts looked up and settled in the same run"), not problems,
                      "\n  ".join(problems)[:6000])

        # The program sends a call again only for a stream the site refused unprocessed; a connection
        # reset after replies came over it, and after the site acted on the calls in flight, is not that.
        rows = [dict(row, username=f"{self.prefix}e_{n:02d}", email=f"{self.prefix}e_{n:02d}@example.com")
                for n, row in enumerate(rows)]
        journal = os.path.join(folder, "reset.journal")
        # One call of one account at a time on each connection: the first connection carries calls for
        # longer than its replies pass.
        proxy = holdback.CuttingProxy(site.https_port, reset=True, answered=0.3, records=1)
        try:
            status, lines, err = run_accounts(self.binary, site.ca, f"https://127.0.0.1:{proxy.port}/",
                                              self.tokens["good"], rows, journal, ("--batch", "1", "--jobs", "4"))
        finally:
            proxy.stop()
        problems = [] if status == 0 and proxy.cut else [f"exit status {status}, cut {proxy.cut} {proxy.faults}"]
        problems += all_created(rows, lines, site.accounts(f"{self.prefix}e_"), journal_outcomes(journal))
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label("accounts file, replies over the first connection and then a reset "
                                 "after the site acted on the call in flight: not sent again, its accounts "
                                 "looked up and settled in the same run"), not problems, "\n  ".join(problems)[:6000])

    def killed(self, folder):
        """kill -9 at a random moment of a run (once it has sent a random number of its calls, and a random
        fraction of a second more), then a second run: every account on the site once, and the journal's
        last outcome for each is the site's truth."""
        site = self.site
        prefix = f"{self.prefix}k_"
        rows = self.mode_rows(prefix, fixed=True)
        journal = os.path.join(folder, "killed.journal")
        argv, env = accounts_run(self.binary, site.ca, site.base, self.tokens["good"], rows, journal,
                                 ("--batch", "10", "--jobs", "4"))
        calls, delay = random.randint(1, MODE_ROWS // 10), random.uniform(0, 0.1)
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + RUN_LIMIT
        while process.poll() is None and time.monotonic() < deadline and sent_calls(journal) < calls:
            time.sleep(0.005)
        time.sleep(delay)
        ran = process.poll() is None
        process.kill()
        process.wait(timeout=RUN_LIMIT)
        status, lines, err = run_accounts(self.binary, site.ca, site.base, self.tokens["good"], rows, journal)
        held = site.accounts(prefix)
        last = journal_outcomes(journal)
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        for n, row in enumerate(rows):
            line, account = lines.get(n + 2, {}), held.get(row["username"])
            entry = last.get(row["username"], {})
            if not isinstance(line, dict) or line.get("outcome") not in ("created", "skipped") or not account or \
                    str(line.get("id")) != account[0] or entry.get("outcome") != "created" or \
                    entry.get("id") != int(account[0]):
                problems.append(f"row {n + 2}: {line}; mdl_user {account}; journal {entry}")
        if len(held) != len(rows):
            problems.append(f"mdl_user holds {len(held)} of the {len(rows)} accounts")
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        moment = f"{delay:.2f} s after call {calls} left" + ("" if ran else ", after the run's end")
        RESULTS.check(self.label("accounts file, kill -9 at a random moment, then a second run: each account once, "
                                 "the journal's last outcome true"), not problems,
                      f"killed {moment}\n  " + "\n  ".join(problems)[:6000])

    def updates(self):
        """--existing update and update-only on accounts the site holds, read back from mdl_user: a city
        changed, a password left as it was without --update-passwords and changed with it, one the policy
        refuses refused by account while its call's other account is written, suspended set for a new and
        an existing account, and an address another account holds (made so in the database) refused by
        account while the others are written."""
        site = self.site
        site.cfg("debug", "0")
        token, prefix = self.tokens["good"], f"{self.prefix}u_"
        good, other = self.passwords["good"], "Suite!" + secrets.token_hex(6) + "Bb2"
        with RESULTS.lock:
            RESULTS.secrets[f"<{site.name} password other>"] = other
        work = tempfile.mkdtemp(prefix="suite-updates-")
        pattern = prefix.replace("_", "\\_")

        def row(name, **values):
            values = {"username": prefix + name, "email": f"{prefix}{name}@example.com", "firstname": FIRST,
                      "lastname": LAST, "password": good, "city": "", "suspended": "", **values}
            return values

        def held():
            rows = site.sql("SELECT username, id, city, suspended, password FROM mdl_user "
                            f"WHERE deleted = 0 AND username LIKE '{pattern}%'")
            return {r[0][len(prefix):]: {"id": int(r[1]), "city": r[2], "suspended": r[3], "hash": r[4]} for r in rows}

        def run(rows, journal, *extra):
            status, lines, err = run_accounts(self.binary, site.ca, site.base, token, rows,
                                              os.path.join(work, journal), extra)
            return status, {line["username"][len(prefix):]: line for line in lines.values()
                            if isinstance(line, dict) and "username" in line}, err

        try:
            status, lines, err = run([row("a", suspended="1"), row("b"), row("c", suspended="0"), row("d")], "first")
            first = held()
            RESULTS.check(self.label("updates: a new account with suspended 1 is created, then suspended"),
                          status == 0 and {n: a["suspended"] for n, a in first.items()} ==
                          {"a": "1", "b": "0", "c": "0", "d": "0"} and lines.get("a", {}).get("outcome") == "created",
                          f"exit {status} {err.strip()[-1500:]!r}; lines {lines}; mdl_user {first}")
            if status != 0:
                return
            # Two accounts of one address, as a site that once allowed it keeps them: d takes c's. An
            # update that sends c's address as the site holds it is written all the same (measured on
            # 4.5 and 5.0: the site checks an address against the other accounts only when it changes);
            # sent in other letters, still c's to the program, it is checked, and refused by account.
            site.sql(f"UPDATE mdl_user SET email = '{prefix}c@example.com' WHERE username = '{prefix}d'")
            status, lines, err = run([row("a", city="Oslo", password=other), row("b", city="Rome", suspended="1"),
                                      row("c", city="Lima", email=f"{prefix}c@EXAMPLE.com"),
                                      row("e", city="Kyiv", suspended="1")], "second", "--existing", "update")
            second = held()
            outcomes = {n: line.get("outcome") for n, line in lines.items()}
            reason = lines.get("c", {}).get("reason", "")
            RESULTS.check(self.label("updates: --existing update changes the city, not the password, suspends b, "
                                     "refuses c's address by account, creates and suspends e"),
                          status == 2 and outcomes == {"a": "updated", "b": "updated", "c": "refused", "e": "created"}
                          and "another account holds its e-mail address" in reason
                          and second["a"]["city"] == "Oslo" and second["a"]["hash"] == first["a"]["hash"]
                          and second["b"]["city"] == "Rome" and second["b"]["suspended"] == "1"
                          and second["c"]["city"] == "" and second["e"]["suspended"] == "1"
                          and lines["a"].get("id") == first["a"]["id"],
                          f"exit {status} {err.strip()[-1500:]!r}; lines {lines}; mdl_user {second}")
            status, lines, err = run([row("a", password=other), row("b", password=self.passwords["weak"]),
                                      row("f")], "third", "--existing", "update-only", "--update-passwords")
            third = held()
            outcomes = {n: line.get("outcome") for n, line in lines.items()}
            RESULTS.check(self.label("updates: update-only with --update-passwords changes a's password, refuses "
                                     "b's weak one by account, creates no f"),
                          status == 2 and outcomes == {"a": "updated", "b": "refused", "f": "refused"}
                          and "password policy" in lines["b"].get("reason", "")
                          and "update accounts only" in lines["f"].get("reason", "")
                          and third["a"]["hash"] != second["a"]["hash"] and third["b"]["hash"] == second["b"]["hash"]
                          and "f" not in third,
                          f"exit {status} {err.strip()[-1500:]!r}; lines {lines}; mdl_user {third}")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def fields(self):
        """The account's further fields, read back from the database; an unknown field sends nothing."""
        site = self.site
        site.cfg("debug", "0")
        made = self.add_profile_field()
        if made.returncode != 0:
            RESULTS.check(self.label("fields: set-up"), False, made.stdout.strip())
            return
        token, prefix = self.tokens["good"], f"{self.prefix}f_"
        full = [f"{prefix}full", f"{prefix}full@example.com"]
        status, out, err = run_program(self.binary, site.ca, site.base, token, *full, self.passwords["good"], extra=(
            "--auth", "nologin", "--idnumber", "S123", "--field", "city=Lyon", "--field", "country=FR",
            "--profile-field", "costcentre=CC-7", "--force-password-change"))
        row = site.sql(f"SELECT auth, idnumber, city, country FROM mdl_user WHERE username = '{full[0]}'")
        data = site.sql("SELECT f.shortname, d.data FROM mdl_user_info_data d JOIN mdl_user u ON u.id = d.userid "
                        f"JOIN mdl_user_info_field f ON f.id = d.fieldid WHERE u.username = '{full[0]}'")
        preferences = site.sql("SELECT p.name, p.value FROM mdl_user_preferences p JOIN mdl_user u ON "
                               f"u.id = p.userid WHERE u.username = '{full[0]}' AND p.name = 'auth_forcepasswordchange'")
        RESULTS.check(self.label("fields: every value read back from the database"),
                      status == 0 and row == [["nologin", "S123", "Lyon", "FR"]] and data == [["costcentre", "CC-7"]]
                      and preferences == [["auth_forcepasswordchange", "1"]],
                      f"exit {status} {err.strip()!r}; mdl_user {row}; profile {data}; preferences {preferences}")
        # No password and a method that signs in elsewhere: neither parameter, so the site keeps none.
        ldap = [f"{prefix}ldap", f"{prefix}ldap@example.com"]
        status, out, err = run_program(self.binary, site.ca, site.base, token, *ldap, "", extra=("--auth", "ldap"))
        row = site.sql(f"SELECT auth, password FROM mdl_user WHERE username = '{ldap[0]}'")
        RESULTS.check(self.label("fields: --auth ldap without a password sends none"),
                      status == 0 and row == [["ldap", "not cached"]], f"exit {status} {err.strip()!r}; mdl_user {row}")
        offset = site.access_log_size()
        status, out, err = run_program(self.binary, site.ca, site.base, token, f"{prefix}x", f"{prefix}x@example.com",
                                       "", extra=("--field", "nosuch=1"))
        RESULTS.check(self.label("fields: an unknown field is refused with the valid names, nothing sent"),
                      status == 2 and "the fields are: auth, maildisplay, city" in err and out == "" and
                      site.program_requests_since(offset) == 0, f"exit {status} {err.strip()!r}")

    def load(self):
        """100 runs at once for distinct accounts, 20 at once for one name; mdl_user has the last word."""
        site = self.site
        prefix = f"{self.prefix}l_"
        password = self.passwords["good"]
        token = self.tokens["good"]
        jobs = [(f"{prefix}{n}", f"{prefix}{n}@example.com") for n in range(100)]
        jobs += [(f"{prefix}same", f"{prefix}same{n}@example.com") for n in range(20)]
        with LOAD_TURN, concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            runs = list(pool.map(lambda job: run_program(self.binary, site.ca, site.base, token, job[0], job[1],
                                                         password), jobs))
        held = site.accounts(prefix)
        wrong = {"distinct": [], "same": []}
        winners = []
        for (username, email), (status, out, err) in zip(jobs, runs):
            kind = "same" if username.endswith("same") else "distinct"
            account = held.get(username)
            printed = re.fullmatch(r'\[\{"id":(\d+),"username":"([^"]+)"\}\]\n', out)
            if status == 0:
                if not printed or not account or printed.group(1) != account[0] or account[3] != email:
                    wrong[kind].append(f"{username}: exit 0, printed {out.strip()!r}, mdl_user {account}")
                if kind == "same":
                    winners.append(printed.group(1) if printed else None)
            # The name is taken by the run that won: the site refuses the value, or, when the two calls
            # met inside the database, the insert fails on the unique user name (dmlwriteexception).
            elif kind == "distinct" or errorcode(out.strip()) not in ("invalidparameter", "dmlwriteexception") or \
                    len(report_lines(err)) < 2 or not account:
                wrong[kind].append(f"{username}: exit {status}, {err.strip()!r}, mdl_user {account}")
        made = len(held) - (f"{prefix}same" in held)
        RESULTS.check(self.label("100 runs at once, distinct accounts"), made == 100 and not wrong["distinct"],
                      f"mdl_user holds {made} of 100; " + "; ".join(wrong["distinct"])[:3000])
        same = held.get(f"{prefix}same")
        RESULTS.check(self.label("20 runs at once for one user name"),
                      len(winners) == 1 and same is not None and winners[0] == same[0] and not wrong["same"],
                      f"{len(winners)} run(s) succeeded (ids {winners}), mdl_user {same}; " +
                      "; ".join(wrong["same"])[:3000])

    def rollover(self):
        """Runs of many accounts through the door whose connections end with GOAWAY after 20 requests:
        5,000 accounts at --jobs 16 (more than ten GOAWAYs), every account on the site once and none
        unknown at the end, the calls that went unknown on the way (looked up in the same run) counted;
        then 2,000 with a token that cannot look up: how many stay unknown, and a run that can settles them."""
        site = self.site
        door = site.https_port + rollover.DOOR_OFFSET
        folder = tempfile.mkdtemp(prefix="suite-rollover-")
        try:
            for token, prefix, count, batch in (("good", "g_", ROLLOVER_ACCOUNTS, 20), ("nolookup", "b_", 2000, 10)):
                rows = rollover.rows_of(f"{self.prefix}{prefix}", count, self.passwords["good"], FIRST, LAST)
                journal = os.path.join(folder, f"{prefix}journal")
                proxy = holdback.CuttingProxy(door, cutting=False)  # passes TCP through; counts the connections
                started = time.monotonic()
                try:
                    status, lines, err = run_accounts(self.binary, site.ca, f"https://127.0.0.1:{proxy.port}/",
                                                      self.tokens[token], rows, journal,
                                                      ("--jobs", "16", "--batch", str(batch)))
                finally:
                    proxy.stop()
                seconds = time.monotonic() - started
                unknown, last = rollover.journal_unknown(journal)
                calls = rollover.calls_of(rows, unknown, batch)
                what = (f"{count} accounts, --jobs 16 --batch {batch}, {proxy.connections} connections (nginx ends "
                        f"each with GOAWAY after {ROLLOVER_REQUESTS} requests) in {seconds:.1f} s")
                if token == "good":
                    problems = [] if status == 0 else [f"exit status {status}, not 0"]
                    if proxy.connections < 11:
                        problems.append(f"{proxy.connections} connections: fewer than 10 GOAWAYs")
                    problems += rollover.each_once(rows, lines, site.accounts(f"{self.prefix}{prefix}"), last)
                    if problems:
                        problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
                    RESULTS.check(self.label(f"rollover: {what}: every account once, none unknown; {calls} "
                                             f"call(s) ({len(unknown)} accounts) went unknown and were looked up"),
                                  not problems, "\n  ".join(problems)[:6000])
                    continue
                still = [row["username"] for n, row in enumerate(rows)
                         if isinstance(lines.get(n + 2), dict) and lines[n + 2].get("outcome") == "unknown"]
                rebind_journal(journal, site.base)
                status2, lines2, err2 = run_accounts(self.binary, site.ca, site.base, self.tokens["good"], rows,
                                                     journal)
                _, last = rollover.journal_unknown(journal)
                problems = [] if status2 == 0 else [f"the run that can look up: exit status {status2}, not 0"]
                if status != (2 if still else 0):
                    problems.append(f"exit status {status} with {len(still)} account(s) unknown")
                problems += rollover.each_once(rows, lines2, site.accounts(f"{self.prefix}{prefix}"), last)
                if problems:
                    problems[-1] += f"\n      stderr: {err.strip()[-1500:]}\n      then: {err2.strip()[-1500:]}"
                RESULTS.check(self.label(f"rollover, a token that cannot look up: {what}: "
                                         f"{rollover.calls_of(rows, set(still), batch)} call(s) ({len(still)} "
                                         "accounts) left unknown, settled by a run that can look up, each once"),
                              not problems, "\n  ".join(problems)[:6000])
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def reloads(self, count=3000, batch=5):
        """A run of many accounts during which nginx and php-fpm are reloaded in turn, again and again:
        every account on the site once and none unknown at the end, the calls that went unknown on the
        way (looked up in the same run) counted. Nothing else may run meanwhile: a reload ends every
        connection of every site."""
        site = self.site
        prefix = f"{self.prefix}r_"
        rows = rollover.rows_of(prefix, count, self.passwords["good"], FIRST, LAST)
        folder = tempfile.mkdtemp(prefix="suite-reloads-")
        journal = os.path.join(folder, "journal")
        try:
            started = time.monotonic()
            with rollover.Reloader() as reloader:
                status, lines, err = run_accounts(self.binary, site.ca, site.base, self.tokens["good"], rows, journal,
                                                  ("--jobs", "16", "--batch", str(batch)))
            seconds = time.monotonic() - started
            unknown, last = rollover.journal_unknown(journal)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        calls = rollover.calls_of(rows, unknown, batch)
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        if len(reloader.done) < 4 or any("failed" in what for what in reloader.done):
            problems.append(f"the reloads during the run: {reloader.done}")
        problems += rollover.each_once(rows, lines, site.accounts(prefix), last)
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label(f"reloads: {count} accounts, --jobs 16 --batch {batch}, in {seconds:.1f} s, "
                                 f"{len(reloader.done)} reloads of nginx and php-fpm in turn: every account once, "
                                 f"none unknown; {calls} call(s) ({len(unknown)} accounts) went unknown and were "
                                 "looked up"), not problems, "\n  ".join(problems)[:6000])

    def logs_hold_no_secret(self):
        found = []
        for path in self.site.logs:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            for placeholder, value in list(RESULTS.secrets.items()):
                if value and wire.mask(data, {placeholder: value}) != data:
                    found.append(f"{os.path.basename(path)} holds {placeholder}")
        RESULTS.check(self.label("the nginx logs hold no token and no password"), not found, "; ".join(found))


class ApachePass(SitePass):
    """Moodle 4.5 under Apache + mod_php (HTTP/1.1 only), reached directly, then behind an nginx proxy
    that ends TLS with the site set up for it (wwwroot the proxy's https address, $CFG->sslproxy), and
    with the classic mistake (wwwroot the http address behind the proxy): the one-account cases of the
    table and a run of many accounts in the first two, checked against mdl_user; in the mistake, the
    redirects (a loop with nginx's default proxy_redirect, https to http without it) end the run with a
    hint that names the mistake, and nothing is created."""

    MARK = "// suite: the site's address for this case"

    def __init__(self, site, binary, prefix, parts=PARTS):
        super().__init__(site, binary, prefix, parts)
        env = read_env(os.path.join(site.dir, "site.env"))
        self.proxy = f"https://127.0.0.1:{env['PROXY_PORT']}/"
        self.proxy_off = f"https://127.0.0.1:{env['PROXY_OFF_PORT']}/"
        self.backend = f"http://127.0.0.1:{env['BACKEND_PORT']}"
        self.config = os.path.join(site.dir, "moodle", "config.php")
        self.captures = []

    def label(self, text):
        return f"{self.site.version} under Apache {text}"

    def run(self):
        try:
            self.set_up()
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            RESULTS.check(self.label("set-up"), False, str(e))
            return
        try:
            if "table" in self.parts:
                for name, override, base in (
                        ("directly", None, self.site.base),
                        ("behind a TLS proxy, wwwroot its https address and $CFG->sslproxy",
                         f"$CFG->wwwroot = '{self.proxy.rstrip('/')}'; $CFG->sslproxy = true;", self.proxy)):
                    with self.timed(f"Apache, {name.split(',')[0]}"):
                        self.arrangement(name, override, base)
                with self.timed("Apache, the proxy mistake"):
                    self.mistake()
        finally:
            self.address(None, self.site.base)
            for switch, (_, on, _) in SWITCHES.items():
                self.site.cfg(switch, on)
        self.logs_hold_no_secret()
        with self.timed("Apache clean-up"):
            self.clean_up()

    def address(self, override, base):
        """config.php's wwwroot for the case (`override`: the lines that set it, None: as installed), once
        the site answers by it: a call at `base` gets a web-service reply, not a redirect."""
        with open(self.config, encoding="utf-8") as f:
            lines = [line for line in f if self.MARK not in line]
        if override:
            at = next(n for n, line in enumerate(lines) if line.startswith("require_once(__DIR__ . '/lib/setup.php');"))
            lines.insert(at, f"{override} {self.MARK}\n")
        with open(self.config, "w", encoding="utf-8") as f:
            f.writelines(lines)
        form = wire.account_form(BOGUS_TOKEN, "x", "x@example.com")
        want = (200, 303) if override and "http://" in override else (200,)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:  # the PHP code cache looks at config.php again every 2 s
            reply = self.raw(base, form)
            if reply.status == want[-1] and (len(want) == 1 or (reply.header("Location") or "").startswith("http:")):
                return True
            time.sleep(0.2)
        RESULTS.check(self.label("the site answers by its new wwwroot"), False, f"{override}: {reply}")
        return False

    def arrangement(self, name, override, base):
        if not self.address(override, base):
            return
        prefix = f"{self.prefix}{'a' if override is None else 'y'}_"
        self.set_up_expired()
        wwwroot = base
        for case in CASES:
            self.lone_case(case, prefix, name, base, wwwroot)
        rows = rollover.rows_of(f"{prefix}many", 300, self.passwords["good"], FIRST, LAST)
        folder = tempfile.mkdtemp(prefix="suite-apache-")
        try:
            journal = os.path.join(folder, "journal")
            status, lines, err = run_accounts(self.binary, self.site.ca, base, self.tokens["good"], rows, journal,
                                              ("--jobs", "8", "--batch", "10"))
            _, last = rollover.journal_unknown(journal)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        problems = [] if status == 0 else [f"exit status {status}, not 0"]
        problems += rollover.each_once(rows, lines, self.site.accounts(f"{prefix}many"), last)
        if problems:
            problems[-1] += f"\n      stderr: {err.strip()[-2000:]}"
        RESULTS.check(self.label(f"{name}: 300 accounts, --jobs 8 --batch 10, every one once"), not problems,
                      "\n  ".join(problems)[:6000])

    def lone_case(self, case, prefix, name, base, wwwroot):
        """A case of the table, the program's run alone: its exit status, the reply's errorcode, mdl_user."""
        site = self.site
        username = prefix + case["user"]
        email = self.email(case, prefix, "")
        password = self.passwords.get(case["password"]) if case["password"] else None
        kind = case.get("base", "https")
        run_base = {"http": site.plain, "localhost": base.replace("127.0.0.1", "localhost")}.get(kind, base)
        switch = case.get("switch")
        if switch:
            site.cfg(switch, SWITCHES[switch][0])
        try:
            status, out, err = run_program(self.binary, site.ca, run_base, self.tokens[case["token"]], username,
                                           email, password)
        finally:
            if switch:
                site.cfg(switch, SWITCHES[switch][1])
        problems = [] if status == case["status"] else [f"exit status {status}, not {case['status']}"]
        if case.get("code") and errorcode(out.strip()) != case["code"]:
            problems.append(f"errorcode {errorcode(out.strip())!r}, not {case['code']!r}")
        if case.get("wwwroot") and not any(line.startswith("hint: ") and wwwroot in line for line in report_lines(err)):
            problems.append(f"no hint names the site's own address {wwwroot}")
        held = site.accounts(username).get(username)
        if case["account"] != bool(held):
            problems.append(f"mdl_user holds {held}")
        if held and case["status"] == 0 and f'"id":{held[0]},' not in out:
            problems.append(f"the run printed {out.strip()!r}, mdl_user holds {held}")
        if problems:
            problems[-1] += f"\n      stdout: {out.strip()}\n      stderr: {err}"
        RESULTS.check(self.label(f"{name}: {case['name']}"), not problems, "\n  ".join(problems))

    def mistake(self):
        """wwwroot names the http address behind the proxy: Moodle sends every request there."""
        override = f"$CFG->wwwroot = '{self.backend}';"
        if not self.address(override, self.proxy_off):
            return
        prefix = f"{self.prefix}z_"
        for port_name, base, panic in (
                ("nginx's default proxy_redirect", self.proxy, "panic: Maximum (9) redirects followed"),
                ("proxy_redirect off", self.proxy_off, "panic: Refused a redirect from https to plain http")):
            username = f"{prefix}{'l' if base == self.proxy else 'o'}"
            status, out, err = run_program(self.binary, self.site.ca, base, self.tokens["good"], username,
                                           f"{username}@example.com", self.passwords["good"])
            lines = report_lines(err)
            problems = [] if status == 2 else [f"exit status {status}, not 2"]
            if not lines or not lines[0].startswith(panic):
                problems.append(f"not {panic!r}")
            if not any(line.startswith("hint: ") and "proxy" in line and "$CFG->sslproxy" in line for line in lines):
                problems.append("no hint names the proxy and $CFG->sslproxy")
            if self.site.accounts(username):
                problems.append("mdl_user holds the account")
            RESULTS.check(self.label(f"the proxy mistake (wwwroot {self.backend} behind {base}), {port_name}: the "
                                     "hint names it, nothing created"), not problems,
                          "; ".join(problems) + f"\n      stderr: {err}")
        rows = rollover.rows_of(f"{prefix}many", 20, self.passwords["good"], FIRST, LAST)
        folder = tempfile.mkdtemp(prefix="suite-apache-")
        try:
            status, lines, err = run_accounts(self.binary, self.site.ca, self.proxy_off, self.tokens["good"], rows,
                                              os.path.join(folder, "journal"), ("--jobs", "4", "--batch", "5"))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        held = self.site.accounts(f"{prefix}many")
        RESULTS.check(self.label("the proxy mistake, an accounts file of 20: refused before anything is created"),
                      status != 0 and not held and "sslproxy" in err,
                      f"exit {status}, mdl_user holds {len(held)}\n      stderr: {err.strip()[-2000:]}")


class HeldCase:
    """The reply held back past the program's 16 s limit: the run must end by that limit with the hint
    that the account may exist, and it does exist. It runs beside the rest of the site's pass, on the
    real site through the proxy and on the stand-in's never-answering /silent/ at once."""

    def __init__(self, site_pass):
        self.site_pass = site_pass
        self.results = {}

    def start(self):
        p = self.site_pass
        site = p.site
        self.username = f"{p.prefix}hold"
        self.proxy = holdback.HoldingProxy(site.https_port, site.tls_dir)
        self.standin = Standin(site, p.tokens, debug=False)
        args = (p.tokens["good"], self.username, f"{self.username}@example.com", p.passwords["good"])

        def run(key, base):
            self.results[key] = run_program(p.binary, site.ca, base, *args)

        self.threads = [threading.Thread(target=run, args=("real", f"https://127.0.0.1:{self.proxy.port}/")),
                        threading.Thread(target=run, args=("standin", self.standin.base + "silent/"))]
        for thread in self.threads:
            thread.start()
        # Settings change later in the pass (web services off): the site must have the call first.
        self.proxy.answered.wait(timeout=15)

    def finish(self):
        for thread in self.threads:
            thread.join(timeout=60)
        self.proxy.stop()
        self.standin.stop()
        p = self.site_pass
        label = p.label("reply held back past the 16 s limit")
        status, out, err = self.results.get("real", (-1, "", "(no run)"))
        account = p.site.accounts(self.username).get(self.username)
        lines = report_lines(err)
        problems = []
        if status != 2:
            problems.append(f"exit status {status}, not 2")
        if not lines or not lines[0].startswith("panic: Overall time-out"):
            problems.append("not ended by the overall time-out")
        if not any("may have created the account" in line for line in lines):
            problems.append("no hint that the account may exist")
        if not account:
            problems.append("mdl_user holds no such account")
        if not self.proxy.answered.is_set():
            problems.append(f"the site never answered the proxy {self.proxy.faults}")
        RESULTS.check(label, not problems, "; ".join(problems) + f"\n      stderr: {err}")
        fake = self.results.get("standin", (-1, "", "(no run)"))
        bases = (f"https://127.0.0.1:{self.proxy.port}/", self.standin.base + "silent/")
        real_report = normal("\n".join(lines), *bases)
        fake_report = normal("\n".join(report_lines(fake[2])), *bases).replace("silent/", "")
        RESULTS.check(label + " (the stand-in's run alike)", (status, real_report) == (fake[0], fake_report),
                      f"\n  real site: exit {status}\n    {real_report}\n  stand-in:  exit {fake[0]}\n    {fake_report}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--only", action="append", choices=PARTS,
                        help="run only this part of each site's pass (repeatable; default: all)")
    parser.add_argument("sites", nargs="+", help="site folders, each with its site.env")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    started = time.monotonic()
    prefix = f"suite{int(time.time()) % 100000000:08d}"
    passes = []
    for folder in args.sites:
        site = RealSite(folder)
        apache = read_env(os.path.join(folder, "site.env")).get("SERVER") == "apache"
        passes.append((ApachePass if apache else SitePass)(site, binary, prefix, tuple(args.only or PARTS)))
    threads = [threading.Thread(target=p.run) for p in passes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # The reloads end every connection of every site: they run alone, once the passes are done.
    first = next((p for p in passes if type(p) is SitePass and p.site.version == "4.5" and hasattr(p, "tokens")),
                 None)
    if first and "reloads" in first.parts:
        with first.timed("reloads"):
            first.reloads()
        first.clean_up()
    print(f"real-site suite: {time.monotonic() - started:.0f} s", flush=True)
    print(f"{RESULTS.passed} passed, {RESULTS.failed} failed", flush=True)
    return 1 if RESULTS.failed or not RESULTS.passed else 0


if __name__ == "__main__":
    sys.exit(main())
