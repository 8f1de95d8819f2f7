#!/usr/bin/env python3
"""Fuzzes the built program as a whole, at the network level: each run answers the program's request
with an exchange generated from a seed (status lines, redirect targets, headers, codings, framings,
bodies, timings) on loopback listeners, and checks what the run did against its promises (see
oracle.judge). A failing case is kept as a JSON file that --replay runs again.

  fuzz_net.py --binary build/moodle --runs 20000 [--jobs N] [--crashes DIR] [--asan BINARY]
  fuzz_net.py --binary build/moodle --replay FILE|FOLDER... [--asan BINARY]

A share of the runs (exchange.H2_SHARE) speak HTTP/2 over TLS, chosen by ALPN: the same hops sent as
HTTP/2 fields and DATA frames, with hostile frames around them (see exchange.Gen.h2_overlay). They
need h2 (Debian's python3-h2).

It runs inside a private network namespace when it can make one (as root): there only loopback exists,
so no name lookup a redirect target may cause can leave the machine. Without one it leaves out the
target forms that are not IP literals.
"""

import argparse
import copy
import fcntl
import hashlib
import json
import multiprocessing
import os
import random
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import exchange  # noqa: E402
import h2serve  # noqa: E402
import oracle  # noqa: E402
import servers  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
KILL_AFTER = 19.0  # the program's own limit is 16 s; past 17 s a run is a fault, past this it is ended


def kill_after(case):
    """When a run of CASE is ended: as long after its time limit as KILL_AFTER is after LIMIT_SECONDS."""
    return KILL_AFTER - oracle.LIMIT_SECONDS + oracle.time_limit(case)


def run_delay(pid):
    """The seconds the threads of process PID have waited for a CPU while runnable (the kernel's
    schedstat): time the machine's load took from the run, not the program's own. None once it is gone."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid), "rb") as f:
                total += int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return total / 1e9
STDOUT_KEPT = 128 << 20
FILES_PER_KEY = 1


# ---------- certificates ----------

def make_certs(folder):
    subprocess.run(["sh", os.path.join(ROOT, "standin", "make-certs.sh"), folder], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    # One certificate for every listener address, so a TLS request to "another host" is not stopped
    # by the name check before it is sent: the fuzzer wants to see it arrive.
    ext = os.path.join(folder, "fuzz.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:::1,IP:::ffff:127.0.0.1,IP:::ffff:127.0.0.2,"
                "DNS:localhost\nbasicConstraints=CA:FALSE\n")
    csr = os.path.join(folder, "fuzz.csr")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True, "timeout": 60}
    subprocess.run(["openssl", "req", "-new", "-key", os.path.join(folder, "server-key.pem"), "-subj",
                    "/CN=127.0.0.1", "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(folder, "ca.pem"), "-CAkey",
                    os.path.join(folder, "ca-key.pem"), "-CAcreateserial", "-days", "30", "-extfile", ext,
                    "-out", os.path.join(folder, "fuzz.pem")], **quiet)
    return {"ca": os.path.join(folder, "ca.pem"), "cert": os.path.join(folder, "fuzz.pem"),
            "key": os.path.join(folder, "server-key.pem")}


# ---------- one run ----------

class Worker:
    def __init__(self, options, certs, index):
        self.options, self.certs = options, certs
        self.tmp = tempfile.mkdtemp(prefix="fuzz-net-%d-" % index)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.keylog = os.path.join(self.tmp, "keylog")
        self.listeners = servers.Listeners(certs["cert"], certs["key"])
        self.texts = {path: oracle.program_texts(path) for path in (options.binary, options.asan) if path}

    def close(self):
        self.listeners.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def base_url(self, case):
        a = self.listeners.ports["A"]
        scheme, prefix, pw = case["scheme"], case["prefix"], case.get("basic")
        plain = "%s://127.0.0.1:%d/%s" % (scheme, a, prefix)
        return {"plain": plain, "env": plain, "query": plain + "?x=1", "fragment": plain + "#f",
                "userinfo": "%s://u:%s@127.0.0.1:%d/%s" % (scheme, pw, a, prefix),
                "oneslash": "%s:/u:%s@127.0.0.1:%d/%s" % (scheme, pw, a, prefix),
                "noscheme": "u:%s@127.0.0.1:%d/%s" % (pw, a, prefix),
                "schemeinpath": "u:%s@127.0.0.1:%d/x://y/" % (pw, a)}[case["base"]]

    def execute(self, case):
        binary = self.options.asan if case.get("asan") else self.options.binary
        url = self.base_url(case)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.work, "TMPDIR": self.work,
               "SSL_CERT_FILE": self.certs["ca"], "SSLKEYLOGFILE": self.keylog, "MOODLE_TOKEN": case["token"]}
        if case["password"]:
            env["MOODLE_PASSWORD"] = case["password"]
        args = [binary, "--email", "d@example.com"]
        if case["base"] in ("plain", "query", "fragment"):
            args += ["--site", url]
        else:
            env["MOODLE_SITE"] = url  # it may hold a password: never on a command line
        if case.get("asan"):
            env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
            env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
        run = servers.Run(case, self.listeners.ports)
        self.listeners.run = run
        started = time.monotonic()
        # Standard output goes to a file, not a pipe: a reply of tens of MiB written to a pipe waits on
        # this process to read it, and a loaded machine then made the fuzzer's slowness the program's.
        out_file = tempfile.TemporaryFile(dir=self.tmp)
        proc = subprocess.Popen(args, env=env, cwd=self.work, stdin=subprocess.DEVNULL, stdout=out_file,
                                stderr=subprocess.PIPE)
        run.pid = proc.pid
        err, killed, peak_polled, waited = self._collect(proc, started, case)
        # The peak the kernel reports for a child includes the memory of the process it was forked from
        # (before exec): this process's own peak is no measure of the program's.
        own_peak = vm_hwm(os.getpid())
        status, peak = None, 0
        limit = time.monotonic() + 5
        while status is None:
            with run.proc_lock:
                pid, raw, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    run.reaped = True
                    status = os.waitstatus_to_exitcode(raw)
                    peak = usage.ru_maxrss
            if status is None:
                if time.monotonic() > limit:
                    proc.kill()
                time.sleep(0.002)
        proc.returncode = status
        elapsed = time.monotonic() - started
        with out_file:
            out_file.seek(0)
            out = out_file.read(STDOUT_KEPT)
        run.done.set()
        self.listeners.fence()
        # The program's sockets closed with it, so every handler ends soon; what each saw is complete then.
        join_by = time.monotonic() + 3
        with run.lock:
            threads = list(run.threads)
        for thread in threads:
            thread.join(timeout=max(0.01, join_by - time.monotonic()))
        self.listeners.run = None
        # A handler still alive is woken, not closed under: the number of a socket closed here while its
        # thread reads could go to the next run's first connection (see servers.retire).
        for sock in list(run.sockets):
            try:
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        keylog = os.path.exists(self.keylog)
        files = os.listdir(self.work)
        if keylog:
            os.unlink(self.keylog)
        for name in files:
            path = os.path.join(self.work, name)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)
        if peak <= own_peak + 16 * 1024:
            peak = 0
        return {"status": status, "stdout": out, "stderr": err, "elapsed": max(elapsed, kill_after(case)) if
                killed == "time" else elapsed, "waited": waited, "peak_kib": max(peak, peak_polled), "events": run.events, "keylog": keylog,
                "files": files, "rss_limit_kib": oracle.RSS_LIMIT_KIB * (8 if case.get("asan") else 1)}

    def _collect(self, proc, started, case):
        """Reads standard error to its end, within the time bound, watching the peak memory of a long run
        and the time it waits for a CPU, by which its end is put off (at most oracle.MOST_WAITED)."""
        sel = selectors.DefaultSelector()
        chunks, kept = [], 0
        os.set_blocking(proc.stderr.fileno(), False)
        sel.register(proc.stderr, selectors.EVENT_READ)
        killed = False
        peak, waited = 0, 0.0
        limit_kib = oracle.RSS_LIMIT_KIB * (8 if case.get("asan") else 1)
        next_poll = started + 0.5
        open_streams = 1
        while open_streams:
            now = time.monotonic()
            if now - started > kill_after(case) + min(waited, oracle.MOST_WAITED) and not killed:
                proc.kill()
                killed = "time"
            if now >= next_poll:
                next_poll = now + 0.2
                peak = max(peak, vm_hwm(proc.pid))
                waited = max(waited, run_delay(proc.pid) or 0.0)
                if peak > limit_kib and not killed:
                    proc.kill()
                    killed = "memory"
            for key, _ in sel.select(timeout=0.1):
                try:
                    data = os.read(key.fileobj.fileno(), 1 << 20)
                except BlockingIOError:
                    continue
                if not data:
                    sel.unregister(key.fileobj)
                    open_streams -= 1
                    continue
                if kept < STDOUT_KEPT:
                    chunks.append(data)
                    kept += len(data)
            if time.monotonic() - started > kill_after(case) + min(waited, oracle.MOST_WAITED) + 5:
                break  # streams held open by something else: give up on them
        sel.close()
        proc.stderr.close()
        return b"".join(chunks), killed, peak, waited

    def check(self, case):
        """Runs CASE and gives its verdict. A secret found on standard error is confirmed by a second run
        with other secrets: what both runs print alike is the program's own text or the site's."""
        res = self.execute(case)
        faults = oracle.judge(case, res)
        if res["stderr_hits"]:
            rng = random.Random(case["seed"] ^ 0x5EC)
            other = copy.deepcopy(case)
            avoid = res["stderr"].decode("utf-8", "replace") + json.dumps(case["hops"], ensure_ascii=False)
            for name in ("token", "password", "basic"):
                if other.get(name):
                    other[name] = oracle.canary(other[name], rng, avoid)
            # The second run must take the same path through the exchange (timing may change it), or
            # its report says nothing about the first one's.
            path = lambda r: [(e["listener"], e["hop"], e.get("sent"), e["complete"]) for e in r["events"]
                              if e["kind"] == "request"]
            for _ in range(3):
                second = self.execute(other)
                if path(second) == path(res) and second["status"] == res["status"]:
                    break
            else:
                return faults, res
            texts = self.texts[self.options.asan if case.get("asan") else self.options.binary]
            for name, enc, _, _ in oracle.leaked(res["stderr"], second["stderr"], res["stderr_hits"], texts)[:1]:
                kind = "basic-in-" + case["base"] if name == "basic" else enc
                faults.append(("secret-stderr:%s:%s" % (kind, "short" if len(case[name]) < 8 else "long"),
                               "the %s (%d characters) on standard error, %s form" % (name, len(case[name]), enc)))
        return faults, res


def vm_hwm(pid):
    try:
        with open("/proc/%d/status" % pid, "rb") as f:
            for line in f:
                if line.startswith(b"VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def masked(text, case):
    """TEXT with the run's secrets replaced by their names: the fuzzer never prints a secret."""
    for name in ("token", "password", "basic"):
        value = case.get(name)
        if value and len(value) >= 3:
            text = text.replace(value.encode(), b"<" + name.encode() + b">")
    return text.decode("utf-8", "backslashreplace")


def save(folder, case, faults, res):
    os.makedirs(folder, exist_ok=True)
    key = faults[0][0]
    digest = hashlib.sha1(json.dumps(case, sort_keys=True).encode()).hexdigest()[:10]
    safe = "".join(c if c.isalnum() or c in "-_" else "_" for c in key)[:60]
    path = os.path.join(folder, "%s-%s.json" % (safe, digest))
    record = {"seed": case["seed"], "case": case, "faults": faults, "status": res["status"],
              "elapsed": round(res["elapsed"], 3), "stderr": masked(res["stderr"][:4000], case),
              "stdout": masked(res["stdout"][:2000], case),
              "requests": [{k: v for k, v in e.items() if k not in ("decoded", "head")} for e in res["events"]]}
    with open(path, "w") as f:
        json.dump(record, f, indent=1, default=lambda b: b.decode("latin-1") if isinstance(b, bytes) else str(b))
    return path


# ---------- the driver ----------

def worker_main(index, options, certs, counter, next_run, queue):
    # The driver handles Ctrl-C. A handler, unlike SIG_IGN, is not inherited by the program.
    signal.signal(signal.SIGINT, lambda *_: None)
    worker = Worker(options, certs, index)
    found = {}
    runs = errors = 0
    try:
        deadline = time.monotonic() + options.max_seconds
        for _ in range(options.runs):
            with next_run.get_lock():
                i = next_run.value
                next_run.value += 1
            if i >= options.runs or time.monotonic() >= deadline:
                break
            seed = options.seed + i
            case = exchange.generate(seed, options.risky)
            if options.asan and random.Random(seed ^ 0xA5A).random() < options.asan_share:
                case["asan"] = True
            began = time.monotonic()
            try:
                faults, res = worker.check(case)
            except Exception as e:  # the fuzzer's own fault: counted, and the case kept, but not the program's
                errors += 1
                faults, res = [("fuzzer-error:" + type(e).__name__, repr(e)[:200])], None
                if errors > 20:
                    raise
            took = time.monotonic() - began
            if options.slow_log and took > 1 and res:
                with open(options.slow_log, "a") as log:
                    log.write("%d %.1f %.1f %s\n" % (seed, took, res["elapsed"], res["stderr"][:80]))
            runs += 1
            with counter.get_lock():
                counter.value += 1
            for key, detail in dict(faults).items():
                entry = found.setdefault(key, {"count": 0, "files": [], "detail": detail})
                entry["count"] += 1
                if len(entry["files"]) < FILES_PER_KEY and res:
                    entry["files"].append(save(options.crashes, case, [(key, detail)] + [
                        f for f in faults if f[0] != key], res))
    finally:
        worker.close()
        queue.put({"runs": runs, "found": found})


def enter_private_netns(script, refused):
    """Runs `script` again, with the same arguments, inside a private network namespace where only
    loopback exists (when `refused` is false and one can be made: as root), so that no name a redirect
    target may name is looked up outside. Gives whether this process now runs in one."""
    if not refused and os.environ.get("FUZZ_NET_NETNS") != "1" and shutil.which("unshare"):
        probe = subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            env = dict(os.environ, FUZZ_NET_NETNS="1")
            argv = ["unshare", "-n", "--", sys.executable, os.path.abspath(script)]
            os.execvpe("unshare", argv + sys.argv[1:], env)
    if os.environ.get("FUZZ_NET_NETNS") == "1":
        loopback_up()
    return os.environ.get("FUZZ_NET_NETNS") == "1" and in_private_netns()


def run_workers(options, worker_main, name, unit, grace, contained, smallest=False):
    """Runs options.jobs processes of worker_main(k, options, certs, counter, next_run, queue) until
    each reports (or its time is long past, `grace` seconds after options.max_seconds), printing
    progress and then every kind of failure found, with one of its replay files (the smallest when
    `smallest`). `contained`: the runs were inside a private network namespace. Gives the exit status."""
    tmp = tempfile.mkdtemp(prefix=f"{name}-certs-")
    try:
        certs = make_certs(tmp)
        ctx = multiprocessing.get_context("fork")
        counter, next_run = ctx.Value("q", 0), ctx.Value("q", 0)
        queue = ctx.Queue()
        procs = [ctx.Process(target=worker_main, args=(k, options, certs, counter, next_run, queue), daemon=True)
                 for k in range(options.jobs)]
        started = time.monotonic()
        for p in procs:
            p.start()
        results, last = [], 0.0
        hard_end = started + options.max_seconds + grace
        while len(results) < len(procs) and time.monotonic() < hard_end:
            try:
                results.append(queue.get(timeout=1))
            except Exception:
                pass
            now = time.monotonic()
            if now - last >= options.progress:
                last = now
                print("%s: %d %s, %.2f %s/s" % (name, counter.value, unit, counter.value / max(now - started, 1e-9),
                                                unit), file=sys.stderr, flush=True)
        for p in procs:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
        elapsed = time.monotonic() - started
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    runs = sum(r["runs"] for r in results)
    merged = {}
    for r in results:
        for key, entry in r["found"].items():
            m = merged.setdefault(key, {"count": 0, "files": [], "detail": entry["detail"]})
            m["count"] += entry["count"]
            m["files"] += entry["files"]
    print("%s: %d %s in %.0f s (%.2f %s/s) on %d workers, seed %d%s" % (
        name, runs, unit, elapsed, runs / max(elapsed, 1e-9), unit, options.jobs, options.seed,
        "" if contained else ", without a private network namespace"))
    for key in sorted(merged, key=lambda k: -merged[k]["count"]):
        m = merged[key]
        shown = (min(m["files"], key=os.path.getsize) if smallest else m["files"][0]) if m["files"] else ""
        print("  %-60s %6d  %s" % (key, m["count"], shown))
        print("      %s" % m["detail"])
    if len(results) < len(procs):
        print("%s: %d workers did not report" % (name, len(procs) - len(results)))
        return 1
    return 1 if merged else 0


def drive(options):
    return run_workers(options, worker_main, "fuzz-net", "runs", 60, options.risky)


def replay_files(paths, bulk):
    """The replay files PATHS name: files as given, and in a folder those of one fuzzer (bulk-*.json for
    the fuzzer of many accounts, the other *.json for this one), in order."""
    out = []
    for path in paths:
        if os.path.isdir(path):
            out += sorted(os.path.join(path, n) for n in os.listdir(path)
                          if n.endswith(".json") and n.startswith("bulk-") == bulk)
        else:
            out.append(path)
    return out


def replay(options):
    """Runs each kept case once and shows what it did; 1 when any broke a promise."""
    files = replay_files(options.replay, bulk=False)
    tmp = tempfile.mkdtemp(prefix="fuzz-net-replay-")
    worker = None
    failed = 0
    try:
        certs = make_certs(tmp)
        worker = Worker(options, certs, 0)
        for path in files:
            failed += replay_one(options, worker, path)
    finally:
        if worker:
            worker.close()
        shutil.rmtree(tmp, ignore_errors=True)
    if len(files) != 1:
        print("fuzz-net: %d cases replayed, %d broke a promise" % (len(files), failed))
    return 1 if failed else 0


def replay_one(options, worker, path):
    with open(path) as f:
        record = json.load(f)
    case = record["case"] if "case" in record else record
    if case.get("risky") and not options.risky:
        print("fuzz-net: %s needs the private network namespace (its targets may be looked up)" % path)
        return 1
    if case.get("h2") and not h2serve.AVAILABLE:
        print("fuzz-net: %s speaks HTTP/2, which needs h2 (Debian's python3-h2) in %s" % (path, sys.executable))
        return 1
    # A sanitizer build given is the one every replayed case runs on.
    case["asan"] = bool(options.asan)
    faults, res = worker.check(case)
    print("%s: exit status %s after %.2f s (%.2f s of it waiting for a CPU), peak %d MiB" % (
        os.path.basename(path), res["status"], res["elapsed"], res["waited"], res["peak_kib"] // 1024))
    for e in res["events"]:
        print("  request %s at %s%s: %s, %s" % (e.get("hop"), e["listener"], " (TLS)" if e.get("tls") else "",
                                               e.get("line", e.get("why", "")), e.get("sent")))
    print("stdout: " + masked(res["stdout"][:2000], case).rstrip("\n"))
    print("stderr:\n" + masked(res["stderr"][:4000], case))
    for key, detail in faults:
        print("VIOLATION %s: %s" % (key, detail))
    return 1 if faults else 0


def loopback_up():
    """A new network namespace starts with its loopback interface down."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(sock, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(sock, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS, IFF_UP
    except OSError:
        pass
    finally:
        sock.close()


def in_private_netns():
    """True when no address but loopback is reachable (checked by routing a UDP socket: nothing is sent)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))
        return False
    except OSError:
        return True
    finally:
        probe.close()


# The fuzzer's own heap. Replies of tens of MiB, built and dropped by many threads, leave glibc's
# per-thread arenas fragmented, and its mmap threshold, raised by each large buffer freed, puts the next
# ones in them: a worker grew from 200 to over 500 MiB in half an hour, and 36 of them filled the
# machine. A fixed threshold of 8 MiB gives every larger buffer back when it is dropped, while the
# buffers of each read (1 MiB) are still reused (at 256 KiB, mapping and unmapping them took more of
# the machine than the runs did); two arenas bound the rest. The program under test gets an
# environment of its own.
BOUNDED_MALLOC = {"MALLOC_ARENA_MAX": "2", "MALLOC_MMAP_THRESHOLD_": str(8 << 20)}


def bound_own_heap(script):
    """Runs `script` again, with the same arguments, under BOUNDED_MALLOC, unless it already is."""
    if any(os.environ.get(name) != value for name, value in BOUNDED_MALLOC.items()):
        os.execve(sys.executable, [sys.executable, os.path.abspath(script)] + sys.argv[1:],
                  dict(os.environ, **BOUNDED_MALLOC))


def main():
    bound_own_heap(__file__)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "moodle"))
    parser.add_argument("--asan", help="a sanitizer build of the program, for a share of the runs")
    parser.add_argument("--asan-share", type=float, default=0.1)
    parser.add_argument("--runs", type=int, default=20000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--crashes", default=os.path.join(HERE, "crashes"))
    parser.add_argument("--max-seconds", type=float, default=6 * 3600, help="stop starting runs after this")
    parser.add_argument("--progress", type=float, default=30.0, help="seconds between progress lines")
    parser.add_argument("--replay", nargs="+", help="run the cases kept in these files (or folders) once each, "
                        "and show what they did")
    parser.add_argument("--slow-log", help="append a line for every run that took over a second to this file")
    parser.add_argument("--no-netns", action="store_true", help="do not enter a private network namespace")
    options = parser.parse_args()
    options.binary = os.path.abspath(options.binary)
    options.crashes = os.path.abspath(options.crashes)
    if options.asan:
        options.asan = os.path.abspath(options.asan)
    if not os.access(options.binary, os.X_OK):
        sys.exit("fuzz-net: no program at %s (make build)" % options.binary)
    options.risky = enter_private_netns(__file__, options.no_netns)
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 40)
    options.jobs = max(1, min(options.jobs, options.runs))
    if not options.replay and not h2serve.AVAILABLE:
        sys.exit("fuzz-net: %s cannot import h2 (Debian's python3-h2), which the HTTP/2 runs need" % sys.executable)
    sys.exit(replay(options) if options.replay else drive(options))


if __name__ == "__main__":
    main()
