#!/usr/bin/python3
"""A loopback HTTP server standing in for the hosted service's account check
and the public-address test, for tests and local runs.

  /dazizudadiz/checkIP.php  answers --account (default "0"), or the status
                            --account-status when it is not 200
  /testip.php               answers --address (default 192.0.2.55)

Every request line is appended to --log. Prints "READY port=<port>" once listening.
"""

import argparse
import http.server
import sys


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--account", default="0", help="body of the account check's answer")
    p.add_argument("--account-status", type=int, default=200)
    p.add_argument("--address", default="192.0.2.55", help="body of the address test's answer")
    p.add_argument("--log", help="file to append one line per request to")
    args = p.parse_args(argv)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if args.log:
                with open(args.log, "a") as f:
                    f.write(self.path + "\n")
            path = self.path.split("?", 1)[0]
            if path == "/dazizudadiz/checkIP.php":
                status, body = args.account_status, args.account
            elif path == "/testip.php":
                status, body = 200, args.address
            else:
                status, body = 404, "not found"
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    print(f"READY port={server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
