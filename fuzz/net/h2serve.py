"""HTTP/2 over TLS for the network fuzzers' fake sites: a TLS context that offers h2 by ALPN, and one
engine per connection that reads the client's frames on the serving thread and lets handler threads
answer streams, in frames of the handler's choosing: hostile ones included (resets, GOAWAY, floods of
SETTINGS, PING or headers, PUSH_PROMISE the client never allowed, windows held at zero, bodies split
into odd DATA frames). Every wait is bounded by the run's end and a time limit."""

import socket
import ssl
import struct
import threading
import time

try:
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    import h2.exceptions
    import h2.settings
    import hyperframe.frame
    AVAILABLE = True
except ImportError:  # the fuzzers then run HTTP/1.1 only, and say so
    AVAILABLE = False

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x2, 0x7, 0x8, 0xb
RESET_CODES = {"no-error": NO_ERROR, "protocol": PROTOCOL_ERROR, "internal": INTERNAL_ERROR,
               "refused": REFUSED_STREAM, "cancel": CANCEL, "calm": ENHANCE_YOUR_CALM}
ODD_SPLIT_BYTES = 4096
LINGER_SECONDS = 2.0  # how long a closed connection still reads what the client sends
# Header names that say something of one connection, which HTTP/2 forbids in a reply.
CONNECTION_SPECIFIC = (b"connection", b"keep-alive", b"proxy-connection", b"transfer-encoding", b"upgrade")


def context(cert, key, h2_first):
    """A server TLS context; with h2_first it picks h2 whenever the client offers it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if h2_first:
        ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


def speaks_h2(conn):
    return isinstance(conn, ssl.SSLSocket) and conn.selected_alpn_protocol() == "h2"


class Stream:
    """One request as it arrived on a stream."""

    def __init__(self, sid):
        self.sid = sid
        self.headers = []
        self.body = bytearray()
        self.complete = False  # END_STREAM arrived
        self.reset = False  # the client reset it
        self.answered = False  # the server ended it (END_STREAM or RST_STREAM)
        self.started = False  # handed to the handler

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return b""


class Engine:
    """One HTTP/2 connection, server side. `serve` runs on the connection's thread; the send methods
    may be called from handler threads, each under the engine's lock."""

    def __init__(self, sock, stop, limit, settings=None, hold_window=None):
        self.sock = sock
        self.stop = stop  # a threading.Event: the run or the case is over
        self.end_by = time.monotonic() + limit
        self.lock = threading.Condition()
        config = h2.config.H2Configuration(client_side=False, header_encoding=None, validate_outbound_headers=False,
                                           normalize_outbound_headers=False, validate_inbound_headers=False,
                                           normalize_inbound_headers=False)
        self.h2 = h2.connection.H2Connection(config=config)
        self.streams = {}
        self.closed = False
        self.aborted = False  # ended with RST on purpose
        self.linger_until = None  # after a close without abort: what the client still sends is dropped till then
        self.goaway_at = None  # the last stream id a GOAWAY let through
        self.error = None  # why the client's frames were refused, if they were
        # hold_window: None, or seconds (float("inf"): for ever) during which received data is not
        # acknowledged and new streams get a window of zero.
        self.hold_until = None if hold_window is None else time.monotonic() + hold_window
        self.unacked = {}
        self.threads = []
        self.h2.initiate_connection()
        if settings:
            self.h2.update_settings(settings)
        if self.hold_until is not None:
            self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        self._flush()

    # ----- writing -----
    def _flush(self):
        data = self.h2.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except (OSError, ValueError):
                self.closed = True

    def _raw(self, data):
        if not self.closed:
            try:
                self.sock.sendall(data)
            except (OSError, ValueError):
                self.closed = True

    def call(self, fn, *args, **kwargs):
        """Runs one h2 call under the lock and sends what it made; False when the stream or the
        connection no longer takes it."""
        with self.lock:
            if self.closed:
                return False
            try:
                fn(*args, **kwargs)
            except (h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError, KeyError, ValueError):
                return False
            self._flush()
            return not self.closed

    def send_headers(self, sid, headers, end=False):
        ok = self.call(self.h2.send_headers, sid, headers, end_stream=end)
        if ok and end:
            self._ended(sid)
        return ok

    def _ended(self, sid):
        with self.lock:
            s = self.streams.get(sid)
            if s:
                s.answered = True

    def send_body(self, sid, data, end, split="whole", pieces=1, delay=0.0, rng=None):
        """Sends DATA on stream SID within the client's windows, split as asked: "whole" (frames as
        large as allowed), "bytes" (one byte a frame), "empty" (an empty frame between frames), "padded"
        (each frame padded), "random" (frames of random sizes); `pieces` writes with `delay` between."""
        total = len(data)
        at = 0
        step = max(1, -(-total // max(1, pieces))) if pieces > 1 else None
        next_pause = step
        while at < total or (end and at == total):
            if self.stop.is_set() or time.monotonic() > self.end_by:
                return False
            with self.lock:
                if self.closed:
                    return False
                try:
                    window = self.h2.local_flow_control_window(sid)
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                    return False
                frame_max = self.h2.max_outbound_frame_size
            if at == total:  # nothing left but the end
                ok = self.call(self.h2.send_data, sid, b"", end_stream=True)
                if ok:
                    self._ended(sid)
                return ok
            if window <= 0:
                with self.lock:
                    self.lock.wait(0.05)
                continue
            size = min(window, frame_max, total - at)
            pad = None
            if at >= ODD_SPLIT_BYTES:
                pass  # past its start a long body goes in large frames: a million frames of one byte is no test
            elif split == "bytes":
                size = 1
            elif split == "random" and rng is not None:
                size = max(1, min(size, rng.choice([1, 2, 7, 100, 1000, 16383, 16384, 16385])))
            elif split == "padded":
                size = max(1, min(size, frame_max - 256))
                pad = (at * 37) % 256
            if step and size > next_pause - at > 0:
                size = next_pause - at
            last = at + size >= total
            if not self.call(self.h2.send_data, sid, bytes(data[at:at + size]), end_stream=end and last,
                             pad_length=pad):
                return False
            at += size
            if end and last:
                self._ended(sid)
                return True
            if split == "empty" and at < ODD_SPLIT_BYTES and not self.call(self.h2.send_data, sid, b""):
                return False
            if step and at >= next_pause and at < total:
                next_pause += step
                if delay and self.stop.wait(delay):
                    return False
        return True

    def reset(self, sid, code):
        ok = self.call(self.h2.reset_stream, sid, code)
        self._ended(sid)
        return ok

    def raw_reset(self, sid, code):
        """RST_STREAM written as bytes, whatever state the stream is in (after its end, say)."""
        with self.lock:
            self._raw(hyperframe.frame.RstStreamFrame(sid, error_code=code).serialize())
        self._ended(sid)

    def goaway(self, last_sid, code=NO_ERROR):
        """A GOAWAY: the streams up to LAST_SID are still answered, those above never run. Written as
        bytes, so that the h2 state goes on answering those let through (and sends no GOAWAY of its
        own, whose last stream id would then be another); a second one never names a higher id."""
        with self.lock:
            self.goaway_at = last_sid if self.goaway_at is None else min(self.goaway_at, last_sid)
            frame = hyperframe.frame.GoAwayFrame(0, last_stream_id=self.goaway_at, error_code=code)
            self._raw(frame.serialize())
        return not self.closed

    def push_promise(self, sid):
        """A PUSH_PROMISE, which the client said it does not take (SETTINGS_ENABLE_PUSH 0)."""
        with self.lock:
            block = self.h2.encoder.encode([(b":method", b"GET"), (b":path", b"/pushed"), (b":scheme", b"https"),
                                            (b":authority", b"127.0.0.1")])
            frame = hyperframe.frame.PushPromiseFrame(sid, promised_stream_id=2 * sid + 2, data=block,
                                                      flags=["END_HEADERS"])
            self._raw(frame.serialize())

    def unknown_frame(self, sid):
        """A frame of a type HTTP/2 does not define, which a client must ignore."""
        payload = b"fuzz"
        with self.lock:
            self._raw(struct.pack(">I", len(payload))[1:] + bytes([0xfa, 0]) + struct.pack(">I", sid) + payload)

    def priority(self, sid):
        """A PRIORITY frame, which a server may send but that says nothing to a client."""
        with self.lock:
            self._raw(hyperframe.frame.PriorityFrame(sid, depends_on=0, stream_weight=200).serialize())

    def ping(self, count=1):
        for i in range(count):
            if self.stop.is_set() or not self.call(self.h2.ping, struct.pack(">Q", i)):
                return

    def settings(self, count=1):
        for i in range(count):
            values = {h2.settings.SettingCodes.HEADER_TABLE_SIZE: 4096 - (i % 2) * 4096,
                      h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100 + i % 7}
            if self.stop.is_set() or not self.call(self.h2.update_settings, values):
                return

    def close(self, abort=False):
        """Ends the connection: a FIN, or with `abort` an RST. Called from the streams' threads while
        the reading thread may be inside a read, so the socket is retired, not closed: the thread that
        accepted it closes it."""
        import servers  # noqa: the one helper of both fake servers
        with self.lock:
            self.closed = True
            if abort:
                self.aborted = True
                servers.retire(self.sock, True)
            else:
                # As a web server closes: a FIN after every byte sent, and what the client still sends
                # (a WINDOW_UPDATE, a SETTINGS ack) read and dropped for a while. A socket closed with
                # unread bytes sends RST instead, and the client then loses replies it had not yet read:
                # a reply sent whole would not have been sent plainly.
                self.linger_until = time.monotonic() + LINGER_SECONDS
                try:
                    socket.socket.shutdown(self.sock, socket.SHUT_WR)
                except OSError:
                    servers.retire(self.sock)
            self.lock.notify_all()

    def linger(self):
        """Ends the connection as a web server does once it is done with it: a FIN after what was sent,
        and what the client still sends read and dropped for a while, so that no unread byte turns the
        close into a reset (the client would lose the replies it had not yet read)."""
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_WR)
        except OSError:
            return
        end = time.monotonic() + LINGER_SECONDS
        self.sock.settimeout(0.1)
        while time.monotonic() < end and not self.stop.is_set():
            try:
                if not self.sock.recv(65536):
                    return
            except (TimeoutError, ssl.SSLWantReadError):
                continue
            except (OSError, ValueError):
                return

    def finish(self):
        """No stream writes after this: the connection's own thread is about to close the socket."""
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def release_window(self):
        """Ends a hold on the window: what was received is acknowledged, new streams get windows."""
        with self.lock:
            if self.hold_until is None:
                return
            self.hold_until = None
            try:
                self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
                for sid, size in self.unacked.items():
                    self.h2.acknowledge_received_data(size, sid)
            except (h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError, KeyError, ValueError):
                pass
            self.unacked = {}
            self._flush()

    def wait_gone(self, sid, limit):
        """Waits until the client resets stream SID or closes the connection (True), or LIMIT passes."""
        end = time.monotonic() + limit
        while time.monotonic() < end and not self.stop.is_set():
            with self.lock:
                s = self.streams.get(sid)
                if self.closed or s is None or s.reset:
                    return True
                self.lock.wait(0.1)
        with self.lock:
            s = self.streams.get(sid)
            return self.closed or s is None or s.reset

    # ----- reading -----
    def serve(self, on_request, on_partial=None):
        """Reads frames until the connection or the run ends; calls on_request(engine, stream) in a
        thread of its own for each request that arrives whole, and on_partial(engine, stream) at the end
        for each that never did."""
        self.sock.settimeout(0.1)
        try:
            while not self.stop.is_set() and time.monotonic() < self.end_by:
                if self.hold_until is not None and time.monotonic() >= self.hold_until:
                    self.release_window()
                try:
                    data = self.sock.recv(65536)
                except (TimeoutError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    break
                if not data:
                    break
                with self.lock:
                    if self.closed:
                        if self.linger_until is not None and time.monotonic() < self.linger_until:
                            continue
                        break
                    try:
                        events = self.h2.receive_data(data)
                    except h2.exceptions.ProtocolError as e:
                        self.error = repr(e)[:200]
                        if self.goaway_at is None:
                            self._flush()  # h2's GOAWAY for it
                        break
                    self._flush()
                ready = self._events(events)
                for stream in ready:
                    t = threading.Thread(target=on_request, args=(self, stream), daemon=True)
                    with self.lock:
                        stream.started = True
                        self.threads.append(t)
                    t.start()
                if any(isinstance(e, h2.events.ConnectionTerminated) for e in events):
                    break
        finally:
            with self.lock:
                self.closed = True
                self.lock.notify_all()
                partial = [s for s in self.streams.values() if not s.started]
            if on_partial:
                for s in partial:
                    on_partial(self, s)

    def _events(self, events):
        ready = []
        with self.lock:
            for e in events:
                sid = getattr(e, "stream_id", None)
                if isinstance(e, h2.events.RequestReceived):
                    s = self.streams.setdefault(sid, Stream(sid))
                    s.headers = list(e.headers)
                elif isinstance(e, h2.events.DataReceived):
                    s = self.streams.setdefault(sid, Stream(sid))
                    if len(s.body) < (16 << 20):
                        s.body += e.data
                    if e.flow_controlled_length:
                        if self.hold_until is not None:
                            self.unacked[sid] = self.unacked.get(sid, 0) + e.flow_controlled_length
                        else:
                            try:
                                self.h2.acknowledge_received_data(e.flow_controlled_length, sid)
                            except (h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError, KeyError):
                                pass
                elif isinstance(e, h2.events.StreamEnded):
                    s = self.streams.setdefault(sid, Stream(sid))
                    s.complete = True
                    ready.append(s)
                elif isinstance(e, h2.events.StreamReset):
                    s = self.streams.get(sid)
                    if s:
                        s.reset = True
            self._flush()
            self.lock.notify_all()
        return ready

    def join(self, limit):
        end = time.monotonic() + limit
        for t in list(self.threads):
            t.join(timeout=max(0.01, end - time.monotonic()))


def request_of(stream):
    """A stream's request in the shape the HTTP/1.1 readers give: line, head, headers, body, and the
    path. The request line is written as an HTTP/1.1 client would send it, for the checks on it."""
    method, path = stream.header(b":method"), stream.header(b":path")
    line = method + b" " + path + b" HTTP/2"
    head = b"\r\n".join([line] + [n + b": " + v for n, v in stream.headers if not n.startswith(b":")])
    headers = {n.lower(): v for n, v in stream.headers if not n.startswith(b":")}
    return {"line": line, "head": head, "headers_map": headers, "body": bytes(stream.body), "path": path,
            "complete": stream.complete, "size": len(head) + len(stream.body)}
