#!/usr/bin/env python3
"""A time-stamp authority for the release tests: RFC 3161 over HTTP on 127.0.0.1, answered by
`openssl ts -reply` with the test's own TSA certificate (DIR/tsa.pem, DIR/tsa.key).

    timestamp_server.py --dir DIR [--lifetime SECONDS]

Prints its URL on the first line of standard output and stops by itself after the lifetime.
"""
import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading

MAX_QUERY = 64 * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    folder = os.path.abspath(args.dir)
    config = os.path.join(folder, "tsa.cnf")
    with open(config, "w") as f:
        f.write(f"""[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = {folder}/tsa.serial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
other_policies = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if not 0 < length <= MAX_QUERY:
                self.send_error(400, "bad query size")
                return
            query = self.rfile.read(length)
            with lock, tempfile.TemporaryDirectory() as tmp:
                q, r = os.path.join(tmp, "query.tsq"), os.path.join(tmp, "reply.tsr")
                with open(q, "wb") as f:
                    f.write(query)
                done = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", q, "-out", r],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
                if done.returncode != 0 or not os.path.exists(r):
                    sys.stderr.write(done.stderr.decode(errors="replace"))
                    self.send_error(500, "no reply")
                    return
                with open(r, "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, fmt, *a):
            sys.stderr.write("tsa: " + (fmt % a) + "\n")

    if not os.path.exists(os.path.join(folder, "tsa.serial")):
        with open(os.path.join(folder, "tsa.serial"), "w") as f:
            f.write("01\n")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    print(f"http://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
