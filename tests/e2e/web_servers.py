"""Real static web servers for the end-to-end tests: nginx and lighttpd from
Debian's packages, started on loopback with a configuration written at run
time, serving a folder, each logging every answer's status, body bytes, the
Range asked for and the path; stopped at the end. No system service is
touched."""
import os
import shutil
import socket
import subprocess
import tempfile
import time


def wait_to_listen(process, port, name):
    """Waits until `process` accepts connections on `port` (10 s at most)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if process.poll() is not None:
                errors = process.stderr.read().decode() if process.stderr else ""
                raise RuntimeError(f"{name} did not start: {errors}")
            time.sleep(0.05)
    raise RuntimeError(f"{name} did not listen on {port}")


class WebServer:
    """One server: `kind` is "nginx" or "lighttpd"; `max_ranges` (nginx) the
    ranges it sends at once (1: several are answered with the whole file);
    `refuse_several` (nginx) answers 501 to a request for several ranges;
    `rate` limits each connection to that many bytes a second; `tls` (nginx)
    serves HTTPS and HTTP/2 with the certificate and key given, or with one
    for 127.0.0.1 made at start (`self.certificate`, the one a client must
    trust). nginx also logs each answer's protocol and connection, after
    what `answers` reads."""

    def __init__(self, kind, root, port, max_ranges=None, refuse_several=False, rate=None, tls=False,
                 certificate=None, key=None):
        self.kind, self.root, self.port = kind, root, port
        self.max_ranges, self.refuse_several, self.rate, self.tls = max_ranges, refuse_several, rate, tls
        self.dir = tempfile.mkdtemp(prefix=f"e2e-{kind}-")
        self.certificate = certificate or os.path.join(self.dir, "cert.pem")
        self.key = key or os.path.join(self.dir, "key.pem")
        if tls and not certificate:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out",
                            self.certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        self.log = os.path.join(self.dir, "access.log")
        self.process = None
        self.final = []

    def __enter__(self):
        config = os.path.join(self.dir, f"{self.kind}.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(self.nginx_config() if self.kind == "nginx" else self.lighttpd_config())
        self.command = (["nginx", "-p", self.dir, "-c", config, "-e", os.path.join(self.dir, "error.log")]
                        if self.kind == "nginx" else ["lighttpd", "-D", "-f", config])
        return self.start()

    def restart(self):
        """Ends the server (cutting what it sends) and starts it again."""
        self.process.kill()
        self.process.wait(10)
        self.process.stderr.close()
        return self.start()

    def start(self):
        self.process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_to_listen(self.process, self.port, self.kind)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(10)
        self.process.stderr.close()
        self.final = self.answers()  # (lighttpd writes its log out as it ends)
        shutil.rmtree(self.dir, ignore_errors=True)

    def nginx_config(self):
        limit = f"max_ranges {self.max_ranges};" if self.max_ranges is not None else ""
        refuse = 'if ($http_range ~ ",") { return 501; }' if self.refuse_several else ""
        rate = f"limit_rate {int(self.rate)};" if self.rate else ""
        tls = (f" ssl http2; ssl_certificate {self.certificate}; ssl_certificate_key {self.key}"
               if self.tls else "")
        return f"""daemon off;
master_process off;
pid {self.dir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    log_format answers '$status|$body_bytes_sent|$http_range|$http_if_range|$uri|$server_protocol|$connection';
    access_log {self.log} answers;
    client_body_temp_path {self.dir}/body;
    default_type application/octet-stream;
    types {{ application/json json; }}
    server {{
        listen 127.0.0.1:{self.port}{tls};
        root {self.root};
        {limit}
        {rate}
        location /downloads/ {{ {refuse} }}
    }}
}}
"""

    def lighttpd_config(self):
        return f"""server.document-root = "{self.root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.dir}/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "{self.log}"
accesslog.format = "%>s|%b|%{{Range}}i|%{{If-Range}}i|%U"
mimetype.assign = (".json" => "application/json", "" => "application/octet-stream")
""" + (f"connection.kbytes-per-second = {int(self.rate) // 1024}\n" if self.rate else "")

    def answers(self):
        """(status, body bytes, Range asked or "", If-Range or "", path) of every answer so far."""
        out = []
        if not os.path.exists(self.log):
            return out
        with open(self.log, encoding="utf-8") as f:
            for line in f:
                status, sent, asked, validator, path = line.rstrip("\n").split("|")[:5]
                out.append((int(status), 0 if sent == "-" else int(sent), "" if asked == "-" else asked,
                            "" if validator == "-" else validator, path))
        return out


class Proxy:
    """A real forwarding proxy (Debian's tinyproxy) on loopback, as users'
    networks have one: plain requests and CONNECT tunnels to any port, each
    request logged; `requests` reads the log's lines ("GET http://..." and
    "CONNECT 127.0.0.1:port")."""

    def __init__(self, port):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="e2e-proxy-")
        self.log = os.path.join(self.dir, "proxy.log")
        self.process = None

    def __enter__(self):
        config = os.path.join(self.dir, "tinyproxy.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'Port {self.port}\nListen 127.0.0.1\nTimeout 60\nLogFile "{self.log}"\nLogLevel Connect\n'
                    "MaxClients 100\nAllow 127.0.0.1\n")
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        try:
            wait_to_listen(self.process, self.port, "tinyproxy")
        except RuntimeError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.process:
            self.process.terminate()
            self.process.wait(10)
            self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def requests(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return [line.split("): ", 1)[1].strip() for line in f if "Request (file descriptor" in line]
        except OSError:
            return []
