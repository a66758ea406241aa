"""The release check of the Windows installer's Authenticode signatures (its
own and that of the solvane.exe it installs), by osslsigncode and openssl:

- an unsigned installer passes only without --publisher, and only when the
  program it installs is unsigned too (a signed program in an unsigned
  installer is half a signing step);
- a signed one must verify (its content is the one signed, its certificate
  chains to a trusted root and was valid when it signed: at its timestamp,
  or now for a signature without one), and so must its program, signed by
  the same publisher (subject and issuer, the rule the client applies);
- with --publisher (a certificate file, PEM or DER, or its SHA-256
  thumbprint), the installer's signer must be that very certificate.

The roots are the system's (osslsigncode's default CA file) unless
--authenticode-roots names a file of them (a private or test root).
"""
import datetime
import hashlib
import os
import re
import shutil
import ssl
import subprocess
import tempfile

# The two forms of a signature's timestamp, as they are encoded in its
# unsigned attributes: an RFC 3161 token and a PKCS #9 countersignature.
TIMESTAMP_OIDS = (bytes.fromhex("060a2b060104018237030301"),
                  bytes.fromhex("06092a864886f70d010906"))


class Unverified(Exception):
    """What is wrong with a file's signature, in a phrase that follows its name."""


class Signer:
    def __init__(self, subject, issuer, thumbprint, not_after):
        self.subject, self.issuer, self.thumbprint, self.not_after = subject, issuer, thumbprint, not_after

    def __str__(self):
        return f"{self.subject} (issued by {self.issuer}, SHA-256 thumbprint {self.thumbprint})"


def require_tools():
    for tool, package in (("osslsigncode", "osslsigncode"), ("openssl", "openssl")):
        if not shutil.which(tool):
            raise Unverified(f"cannot be checked: {tool} (Debian's {package}) is needed to read Authenticode "
                             "signatures; install it")


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, errors="replace")


def certificates(pem_text):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", pem_text, re.S)


def certificate_fields(pem):
    """(subject, issuer, serial, notAfter as an aware datetime, SHA-256 thumbprint) of one PEM certificate."""
    result = subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-serial", "-enddate",
                             "-nameopt", "oneline,-space_eq"], input=pem, capture_output=True, text=True)
    fields = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    not_after = datetime.datetime.strptime(fields["notAfter"], "%b %d %H:%M:%S %Y GMT").replace(
        tzinfo=datetime.timezone.utc)
    thumbprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()
    return fields["subject"], fields["issuer"], fields["serial"].upper(), not_after, thumbprint


def signer_of(path, roots=None):
    """The signer of the file at `path`, or None when it carries no
    Authenticode signature; Unverified when its signature does not verify."""
    with tempfile.TemporaryDirectory() as tmp:
        pem = os.path.join(tmp, "signature.pem")  # (the form both 2.5 and 2.9 write alike)
        extracted = run("osslsigncode", "extract-signature", "-pem", "-in", path, "-out", pem)
        if extracted.returncode != 0 or not os.path.exists(pem):
            return None
        signature = subprocess.run(["openssl", "pkcs7", "-in", pem, "-outform", "DER"], capture_output=True).stdout
        bag = run("openssl", "pkcs7", "-in", pem, "-print_certs").stdout
    verify = ["osslsigncode", "verify", "-in", path]
    if roots:
        verify[2:2] = ["-CAfile", roots]
    verified = run(*verify)
    said = verified.stdout + verified.stderr
    # The signer, as both osslsigncode 2.5 and 2.9 name it first: the serial
    # under "Signer's certificate:".
    serial = re.search(r"Signer's certificate:.*?Serial\s*:\s*([0-9A-Fa-f]+)", said, re.S)
    if verified.returncode != 0 and "MISMATCH" in said:
        raise Unverified("does not match its Authenticode signature: it was changed after it was signed")
    found = [certificate_fields(pem) for pem in certificates(bag)]
    signer = next((f for f in found if serial and f[2].lstrip("0") == serial.group(1).upper().lstrip("0")), None)
    if signer is None:
        raise Unverified("carries an Authenticode signature whose signer's certificate is not in it")
    subject, issuer, _, not_after, thumbprint = signer
    if verified.returncode == 0:
        return Signer(subject, issuer, thumbprint, not_after)
    timestamped = any(oid in signature for oid in TIMESTAMP_OIDS)
    if not timestamped and not_after < datetime.datetime.now(datetime.timezone.utc):
        raise Unverified(f"is signed by a certificate that expired on {not_after:%Y-%m-%d} and the signature has no "
                         "timestamp: Windows refuses it now; sign it again with a valid certificate and "
                         "SOLVANE_SIGN_TIMESTAMP_URL")
    reason = re.search(r"Verify error:\s*(.+)", said)
    where = f"the roots in {roots}" if roots else "the system's roots (--authenticode-roots names others)"
    raise Unverified(f"carries an Authenticode signature by {subject} that does not verify against {where}"
                     + (f": {reason.group(1).strip()}" if reason else ""))


def publisher_thumbprint(given):
    """The SHA-256 thumbprint that --publisher names: a certificate file's, or
    the thumbprint itself (hexadecimal, colons and spaces allowed)."""
    if os.path.isfile(given):
        with open(given, "rb") as f:
            data = f.read()
        if b"-----BEGIN CERTIFICATE-----" in data:
            pems = certificates(data.decode("ascii", "replace"))
            data = ssl.PEM_cert_to_DER_cert(pems[0])
        elif run("openssl", "x509", "-inform", "DER", "-in", given, "-noout").returncode != 0:
            raise Unverified(f"--publisher {given} is not a certificate (PEM or DER)")
        return hashlib.sha256(data).hexdigest().upper()
    digits = re.sub(r"[\s:]", "", given)
    if not re.fullmatch(r"[0-9A-Fa-f]{64}", digits):
        raise Unverified(f"--publisher {given} is neither a certificate file nor a SHA-256 thumbprint "
                         "(64 hexadecimal digits)")
    return digits.upper()


def installed_program(installer, folder):
    """The solvane.exe that the installer installs, extracted into `folder`
    by 7-Zip (which reads NSIS installers), or None when it holds none."""
    if not shutil.which("7z"):
        return None
    run("7z", "x", "-y", f"-o{folder}", installer, "solvane.exe")
    program = os.path.join(folder, "solvane.exe")
    return program if os.path.isfile(program) else None


def check_installer(path, publisher=None, roots=None):
    """Checks the installer at `path` and the program it installs; returns
    what to say of an unsigned one (or None), raises Unverified with what is
    wrong otherwise."""
    require_tools()
    wanted = publisher_thumbprint(publisher) if publisher else None
    installer = signer_of(path, roots)
    with tempfile.TemporaryDirectory() as tmp:
        program_path = installed_program(path, tmp)
        try:
            program = signer_of(program_path, roots) if program_path else None
        except Unverified as why:
            raise Unverified(f"installs a solvane.exe that {why}") from None
    if installer is None:
        if wanted:
            raise Unverified("is not Authenticode-signed, and --publisher asks for the publisher's signature: build "
                             "it with SOLVANE_SIGN_PKCS12 (README, Windows)")
        if program is not None:
            raise Unverified(f"is not Authenticode-signed, but the solvane.exe it installs is (by {program.subject}): "
                             "sign the installer too (tools/authenticode_sign.py)")
        return "unsigned: Windows shows it as from an unknown publisher"
    if wanted and installer.thumbprint != wanted:
        raise Unverified(f"is signed by {installer}, not by the publisher given ({wanted})")
    if program_path and program is None:
        raise Unverified(f"is signed, but the solvane.exe it installs is not: sign the program before it is packed "
                         "(scripts/build windows with SOLVANE_SIGN_PKCS12)")
    if program and (program.subject, program.issuer) != (installer.subject, installer.issuer):
        raise Unverified(f"is signed by {installer.subject}, but the solvane.exe it installs by another publisher, "
                         f"{program.subject}: updates of the installed program would refuse this publisher's "
                         "installers")
    return None
