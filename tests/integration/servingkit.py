"""Helpers of the serving tests: a site folder inside a temporary data folder, a client
that keeps cookies, multipart bodies and readers of the data files."""

import os
import shutil
import tempfile

from mwtest import Server, ServerTestCase, raw_request  # raw_request is used through this module too

HOST = "t"
ANON = "HTTP://t> 127.0.0.1, Anonymous> "


def prefix(user):
    return "HTTP://t> 127.0.0.1, %s> " % user


class Client:
    """Requests with a Host of our choice that keep the cookies the server sets."""

    def __init__(self, server, host=HOST):
        self.server = server
        self.host = host
        self.cookies = {}
        self.last_headers = {}

    def request(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        if self.cookies:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        status, hdrs, data = self.server.request(method, path, body=body, headers=h,
                                                 host=self.host)
        self.last_headers = hdrs
        for line in hdrs.get("set-cookie", "").split("\n"):
            if "=" not in line:
                continue
            name, rest = line.split("=", 1)
            value = rest.split(";", 1)[0]
            if "Max-Age=0" in line:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        return status, hdrs, data

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def post_form(self, path, fields):
        body = "&".join("%s=%s" % kv for kv in fields.items())
        return self.request("POST", path, body=body,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})


BOUNDARY = "----mwtestboundary7"


def multipart(folder, filename, content, boundary=BOUNDARY, folder_first=True):
    """A form with an "uploadfolder" field and one file, as browsers send it."""
    if isinstance(content, str):
        content = content.encode()
    folder_part = ("--%s\r\nContent-Disposition: form-data; name=\"uploadfolder\"\r\n\r\n%s\r\n"
                   % (boundary, folder)).encode()
    file_part = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, filename)).encode()
    file_part += content + b"\r\n"
    end = ("--%s--\r\n" % boundary).encode()
    parts = folder_part + file_part if folder_first else file_part + folder_part
    return parts + end


def multipart_headers(boundary=BOUNDARY):
    return {"Content-Type": "multipart/form-data; boundary=" + boundary}


def members_text(members):
    """httpmembers.lst with (user, pass, home, browsefolders) entries ("{data}" in a
    home folder stands for the data folder)."""
    lines = ["[httpmembers]", "httpmembers=%d" % len(members)]
    for i, (user, password, home, browse) in enumerate(members):
        lines += ["[httpmember%d]" % i, "user=" + user, "pass=" + password, "home=" + home,
                  "addr=", "lasttime=0", "lastdoc=", "browsefolders=%d" % (1 if browse else 0),
                  "allowfiletags=0"]
    return "\r\n".join(lines) + "\r\n"


def read_ini(path):
    """{section: {key: value}} of an INI file."""
    out, section = {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            if line.startswith("[") and line.endswith("]"):
                section = out.setdefault(line[1:-1], {})
            elif "=" in line and section is not None:
                k, v = line.split("=", 1)
                section[k] = v
    return out


def read_values(path):
    """name=value lines of a file."""
    out = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                out[k.lower()] = v
    return out


def read_alias_lines(path):
    """{key: (root, connections, sessions, bytesread, byteswritten)} of an alias file."""
    out = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            fields = line.split(";")
            if len(fields) >= 7:
                out[fields[0]] = (fields[1], int(fields[3]), int(fields[4]), int(fields[5]),
                                  int(fields[6]))
    return out


class SiteTestCase(ServerTestCase):
    """Starts servers whose root folder is "site/" in a fresh data folder."""

    def start(self, settings=None, site=None, files=None, env=None):
        data = tempfile.mkdtemp(prefix="mwserve-")
        self.addCleanup(shutil.rmtree, data, True)
        self.data = data + "/"
        self.site = self.data + "site/"
        values = {"homedirectory": self.site, "replacedata": 0, "phpcompiler": "",
                  "dontlogservefails": 0}
        values.update(settings or {})

        def fill(v):  # "{data}" stands for the data folder (with its "/")
            return v.replace("{data}", self.data) if isinstance(v, str) else v

        values = {k: fill(v) for k, v in values.items()}
        all_files = {"site/.keep": ""}
        for rel, content in (site or {}).items():
            all_files["site/" + rel] = fill(content)
        for rel, content in (files or {}).items():
            all_files[rel] = fill(content)
        server = Server(data=data, settings=values, files=all_files, env=env)
        self.addCleanup(server.stop)
        server.wait_ready()
        server.wait_for_log("HTTP Server Started")
        return server

    def assertLogged(self, server, text, timeout=60):
        return server.wait_for_log(text, timeout=timeout)

    def assertNotLogged(self, server, text):
        self.assertFalse([l for l in server.log() if text in l], text)
