"""Test publishers made by openssl for the Authenticode tests: a root and
code-signing certificates under it, with their PKCS#12 files (password
"test password"), valid for 30 days from now or over given past dates."""
import os
import subprocess

PASSWORD = "test password"

CODE_SIGNING = "extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n"

# A minimal authority for `openssl ca`, the one openssl command that takes a
# certificate's dates as given (an expired certificate).
AUTHORITY = """[ca]
default_ca = test
[test]
database = {name}.index
new_certs_dir = .
serial = {name}.serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
organizationName = optional
"""


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def root(folder, name):
    """The self-signed root `name` (made once): its PEM file's path."""
    if not os.path.exists(os.path.join(folder, name + ".pem")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                "-days", "30", "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    return os.path.join(folder, name + ".pem")


def publisher(folder, name, root_name, file_name=None, dates=None):
    """A code-signing certificate for /CN=`name`/O=tavik under the root
    `root_name` (made if missing), stored as `file_name` (default `name`) .pem
    and .p12; `dates` (openssl's YYYYMMDDHHMMSSZ start and end) for one that
    is not valid now. Returns the PKCS#12 file's path."""
    file_name = file_name or name
    root(folder, root_name)
    with open(os.path.join(folder, "code.cnf"), "w") as f:
        f.write(CODE_SIGNING)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", file_name + ".key", "-out", file_name + ".csr",
            "-subj", f"/CN={name}/O=tavik", cwd=folder)
    if dates:
        with open(os.path.join(folder, root_name + ".cnf"), "w") as f:
            f.write(AUTHORITY.format(name=root_name))
        index = os.path.join(folder, root_name + ".index")
        if not os.path.exists(index):
            open(index, "w").close()
            with open(os.path.join(folder, root_name + ".serial"), "w") as f:
                f.write("01\n")
        openssl("ca", "-batch", "-config", root_name + ".cnf", "-cert", root_name + ".pem", "-keyfile",
                root_name + ".key", "-in", file_name + ".csr", "-out", file_name + ".pem", "-startdate", dates[0],
                "-enddate", dates[1], "-extfile", "code.cnf", cwd=folder)
    else:
        openssl("x509", "-req", "-in", file_name + ".csr", "-CA", root_name + ".pem", "-CAkey", root_name + ".key",
                "-CAcreateserial", "-out", file_name + ".pem", "-days", "30", "-extfile", "code.cnf", cwd=folder)
    openssl("pkcs12", "-export", "-out", file_name + ".p12", "-inkey", file_name + ".key", "-in", file_name + ".pem",
            "-certfile", root_name + ".pem", "-passout", "pass:" + PASSWORD, cwd=folder)
    return os.path.join(folder, file_name + ".p12")


def sign(path, pkcs12, out=None):
    """Signs `path` with `pkcs12` by osslsigncode (into `out`, or in place)."""
    signed = (out or path) + ".signing"
    subprocess.run(["osslsigncode", "sign", "-pkcs12", pkcs12, "-pass", PASSWORD, "-h", "sha256", "-in", path,
                    "-out", signed], check=True, capture_output=True)
    os.replace(signed, out or path)
