#!/usr/bin/env python3
"""Writes the committed seed corpora under fuzz/corpus/<target>/ (run again after editing)."""
import base64
import hashlib
import hmac
import json
import pathlib

root = pathlib.Path(__file__).resolve().parent / "corpus"
SECRET = b"fuzz-test-secret"  # the jwt and http_request targets validate with it


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(header: dict, payload: dict, secret: bytes = SECRET) -> str:
    signed = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64(json.dumps(payload, separators=(",", ":")).encode())
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[header["alg"]]
    return signed + "." + b64(hmac.new(secret, signed.encode(), digest).digest())


GOOD = token({"alg": "HS256", "typ": "JWT"}, {"user_id": 7, "exp": 4102444800, "nbf": 1700000000, "iat": 1700000000})


def request(head: str, body: bytes = b"") -> bytes:
    return head.replace("\n", "\r\n").encode() + b"\r\n" + body


def with_length(head: str, body: bytes) -> bytes:
    return request(head + "Content-Length: %d\n" % len(body), body)


def chunked(*pieces: bytes) -> bytes:
    """A chunked body of `pieces`, the second chunk with an extension, then a trailer."""
    out = b""
    for i, piece in enumerate(pieces):
        out += b"%x%s\r\n%s\r\n" % (len(piece), b";ext=1" if i == 1 else b"", piece)
    return out + b"0\r\nX-Trailer: 1\r\n\r\n"


MULTIPART = (b"--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.c\r\n"
             b"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
             b"Content-Type: text/plain\r\n\r\nline one\r\n--XyZ--\r\n")
XML = b'<?xml version="1.0" encoding="UTF-8"?><CreateAppointmentRequest><PatientID>7</PatientID><DateTime>2030-01-02T10:00:00Z</DateTime></CreateAppointmentRequest>'

seeds = {
    "http_request": {
        "get.http": request("GET /appointments HTTP/1.1\nHost: localhost\nAuthorization: Bearer " + GOOD + "\n"),
        "get_id.http": request("GET /appointments/12?x=1 HTTP/1.1\nHost: localhost\nAuthorization: Bearer " + GOOD + "\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\n"),
        "register_json.http": with_length("POST /register HTTP/1.1\nHost: localhost\nContent-Type: application/json\n",
                                          b'{"name":"Ann","email":"ann@example.com","password":"x"}'),
        "login_xml.http": with_length("POST /login HTTP/1.1\nHost: h\nContent-Type: text/xml; charset=utf-8\n",
                                      b"<LoginRequest><Email>a@b.c</Email><Password>pw</Password></LoginRequest>"),
        "chunked.http": request("POST /appointments HTTP/1.1\nHost: h\nAuthorization: Bearer " + GOOD + "\nContent-Type: application/json\nTransfer-Encoding: chunked\n",
                                chunked(b'{"patient_id":7,', b'"date_time":"2030-01-02T10:00:00Z"}')),
        "form.http": with_length("POST /register?lang=en HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\n",
                                 b"name=Ann&email=a%40b.c&x"),
        "multipart.http": request("PUT /appointments/3 HTTP/1.1\nHost: h\nAuthorization: Bearer " + GOOD + "\nContent-Type: multipart/form-data; boundary=XyZ\n"
                                  "Content-Length: %d\n" % len(MULTIPART), MULTIPART),
        "pipelined.http": request("GET /appointments HTTP/1.1\nHost: h\nAuthorization: Bearer " + GOOD + "\n") + request("DELETE /appointments/5 HTTP/1.1\nHost: h\nConnection: close\n"),
        "expect.http": request("PATCH /appointments/9 HTTP/1.1\nHost: h\nAuthorization: Bearer " + GOOD + "\nExpect: 100-continue\nContent-Type: application/xml\nContent-Length: %d\n" % len(XML), XML),
        "options_cors.http": request("OPTIONS /appointments HTTP/1.1\nHost: h\nOrigin: http://example.com\nAccess-Control-Request-Method: POST\nAccess-Control-Request-Headers: authorization, content-type\n"),
        "http10_absolute.http": request("GET http://example.com/appointments%2F1?a=b HTTP/1.0\nX-Real-Ip: [::1]\n"),
        "smuggle.http": request("POST /login HTTP/1.1\nHost: h\nContent-Length: 4\nTransfer-Encoding: chunked\n", b"0\r\n\r\n"),
    },
    "header_block": {
        "simple": request("GET / HTTP/1.1\nHost: h\n"),
        "leading_crlf": b"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\nbody",
        "bare_lf": b"GET / HTTP/1.1\nHost: h\n\n",
        "folded": b"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
        "long_line": b"GET /" + b"a" * 120 + b" HTTP/1.1\r\nHost: h\r\n\r\n",
        "many_fields": b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: %d\r\n" % (i, i) for i in range(40)) + b"\r\n",
        "origin": b"GET / HTTP/1.1\r\nHost: h\r\norigin: https://a.example\r\nOrigin:\r\n\r\n",
    },
    "request_target": {
        "origin": b"/appointments/12?x=1&y=%20",
        "escaped": b"/a%2Fb/%7Euser/%E2%82%AC",
        "absolute": b"http://example.com:8080/path?q",
        "asterisk": b"*",
        "bad_escape": b"/a%zz",
        "lower_hex": b"/a%2fb",
    },
    "form": {
        "pairs": b"name=Ann+Lee&email=ann%40example.com&empty=&bare",
        "semicolon": b"a=1;b=2",
        "bad_escape": b"a=%G1&b=%",
        "empty_pairs": b"&&a=1&&=x&",
        "utf8": b"%E2%82%AC=%C3%A9",
    },
    "multipart": {
        "two_parts": b"; boundary=XyZ\n" + MULTIPART,
        "quoted": b'; charset=utf-8; boundary="a b:c"\n' + b'preamble\n--a b:c\nX: 1\n\nv\n--a b:c--\nepilogue',
        "no_close": b"; boundary=q\n--q\r\nA: b\r\n\r\ndata",
        "bad_header": b"; boundary=q\n--q\r\n no\r\n\r\n--q--",
        "boundary_like_content": b"; boundary=q\n--q\r\nA: b\r\n\r\n--qq\r\n--q --\r\n--q--",
    },
    "xml_reader": {
        "appointment.xml": XML,
        "patient.xml": b"<R><Name>Ann &amp; Bo</Name><Email><![CDATA[a@b.c]]></Email><Password>p&#233;</Password><Other a='1'/></R>",
        "latin1.xml": b'<?xml version="1.0" encoding="ISO-8859-1"?><R><Name>Jos\xe9</Name></R>',
        "doctype.xml": b'<!DOCTYPE r [<!ENTITY e "x">]><r><Name>&e;</Name></r>',
        "nested.xml": b"<r><Name>a<b>deep</b>c</Name><PatientID> -12 </PatientID></r>trailing",
        "utf16.xml": '<?xml version="1.0" encoding="UTF-16"?><r><Name>\u20ac</Name></r>'.encode("utf-16"),
    },
    "jwt": {
        "valid_hs256": GOOD.encode(),
        "valid_hs512": token({"alg": "HS512"}, {"user_id": 1, "aud": ["a", "b"], "iss": "i", "sub": "s", "jti": "j"}).encode(),
        "expired": token({"alg": "HS256"}, {"user_id": 2, "exp": 1000}).encode(),
        "none_alg": (b64(b'{"alg":"none"}') + "." + b64(b'{"user_id":1}') + ".").encode(),
        "claims_pair": b'{"alg":"HS384","typ":"JWT"}\n{"user_id":"7","exp":"4.1e9","nbf":1.5,"aud":"x"}',
        "claims_only": b'{"user_id":9223372036854775807,"exp":null,"iat":-1e300}',
    },
    "json_reader": {
        "object": b'{"a":1,"sk":"text \\u00e9","time":"2030-01-02T10:00:00+02:00","Other":"o"}',
        "null": b"null",
        "dupes": b'{"A":1,"a":2,"SK":"x","extra":[1,{"n":null}]}',
        "bad_utf8": b'{"sk":"\xff\xfe"}',
    },
    "rfc3339": {
        "utc": b"2030-01-02T10:00:00Z",
        "offset_frac": b"1999-12-31T23:59:59.123456789-05:30",
        "leap_day": b"2024-02-29t00:00:00+00:00",
    },
    "pg_timestamp": {
        "utc": b"2031-01-06 08:00:00+00",
        "fraction_offset": b"2031-01-06 05:00:00.123456-03:30",
        "offset_seconds": b"1900-01-01 00:00:00+00:19:32",
        "long_year": b"12345-01-01 00:00:00",
        "bc": b"0044-03-15 12:00:00+00 BC",
    },
    "env_file": {
        "basic": b"# comment\nDB_HOST=localhost\nexport PORT=8080\nQUOTED=\"a b\\n\"\nSINGLE='x y'\n",
    },
    # ways byte (low two bits + 1), then per way: length, password, sixteen salt bytes
    "bcrypt_interleaved": {
        "one": bytes([0, 11]) + b"clinic-pass" + bytes(range(16)),
        "four": bytes([3])
        + b"".join(bytes([len(p)]) + p + bytes([i] * 16) for i, p in enumerate(
            [b"", b"s3cret\0nul", b"\xff\xff\xa3", b"q" * 72])),
    },
}

for target, files in seeds.items():
    directory = root / target
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode())
