#!/usr/bin/env python3
"""A small Google Cloud Storage JSON API server for the storage tests, in memory, on loopback.

It issues access tokens only for a service-account JWT (RS256) that verifies against the public
key it is given, names the expected account, is addressed to its own token URL and has not
expired; every storage call needs one of its tokens. Calls: bucket get; objects get (metadata,
or alt=media with Range), list (prefix, delimiter, pageToken; pages of at most --page-size
items), delete, rewrite (done in two rounds, to exercise rewriteToken), insert with
uploadType=media and resumable sessions (chunks in order, multiples of 256 KiB but the last).

Prints "listening on 127.0.0.1:<port>" once it serves.
"""
import argparse
import base64
import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

QUANTUM = 256 * 1024


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self, public_key, email, buckets, page_size):
        self.public_key = public_key
        self.email = email
        self.objects = {b: {} for b in buckets}
        self.tokens = set()
        self.sessions = {}
        self.rewrites = {}
        self.page_size = page_size
        self.lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    # --- replies -------------------------------------------------------------------------
    def reply(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def error(self, status, message):
        self.reply(status, {"error": {"code": status, "message": message}})

    def body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def base(self):
        return "http://" + self.headers.get("Host", "127.0.0.1")

    # --- the token endpoint ----------------------------------------------------------------
    def token(self):
        form = parse_qs(self.body().decode())
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
            return self.reply(400, {"error": "unsupported_grant_type"})
        try:
            head, claims, sig = form["assertion"][0].split(".")
            header = json.loads(b64url_decode(head))
            payload = json.loads(b64url_decode(claims))
            if header.get("alg") != "RS256":
                raise ValueError("alg")
            self.state.public_key.verify(b64url_decode(sig), (head + "." + claims).encode(), padding.PKCS1v15(),
                                         hashes.SHA256())
            now = time.time()
            if payload.get("iss") != self.state.email or payload.get("aud") != self.base() + "/token":
                raise ValueError("iss or aud")
            if not payload.get("scope") or payload.get("exp", 0) < now or payload.get("iat", now + 120) > now + 60:
                raise ValueError("time or scope")
        except (KeyError, ValueError, InvalidSignature, json.JSONDecodeError):
            return self.reply(400, {"error": "invalid_grant"})
        token = secrets.token_urlsafe(24)
        with self.state.lock:
            self.state.tokens.add(token)
        self.reply(200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"})

    # --- storage ---------------------------------------------------------------------------
    def authorized(self):
        auth = self.headers.get("Authorization", "")
        with self.state.lock:
            ok = auth.startswith("Bearer ") and auth[7:] in self.state.tokens
        if not ok:
            self.error(401, "Invalid Credentials")
        return ok

    def meta(self, bucket, name, data):
        return {"kind": "storage#object", "bucket": bucket, "name": name, "size": str(len(data)),
                "etag": "e%x" % (hash(data) & 0xFFFFFFFF), "updated": "2026-12-19T00:00:00Z"}

    def route(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        parts = url.path.split("/")
        if url.path == "/token" and self.command == "POST":
            return self.token()
        if not self.authorized():
            return
        if parts[1:3] == ["upload", "storage"]:
            return self.upload(parts, query)
        if parts[1:4] != ["storage", "v1", "b"] or len(parts) < 5:
            return self.error(404, "Not Found")
        bucket = unquote(parts[4])
        with self.state.lock:
            objects = self.state.objects.get(bucket)
        if objects is None:
            return self.error(404, "The specified bucket does not exist.")
        if len(parts) == 5:
            return self.reply(200, {"kind": "storage#bucket", "name": bucket})
        if len(parts) == 6 and parts[5] == "o" and self.command == "GET":
            return self.list(bucket, objects, query)
        if len(parts) >= 7 and parts[5] == "o":
            name = unquote(parts[6])
            if len(parts) == 12 and parts[7:9] == ["rewriteTo", "b"] and parts[10] == "o" and self.command == "POST":
                self.body()
                return self.rewrite(bucket, name, unquote(parts[9]), unquote(parts[11]), query)
            if len(parts) == 7:
                return self.object(bucket, objects, name, query)
        self.error(404, "Not Found")

    def object(self, bucket, objects, name, query):
        with self.state.lock:
            data = objects.get(name)
        if self.command == "DELETE":
            if data is None:
                return self.error(404, "No such object: %s/%s" % (bucket, name))
            with self.state.lock:
                objects.pop(name, None)
            return self.reply(204)
        if self.command != "GET":
            return self.error(405, "Method not allowed")
        if data is None:
            return self.error(404, "No such object: %s/%s" % (bucket, name))
        if query.get("alt") != "media":
            return self.reply(200, self.meta(bucket, name, data))
        rng = self.headers.get("Range")
        if rng is None:
            return self.reply(200, data, content_type="application/octet-stream")
        try:
            first, last = rng.removeprefix("bytes=").split("-")
            first, last = int(first), min(int(last), len(data) - 1)
        except ValueError:
            return self.error(400, "bad range")
        if first > last or first >= len(data):
            return self.error(416, "Requested range not satisfiable")
        self.reply(206, data[first:last + 1], {"Content-Range": "bytes %d-%d/%d" % (first, last, len(data))},
                   content_type="application/octet-stream")

    def list(self, bucket, objects, query):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        with self.state.lock:
            names = sorted(n for n in objects if n.startswith(prefix))
        items, prefixes = [], []
        for n in names:
            at = n.find(delimiter, len(prefix)) if delimiter else -1
            if at >= 0:
                p = n[:at + len(delimiter)]
                if p not in prefixes:
                    prefixes.append(p)
            else:
                items.append(n)
        start = int(query.get("pageToken", "0") or "0")
        size = min(int(query.get("maxResults", "1000")), self.state.page_size)
        page = items[start:start + size]
        with self.state.lock:
            reply = {"kind": "storage#objects", "items": [self.meta(bucket, n, objects[n]) for n in page if n in objects]}
        if start == 0 and prefixes:
            reply["prefixes"] = prefixes
        if start + size < len(items):
            reply["nextPageToken"] = str(start + size)
        self.reply(200, reply)

    def rewrite(self, bucket, name, to_bucket, to_name, query):
        with self.state.lock:
            data = self.state.objects[bucket].get(name)
            target = self.state.objects.get(to_bucket)
        if data is None or target is None:
            return self.error(404, "No such object: %s/%s" % (bucket, name))
        token = query.get("rewriteToken")
        if token is None:
            token = secrets.token_urlsafe(8)
            with self.state.lock:
                self.state.rewrites[token] = data
            return self.reply(200, {"kind": "storage#rewriteResponse", "done": False, "rewriteToken": token,
                                    "totalBytesRewritten": "0", "objectSize": str(len(data))})
        with self.state.lock:
            copied = self.state.rewrites.pop(token, None)
            if copied is None:
                return self.error(400, "unknown rewrite token")
            target[to_name] = copied
        self.reply(200, {"kind": "storage#rewriteResponse", "done": True, "resource": self.meta(to_bucket, to_name, copied)})

    def upload(self, parts, query):
        if len(parts) != 7 or parts[2:5] != ["storage", "v1", "b"] or parts[6] != "o":
            return self.error(404, "Not Found")
        bucket = unquote(parts[5])
        with self.state.lock:
            objects = self.state.objects.get(bucket)
        if objects is None:
            return self.error(404, "The specified bucket does not exist.")
        kind = query.get("uploadType")
        if kind == "media" and self.command == "POST":
            data = self.body()
            with self.state.lock:
                objects[query["name"]] = data
            return self.reply(200, self.meta(bucket, query["name"], data))
        if kind == "resumable" and self.command == "POST" and "upload_id" not in query:
            self.body()
            upload_id = secrets.token_urlsafe(12)
            with self.state.lock:
                self.state.sessions[upload_id] = {"name": query["name"], "size": int(self.headers["X-Upload-Content-Length"]),
                                                  "data": bytearray()}
            location = "%s/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (self.base(), quote(bucket, safe=""),
                                                                                          upload_id)
            return self.reply(200, b"", {"Location": location})
        if kind == "resumable" and "upload_id" in query:
            with self.state.lock:
                session = self.state.sessions.get(query["upload_id"])
            if session is None:
                return self.error(404, "No such upload")
            if self.command == "DELETE":
                with self.state.lock:
                    self.state.sessions.pop(query["upload_id"], None)
                return self.reply(499, {"error": {"code": 499, "message": "cancelled"}})
            data = self.body()
            span, total = self.headers.get("Content-Range", "").removeprefix("bytes ").split("/")
            first, last = (int(v) for v in span.split("-"))
            final = last + 1 == session["size"]
            if int(total) != session["size"] or first != len(session["data"]) or last - first + 1 != len(data) or \
                    (not final and len(data) % QUANTUM):
                return self.error(400, "bad chunk")
            session["data"] += data
            if not final:
                return self.reply(308, b"", {"Range": "bytes=0-%d" % last})
            with self.state.lock:
                objects[session["name"]] = bytes(session["data"])
                self.state.sessions.pop(query["upload_id"], None)
            return self.reply(200, self.meta(bucket, session["name"], bytes(session["data"])))
        self.error(400, "bad upload")

    do_GET = do_POST = do_PUT = do_DELETE = route


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--email", required=True)
    parser.add_argument("--bucket", action="append", default=[])
    parser.add_argument("--page-size", type=int, default=3)
    args = parser.parse_args()
    with open(args.public_key, "rb") as f:
        key = serialization.load_pem_public_key(f.read())
    Handler.state = State(key, args.email, args.bucket, args.page_size)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
