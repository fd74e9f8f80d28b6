"""A time-stamping service of the package test's own (RFC 3161 over HTTP),
on the loopback interface: each request is answered by `openssl ts -reply`
with a time-stamping certificate made for the run.

    tsa.py FOLDER

makes FOLDER/tsa.pem (the certificate, self-signed, to verify with) and its
key, then serves until killed; the address it listens at goes to
FOLDER/url once it is ready.
"""
import http.server
import os
import subprocess
import sys
import tempfile

folder = os.path.abspath(sys.argv[1])
key, cert, config = (os.path.join(folder, name) for name in ("tsa.key", "tsa.pem", "tsa.cnf"))
with open(config, "w") as f:
    f.write(f"""
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {folder}
serial = {folder}/tsa.serial
signer_cert = {cert}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
with open(os.path.join(folder, "tsa.serial"), "w") as f:
    f.write("01\n")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                "-subj", "/CN=doVuvidu throwaway time-stamping service",
                "-addext", "extendedKeyUsage=critical,timeStamping",
                "-keyout", key, "-out", cert], check=True, capture_output=True)


class TimeStamping(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as scratch:
            request, reply = os.path.join(scratch, "request"), os.path.join(scratch, "reply")
            with open(request, "wb") as f:
                f.write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", request,
                                   "-out", reply], capture_output=True)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            with open(reply, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamping)
with open(os.path.join(folder, "url.tmp"), "w") as f:
    f.write(f"http://127.0.0.1:{server.server_address[1]}/")
os.rename(os.path.join(folder, "url.tmp"), os.path.join(folder, "url"))
server.serve_forever()
