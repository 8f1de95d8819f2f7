"""A pass-through proxy on loopback that holds the site's reply back: the request reaches the real
site at once, which creates the account, and the reply comes only after the program's 16 s limit."""

import socket
import ssl
import threading
import time

HOLD = 20.0  # seconds the reply is held: past the program's 16 s limit
LIFETIME = 60.0  # the proxy stops by itself after this long, whatever happens


class HoldingProxy:
    """Listens with TLS on 127.0.0.1 (the site's own certificate), passes each request on to the site
    over TLS at once, and holds every byte of the reply for HOLD seconds from the connection's start."""

    def __init__(self, site_port, tls_dir):
        self.site_port = site_port
        self.server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_context.load_cert_chain(f"{tls_dir}/server.pem", f"{tls_dir}/server.key")
        self.server_context.set_alpn_protocols(["http/1.1"])
        self.client_context = ssl.create_default_context(cafile=f"{tls_dir}/ca.pem")
        self.client_context.set_alpn_protocols(["http/1.1"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.answered = threading.Event()  # the site has begun its reply
        self.deadline = time.monotonic() + LIFETIME
        self.stopping = threading.Event()
        self.faults = []  # what went wrong on the way, for the failure's text
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            thread = threading.Thread(target=self.relay, args=(client,), daemon=True)
            self.threads.append(thread)
            thread.start()
        self.listener.close()

    def relay(self, raw_client):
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

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=HOLD + 5)
