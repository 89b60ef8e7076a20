#!/usr/bin/env python3
"""Signature oracle for the storage client's tests: reads JSON requests on stdin (one per line:
method, url, access_key, secret, region, payload_hash, timestamp, optional further headers)
and prints botocore's
signature for each, one per line. A request with "expires" is presigned instead (GET, the
signature in the query string) and its whole presigned URL is printed."""
import datetime
import json
import sys

import botocore.auth
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class FixedPayload(S3SigV4Auth):
    def __init__(self, creds, region, payload_hash):
        super().__init__(creds, "s3", region)
        self._payload_hash = payload_hash

    def payload(self, request):
        return self._payload_hash


for line in sys.stdin:
    if not line.strip():
        continue
    r = json.loads(line)
    if "expires" in r:
        at = datetime.datetime.strptime(r["timestamp"], "%Y%m%dT%H%M%SZ")
        botocore.auth.get_current_datetime = lambda: at
        auth = S3SigV4QueryAuth(Credentials(r["access_key"], r["secret"]), "s3", r["region"], expires=r["expires"])
        request = AWSRequest(method="GET", url=r["url"])
        auth.add_auth(request)
        print(request.url, flush=True)
        continue
    auth = FixedPayload(Credentials(r["access_key"], r["secret"]), r["region"], r["payload_hash"])
    request = AWSRequest(method=r["method"], url=r["url"])
    request.context["timestamp"] = r["timestamp"]
    request.headers["X-Amz-Date"] = r["timestamp"]
    request.headers["X-Amz-Content-SHA256"] = r["payload_hash"]
    for name, value in r.get("headers", {}).items():
        request.headers[name] = value
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    print(signature, flush=True)
