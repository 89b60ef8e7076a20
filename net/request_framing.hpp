#pragma once
// The framing of an HTTP/1.x request head that the server can trust (RFC 9112): one Host field,
// required in HTTP/1.1, holding one host and optional port (section 3.2), and a body whose length
// it can tell for sure (section 6): a request with a Transfer-Encoding is an HTTP/1.1 one whose
// only coding is chunked, the one coding this server decodes. Anything else ("chunked,
// identity", "xchunked", "gzip, chunked", a coding beside a Content-Length, any in an HTTP/1.0
// request, two Host fields or "Host: a, b", an HTTP/1.1 request without Host) is answered 400
// and the connection closed, so that no part of the request is read as another.

#include "net/http_reply.hpp"

namespace nilvo::net {

bool trusted_request_framing(const http::request_header<>& head);

}  // namespace nilvo::net
