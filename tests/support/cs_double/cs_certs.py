"""A test CA and a server certificate made with the openssl command line."""

import os
import subprocess

CA_FILE = "LumivastMediaRootCA.pem"


def _openssl(*args, cwd):
    result = subprocess.run(("openssl",) + args, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.strip()[-400:]))


def make_certs(directory, common_name):
    """Writes LumivastMediaRootCA.pem, ca.key, server.pem and server.key into the folder."""
    os.makedirs(directory, exist_ok=True)
    key = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", CA_FILE, "-days", "3650",
             "-subj", "/CN=Lumivast Test Root CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", *key, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=" + common_name.replace("/", "\\/"), cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:%s\n" % common_name)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", CA_FILE, "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "3650",
             "-extfile", "server.ext", cwd=directory)
    for name in ("server.csr", "server.ext"):
        os.unlink(os.path.join(directory, name))
    for name in ("ca.key", "server.key"):
        os.chmod(os.path.join(directory, name), 0o600)
    return os.path.join(directory, CA_FILE)
