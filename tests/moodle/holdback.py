"""Pass-through proxies on loopback between the program and a real site. HoldingProxy holds the site's
reply back: the request reaches the site at once, which creates the account, and the reply comes only
after the program's 16 s limit. DroppingProxy passes every exchange on but one: the site carries out
that create call, and its reply never reaches the program. CuttingProxy passes TCP through untouched
(so HTTP/2 stays what the site and the program agree on) and cuts the first connection once its
requests have left, with no byte of a reply passed back."""

import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse

HOLD = 20.0  # seconds the reply is held: past the program's 16 s limit
LIFETIME = 60.0  # the proxy stops by itself after this long, whatever happens


class Proxy:
    """A listener on 127.0.0.1 that hands each connection to `relay` on a thread of its own, for at most
    LIFETIME seconds. With `tls_dir` it also has the contexts of a TLS-terminating proxy: the site's own
    certificate towards the program, and the site's CA towards the site, both speaking HTTP/1.1."""

    JOIN = 5.0  # how long stop() waits for each relay

    def __init__(self, site_port, tls_dir=None):
        self.site_port = site_port
        if tls_dir:
            self.server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.server_context.load_cert_chain(f"{tls_dir}/server.pem", f"{tls_dir}/server.key")
            self.server_context.set_alpn_protocols(["http/1.1"])
            self.client_context = ssl.create_default_context(cafile=f"{tls_dir}/ca.pem")
            self.client_context.set_alpn_protocols(["http/1.1"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.deadline = time.monotonic() + LIFETIME
        self.stopping = threading.Event()
        self.connections = 0
        self.faults = []  # what went wrong on the way, for the failure's text

    def start(self):
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            thread = threading.Thread(target=self.relay, args=(client, self.connections), daemon=True)
            self.threads.append(thread)
            thread.start()
        self.listener.close()

    def relay(self, client, number):
        raise NotImplementedError

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=self.JOIN)


class HoldingProxy(Proxy):
    """Listens with TLS on 127.0.0.1 (the site's own certificate), passes each request on to the site
    over TLS at once, and holds every byte of the reply for HOLD seconds from the connection's start."""

    JOIN = HOLD + 5

    def __init__(self, site_port, tls_dir):
        super().__init__(site_port, tls_dir)
        self.answered = threading.Event()  # the site has begun its reply
        self.start()

    def relay(self, raw_client, number):
        # One thread per connection, both sockets polled in turn: an SSL socket is not to be read and
        # written from two threads at once.
        start = time.monotonic()
        try:
            raw_client.settimeout(10)
            client = self.server_context.wrap_socket(raw_client, server_side=True)
            upstream = self.client_context.wrap_socket(
                socket.create_connection(("127.0.0.1", self.site_port), timeout=10), server_hostname="127.0.0.1")
        except (OSError, ssl.SSLError) as e:
            self.faults.append(f"connecting: {e!r}")
            raw_client.close()
            return
        held = []
        try:
            client.settimeout(0.05)
            upstream.settimeout(0.05)
            request_open = True
            while time.monotonic() < start + HOLD:
                if request_open:
                    try:
                        data = client.recv(65536)
                        if data:
                            upstream.settimeout(5)
                            upstream.sendall(data)
                            upstream.settimeout(0.05)
                        else:
                            request_open = False
                    except socket.timeout:
                        pass
                try:
                    data = upstream.recv(65536)
                    if data:
                        held.append(data)
                        self.answered.set()
                    elif not request_open:
                        time.sleep(0.05)
                except socket.timeout:
                    pass
            client.settimeout(5)
            client.sendall(b"".join(held))  # the program has given up by now; this usually fails
        except (OSError, ssl.SSLError) as e:
            if not self.answered.is_set():
                self.faults.append(f"relaying: {e!r}")
        finally:
            for s in (client, upstream):
                try:
                    s.close()
                except OSError:
                    pass

class DroppingProxy(Proxy):
    """Listens with TLS on 127.0.0.1 (the site's own certificate) and passes each HTTP/1.1 exchange on to
    the site, kept-alive connections included, except the reply to the `drop`-th create call
    (core_user_create_users) over its life: the site gets that call whole and carries it out, and the
    proxy then closes the program's connection before any byte of the reply. It keeps the user names of
    that call, and those of every lookup (core_user_get_users_by_field) that went through."""

    def __init__(self, site_port, tls_dir, drop):
        super().__init__(site_port, tls_dir)
        self.drop = drop
        self.lock = threading.Lock()
        self.create_calls = 0
        self.dropped = []  # the user names of the call whose reply was dropped
        self.looked_up = []  # the user names of each lookup passed on, one list a lookup
        self.start()

    def relay(self, raw_client, number):
        upstream = None
        try:
            raw_client.settimeout(30)
            client = self.server_context.wrap_socket(raw_client, server_side=True)
            requests = client.makefile("rb")
            while time.monotonic() < self.deadline:
                head = read_head(requests)
                if head is None:
                    return
                body = requests.read(content_length(head))
                if upstream is None:
                    upstream = self.client_context.wrap_socket(
                        socket.create_connection(("127.0.0.1", self.site_port), timeout=30),
                        server_hostname="127.0.0.1")
                    replies = upstream.makefile("rb")
                upstream.sendall(head + body)
                reply, keep_alive = read_reply(replies)
                form = urllib.parse.parse_qs(body.decode("latin-1"))
                function = form.get("wsfunction", [""])[0]
                if function == "core_user_get_users_by_field":
                    with self.lock:
                        self.looked_up.append([v[0] for k, v in sorted(form.items()) if k.startswith("values[")])
                if function == "core_user_create_users":
                    with self.lock:
                        self.create_calls += 1
                        lost = self.create_calls == self.drop
                        if lost:
                            self.dropped = [v[0] for k, v in form.items() if k.endswith("][username]")]
                    if lost:
                        return  # the site has acted; its reply never leaves
                client.sendall(reply)
                if not keep_alive:
                    upstream.close()
                    upstream = None
        except (OSError, ssl.SSLError, ValueError) as e:
            self.faults.append(f"relaying: {e!r}")
        finally:
            for s in (raw_client, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

def read_head(stream):
    """A request's or reply's head, up to its blank line; None at the end of the stream."""
    lines = []
    while True:
        line = stream.readline(65537)
        if not line:
            return None if not lines else b"".join(lines)
        lines.append(line)
        if line in (b"\r\n", b"\n") and len(lines) > 1:
            return b"".join(lines)
        if len(lines) > 200:
            raise ValueError("a head of over 200 lines")


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip().lower()
    return None


def content_length(head):
    return int(header(head, b"content-length") or 0)


def read_reply(stream):
    """A reply as its bytes came (1xx replies skipped), and whether the connection stays open."""
    while True:
        head = read_head(stream)
        if head is None:
            raise ValueError("the site closed the connection without a reply")
        if not head.startswith(b"HTTP/1.1 1"):
            break
    keep_alive = header(head, b"connection") != b"close"
    if header(head, b"transfer-encoding") == b"chunked":
        body = b""
        while True:
            size_line = stream.readline(1024)
            body += size_line
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                while True:  # trailers, up to the blank line
                    line = stream.readline(65537)
                    body += line
                    if line in (b"\r\n", b"\n", b""):
                        break
                break
            body += stream.read(size + 2)
    elif header(head, b"content-length") is not None:
        body = stream.read(content_length(head))
    else:
        body, keep_alive = stream.read(), False
    return head + body, keep_alive


class CuttingProxy(Proxy):
    """A TCP pass-through to the site that lets the first connection's TLS handshake through, then, from
    the client's first record of application data on (TLS 1.3: the record after the encrypted Finished),
    passes the client's bytes on for CUT seconds and none of the site's back, and then closes both ends.
    The site gets the requests whole and carries them out; their replies never arrive. Later connections
    are passed through whole. With `answered` seconds, the site's bytes pass for that long first (the
    program has had replies over that connection); with `reset`, the program's end is reset (TCP RST)
    instead of closed."""

    CUT = 2.0

    def __init__(self, site_port, cutting=True, reset=False, answered=0.0, records=2):
        super().__init__(site_port)
        # Records of application data that start the clock: an HTTP/2 client's preface and first request
        # come as two; an HTTP/1.1 request as one.
        self.records = records
        self.cutting = cutting  # False: every connection is passed through whole
        self.reset = reset
        self.answered = answered
        self.cut = False  # the first connection was cut after its requests left
        self.start()

    def relay(self, client, number):
        cutting = self.cutting and number == 1
        try:
            upstream = socket.create_connection(("127.0.0.1", self.site_port), timeout=10)
        except OSError as e:
            self.faults.append(f"connecting: {e!r}")
            client.close()
            return
        records = TlsRecords()
        cut_at = held_from = None
        if cutting and self.reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            while time.monotonic() < self.deadline and not self.stopping.is_set():
                if cut_at is not None and time.monotonic() >= cut_at:
                    self.cut = True
                    break
                ready, _, _ = select.select([client, upstream], [], [], 0.05)
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        break
                    upstream.sendall(data)
                    if cutting and cut_at is None and records.application_data(data) >= self.records:
                        held_from = time.monotonic() + self.answered
                        cut_at = held_from + self.CUT
                if upstream in ready:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    if cut_at is None or time.monotonic() < held_from:
                        client.sendall(data)
        except OSError as e:
            self.faults.append(f"relaying: {e!r}")
        finally:
            client.close()
            upstream.close()

class TlsRecords:
    """Counts the TLS records of type application data (23) in one direction of a connection, read from
    their plain five-byte headers as the bytes pass."""

    def __init__(self):
        self.pending = b""
        self.skip = 0  # bytes of the current record's body still to pass
        self.count = 0

    def application_data(self, data):
        self.pending += data
        while True:
            if self.skip:
                taken = min(self.skip, len(self.pending))
                self.pending, self.skip = self.pending[taken:], self.skip - taken
                if self.skip:
                    return self.count
            if len(self.pending) < 5:
                return self.count
            kind, length = self.pending[0], int.from_bytes(self.pending[3:5], "big")
            self.count += kind == 23
            self.pending, self.skip = self.pending[5:], length
