"""The loopback listeners of one worker: the site (127.0.0.1, two ports) and "another host" at the same
ports on 127.0.0.2 and ::1. Every listener speaks plain HTTP or TLS, whichever the client starts
with, so the record of each request says how it came. Each request is answered with the next hop of
the current run's exchange."""

import os
import random
import socket
import ssl
import struct
import threading
import time
import urllib.parse

import exchange
import h2serve

MAX_HEAD = 256 * 1024
MAX_BODY = 4 << 20
FLOOD_BYTES = 3 << 30  # a trailer flood stops here at the latest
STALL_LIMIT = 22.0  # no handler waits longer than this, whatever the run does


class Run:
    """One run of the program: its exchange, and what the listeners saw of it."""

    def __init__(self, case, ports):
        self.case, self.hops, self.ports = case, case["hops"], ports
        self.lock = threading.Lock()
        self.events = []
        self.taken = 0
        self.done = threading.Event()
        self.threads, self.sockets = [], []
        self.pid = None
        self.reaped = False
        self.proc_lock = threading.Lock()
        self.started = time.monotonic()

    def take(self):
        with self.lock:
            i = self.taken
            self.taken += 1
        return i, self.hops[min(i, len(self.hops) - 1)]

    def record(self, event):
        event["t"] = time.monotonic() - self.started
        with self.lock:
            self.events.append(event)
        return event

    def send_signal(self, sig):
        def later():
            time.sleep(0.005)
            with self.proc_lock:
                if self.pid and not self.reaped:
                    try:
                        os.kill(self.pid, sig)
                    except ProcessLookupError:
                        pass
        threading.Thread(target=later, daemon=True).start()


class QueueFence:
    """Tells when every connection made before a moment has been accepted (a listen queue is first in,
    first out): one a program made just before it ended, and that the accepting thread had not reached
    on a loaded machine, would otherwise be taken for a connection of the next run."""

    def __init__(self):
        self.pending = set()  # the local addresses of fence connections not yet accepted
        self.lock = threading.Lock()

    def wait(self, listening, seconds=5.0):
        """Connects once to each of the LISTENING sockets and returns once the accepting threads have
        taken every one of those connections (or SECONDS passed)."""
        clients = []
        for sock in listening:
            client = socket.socket(sock.family, socket.SOCK_STREAM)
            client.settimeout(1)
            try:
                # Bound first, so that its address is listed before the accepting thread can see it.
                client.bind((sock.getsockname()[0], 0))
                with self.lock:
                    self.pending.add(client.getsockname()[:2])
                client.connect(sock.getsockname()[:2])
            except OSError:
                with self.lock:
                    self.pending.discard(client.getsockname()[:2])
                client.close()
                continue
            clients.append(client)
        limit = time.monotonic() + seconds
        while time.monotonic() < limit:
            with self.lock:
                if not any(c.getsockname()[:2] in self.pending for c in clients):
                    break
            time.sleep(0.002)
        with self.lock:
            for client in clients:
                self.pending.discard(client.getsockname()[:2])
                client.close()

    def took(self, peer):
        """Whether the connection accepted from PEER is a fence's, to be closed unanswered."""
        with self.lock:
            fenced = peer[:2] in self.pending
            self.pending.discard(peer[:2])
        return fenced


class Listeners:
    def __init__(self, cert, key):
        self.context = h2serve.context(cert, key, False)
        self.context_h2 = h2serve.context(cert, key, True) if h2serve.AVAILABLE else self.context
        self.run = None
        self.stopping = False
        self.queue_fence = QueueFence()
        self.sockets = []
        self.threads = []
        for _ in range(50):
            try:
                self._bind()
                break
            except OSError:
                self._close_sockets()
        else:
            raise OSError("no free pair of loopback ports")
        for sock, name, other in self.sockets:
            thread = threading.Thread(target=self._accept, args=(sock, name, other), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _bind(self):
        first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        first.bind(("127.0.0.1", 0))
        second = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        second.bind(("127.0.0.1", 0))
        self.sockets = [(first, "site:A", False), (second, "site:C", False)]
        self.ports = {"A": first.getsockname()[1], "C": second.getsockname()[1]}
        for port_name, port in self.ports.items():
            s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sockets.append((s4, "127.0.0.2:" + port_name, True))
            s4.bind(("127.0.0.2", port))
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            self.sockets.append((s6, "[::1]:" + port_name, True))
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.bind(("::1", port))
        for sock, _, _ in self.sockets:
            sock.listen(64)
            sock.settimeout(0.25)

    def _close_sockets(self):
        for sock, _, _ in self.sockets:
            sock.close()
        self.sockets = []

    def stop(self):
        self.stopping = True
        for thread in self.threads:
            thread.join(timeout=2)
        self._close_sockets()

    def fence(self):
        self.queue_fence.wait([sock for sock, _, _ in self.sockets])

    def _accept(self, sock, name, other):
        deadline = time.monotonic() + 7 * 24 * 3600
        while not self.stopping and time.monotonic() < deadline:
            try:
                conn, peer = sock.accept()
            except (socket.timeout, OSError):
                continue
            if self.queue_fence.took(peer):
                conn.close()
                continue
            run = self.run
            if run is None or run.done.is_set():
                conn.close()
                continue
            thread = threading.Thread(target=self._handle, args=(run, conn, name, other), daemon=True)
            with run.lock:  # started and listed at once: whoever reads the list under the lock can join it
                thread.start()
                run.threads.append(thread)
                run.sockets.append(conn)

    # ---------- one connection ----------
    def _handle(self, run, conn, name, other):
        serve_connection(conn, self._serve, run, conn, name, other)

    def _wait_readable(self, run, conn):
        """The first byte of the next request has arrived (True), or the connection or the run ended."""
        limit = time.monotonic() + STALL_LIMIT
        while not run.done.is_set() and time.monotonic() < limit:
            conn.settimeout(0.2)
            try:
                peek = conn.recv(1, socket.MSG_PEEK)
            except socket.timeout:
                continue
            except ssl.SSLWantReadError:
                continue
            return bool(peek)
        return False

    def _serve(self, run, conn, name, other):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = self._sniff(run, conn, name, other)
        if conn is None:
            return
        try:
            if h2serve.speaks_h2(conn):
                self._serve_h2(run, conn, name, other)
            else:
                self._requests(run, conn, name, other)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _sniff(self, run, conn, name, other):
        """The connection, in TLS when the client starts a handshake; None when it ends first."""
        if not self._wait_readable(run, conn):
            return None
        if conn.recv(1, socket.MSG_PEEK) != b"\x16":
            return conn
        conn.settimeout(10)
        try:
            conn = (self.context_h2 if run.case.get("h2") else self.context).wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            run.record({"kind": "handshake-failed", "listener": name, "other": other, "why": type(e).__name__})
            return None
        with run.lock:
            run.sockets.append(conn)
        return conn

    def _requests(self, run, conn, name, other):
        tls = isinstance(conn, ssl.SSLSocket)
        for _ in range(40):
            first = self._first_bytes(run, conn)
            if not first:
                return
            index, hop = run.take()
            conn.settimeout(5)
            if hop["answer"] == "close-unread":
                run.record({"kind": "request", "listener": name, "other": other, "tls": tls, "complete": False,
                            "hop": index, "bytes": len(first), "line": "", "sent": None})
                return
            request = self._read_request(conn, first)
            event = run.record({"kind": "request", "listener": name, "other": other, "tls": tls,
                                "complete": request["complete"], "hop": index, "bytes": request["size"],
                                "line": request["line"].decode("latin-1"), "sent": None})
            if not request["complete"]:
                return
            if hop.get("signal"):
                run.send_signal(hop["signal"])
            if not self._answer(run, conn, hop, request, event):
                return

    # ---------- HTTP/2 ----------
    def _serve_h2(self, run, conn, name, other):
        window = (run.case.get("h2") or {}).get("window")
        hold = None if window is None else float("inf") if window == "held" else float(window)
        engine = h2serve.Engine(conn, run.done, STALL_LIMIT, hold_window=hold)

        def partial(engine, stream):
            if not stream.headers:
                return
            index, _ = run.take()
            request = h2serve.request_of(stream)
            run.record({"kind": "request", "listener": name, "other": other, "tls": True, "complete": False,
                        "hop": index, "bytes": request["size"], "line": request["line"].decode("latin-1"),
                        "sent": None, "h2": True})

        engine.serve(lambda engine, stream: self._stream_h2(run, engine, stream, name, other), partial)
        engine.join(3)
        engine.finish()
        if not engine.aborted:
            engine.linger()

    def _stream_h2(self, run, engine, stream, name, other):
        try:
            self._answer_h2(run, engine, stream, name, other)
        except Exception:  # the fake site's own failure (a compressor too slow, say): the run goes on
            engine.close()

    def _answer_h2(self, run, engine, stream, name, other):
        index, hop = run.take()
        request = h2serve.request_of(stream)
        request["fields"] = form_fields(request["body"])
        event = run.record({"kind": "request", "listener": name, "other": other, "tls": True, "complete": True,
                            "hop": index, "bytes": request["size"], "line": request["line"].decode("latin-1"),
                            "sent": None, "h2": True})
        h = hop.get("h2") or dict(exchange.H2_PLAIN, status=hop["status_line"][9:12] or "200")
        sid = stream.sid
        if hop["answer"] == "close-unread":  # closed before the site read the request: it never acted
            event["complete"] = False
            engine.close()
            return
        if h["refuse"]:
            event["refused"], event["sent"] = h["refuse"], "none"
            if h["refuse"] == "rst":
                engine.reset(sid, h2serve.REFUSED_STREAM)
            else:
                engine.goaway(max(0, sid - 2))
                run.done.wait(0.05)
                engine.close()
            return
        if hop.get("signal"):
            run.send_signal(hop["signal"])
        answer = hop["answer"]
        if answer in ("close", "reset", "stall"):
            event["sent"] = "none"
            if answer == "stall":
                engine.wait_gone(sid, STALL_LIMIT)
            elif answer == "reset" and h.get("rst"):
                engine.reset(sid, h2serve.RESET_CODES[h["rst"]])
            else:
                engine.close(abort=answer == "reset")
            return
        for action in h["before"]:
            {"settings": lambda: engine.settings(1), "settings-flood": lambda: engine.settings(5000),
             "ping": lambda: engine.ping(1), "ping-flood": lambda: engine.ping(5000),
             "priority": lambda: engine.priority(sid), "unknown": lambda: engine.unknown_frame(sid),
             "push": lambda: engine.push_promise(sid)}[action]()
        headers, body, trailers, decoded = exchange.render_h2(hop, run.ports, request)
        event["decoded_size"] = len(decoded)
        event["decoded"] = decoded if len(decoded) <= 1 << 20 else None
        event["h2_headers"] = headers[:1000]
        event["h2_header_count"] = len(headers)
        for code in h["interim"]:
            engine.send_headers(sid, [(b":status", code.encode())])
        d = hop["delivery"]
        rng = random.Random(run.case["seed"] ^ index)
        event["sent"] = "partial"
        if d["cut"] is not None:
            if d["cut"] < 0.15 or not body:
                event["cut_in"] = "headers"
            else:
                event["cut_in"] = "body"
                if engine.send_headers(sid, headers):
                    engine.send_body(sid, body[:int(len(body) * d["cut"])], False, h["split"], rng=rng)
            end = h["cut_end"]
            if end == "rst":
                engine.reset(sid, rng.choice([h2serve.INTERNAL_ERROR, h2serve.CANCEL, h2serve.PROTOCOL_ERROR]))
            elif end == "goaway":
                engine.goaway(sid, h2serve.INTERNAL_ERROR)
                engine.close()
            else:
                engine.close(abort=end == "reset")
            return
        if d["stall"]:
            if engine.send_headers(sid, headers):
                engine.send_body(sid, body[:len(body) // 2], False, h["split"], rng=rng)
            engine.wait_gone(sid, STALL_LIMIT)
            return
        ok = engine.send_headers(sid, headers, end=not body and not trailers)
        if ok and body:
            ok = engine.send_body(sid, body, not trailers, h["split"], d["pieces"], d["delay"], rng)
        if ok and trailers:
            ok = engine.send_headers(sid, trailers, end=True)
        if not ok:
            return
        event["sent"] = "complete"
        if h["after"] == "goaway":
            engine.goaway(sid)
        elif h["after"] == "rst-no-error":
            engine.raw_reset(sid, h2serve.NO_ERROR)
        elif h["after"] == "push":
            engine.push_promise(sid)
        if d["end"] in ("close", "reset"):
            run.done.wait(0.01)
            engine.close(abort=d["end"] == "reset")

    def _first_bytes(self, run, conn):
        """The first bytes of the next request, or b"" when the connection or the run ends first."""
        limit = time.monotonic() + STALL_LIMIT
        while not run.done.is_set() and time.monotonic() < limit:
            conn.settimeout(0.2)
            try:
                return conn.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
        return b""

    def _read_request(self, conn, data):
        while b"\r\n\r\n" not in data and len(data) < MAX_HEAD:
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
        head, sep, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            n, _, v = line.partition(b":")
            headers[n.strip().lower()] = v.strip()
        try:
            length = int(headers.get(b"content-length", b"0"))
        except ValueError:
            length = 0
        length = max(0, min(length, MAX_BODY))
        body = rest
        while sep and len(body) < length:
            piece = conn.recv(65536)
            if not piece:
                break
            body += piece
        fields = form_fields(body)
        return {"line": lines[0][:4096], "head": head, "headers_map": headers, "body": body, "fields": fields,
                "complete": bool(sep) and len(body) >= length, "size": len(head) + len(body)}

    def _answer(self, run, conn, hop, request, event):
        """Sends HOP's answer; True when the connection stays open for another request."""
        answer = hop["answer"]
        if answer in ("close", "reset", "stall"):
            if answer == "stall":
                run.done.wait(STALL_LIMIT)
            if answer == "reset":
                reset(conn)
            event["sent"] = "none"
            return False
        head, framed, trailer, decoded = exchange.render(hop, run.ports, request)
        event["decoded_size"] = len(decoded)
        event["decoded"] = decoded if len(decoded) <= 1 << 20 else None
        event["head"] = head[:200000]
        d, f = hop["delivery"], hop["framing"]
        data = head + framed + (b"" if f.get("flood") else trailer)
        complete = True
        if d["cut"] is not None:
            data = data[:int(len(data) * d["cut"])]
            complete = False
            # Where the body ends by its own framing (a Content-Length may say less than was sent).
            body_end = len(head) + (len(framed) - len(b"0\r\n") if f["kind"] == "chunked" else
                                    min(len(framed), len(framed) + f.get("delta", 0)) if f["kind"] == "length"
                                    else len(framed))
            event["cut_in"] = ("headers" if len(data) < len(head) else "body" if len(data) < body_end else "ending")
        elif d["stall"]:  # half of it, then nothing until the run ends
            data = data[:max(1, len(data) // 2)]
            complete = False
        pieces = max(1, d["pieces"])
        step = max(1, -(-len(data) // pieces))
        event["sent"] = "partial"
        for i in range(0, len(data), step):
            if run.done.is_set():
                return False
            conn.sendall(data[i:i + step])
            if d["delay"] and i + step < len(data) and run.done.wait(d["delay"]):
                return False
        if d["stall"]:
            run.done.wait(STALL_LIMIT)
            return False
        if f.get("flood") and complete:
            self._flood(run, conn)
            return False
        # A cut after the last byte of the body loses only the end of the framing.
        # A reply whose end is its connection's close is complete wherever it is cut.
        if event.get("cut_in") == "body" and f["kind"] == "close":
            event["cut_in"] = "unframed"
        event["sent"] = "complete" if complete else "body" if event.get("cut_in") == "ending" else \
            "unframed" if event.get("cut_in") == "unframed" else "partial"
        keep = (complete and d["end"] == "keep" and f["kind"] != "close" and hop["status_line"].startswith("HTTP/1.1")
                and not f.get("delta"))
        if d["end"] == "reset":
            reset(conn)
            return False
        return keep

    def _flood(self, run, conn):
        block = b"".join(b"X-Trailer-%d: %s\r\n" % (i, b"v" * 40) for i in range(1000))
        sent = 0
        limit = time.monotonic() + STALL_LIMIT
        while not run.done.is_set() and sent < FLOOD_BYTES and time.monotonic() < limit:
            conn.sendall(block)
            sent += len(block)


def form_fields(body):
    """The form's fields as the site's form reader decodes them (the first of a name is kept last)."""
    fields = {}
    for k, v in urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True, encoding="latin-1"):
        fields[k.encode("latin-1")] = v.encode("latin-1")
    return fields


def serve_connection(conn, serve, *args):
    """Runs serve(*args) for one accepted connection, which a peer may break at any moment, and closes
    the connection after."""
    try:
        serve(*args)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def retire(conn, abort=False):
    """Ends a connection that another thread may be reading, without freeing its descriptor's number:
    that now names /dev/null until the connection's own thread closes it. A reader inside an ssl read
    holds the number, not the socket, so a number freed here and taken by the next accepted connection
    would have that connection's first bytes read by the old reader (a ClientHello missing its record
    header, seen as a request in the clear). With ABORT the connection ends with RST instead of FIN."""
    try:
        fd = conn.fileno()
        if fd < 0:
            return
        if abort:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.dup2(null, fd)
        finally:
            os.close(null)
    except OSError:
        pass


def reset(conn):
    """Closes with RST instead of FIN."""
    try:
        raw = conn
        if isinstance(conn, ssl.SSLSocket):
            raw = socket.socket(fileno=os.dup(conn.fileno()))
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
        conn.close()
    except OSError:
        pass
