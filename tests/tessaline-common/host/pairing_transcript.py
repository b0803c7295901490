#!/usr/bin/python3
"""An independent transcript of one PIN pairing run, computed with Debian's python3-cryptography.

Given the run's fixed random inputs, the PIN and both identities, prints the query pairs of the
client's five /pair requests (one line each, percent-encoded as on the wire) and then the host's
five answers (one line each). Usage: pairing_transcript.py NAME=VALUE ...
  salt challenge client_secret server_secret server_challenge: hex
  pin: four digits; sha256: 1 or 0; device_name: text
  client_cert client_key server_cert server_key: PEM file paths
"""
import base64
import sys
from urllib.parse import quote

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def pem_crlf(der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "".join(line + "\r\n" for line in ["-----BEGIN CERTIFICATE-----", *lines, "-----END CERTIFICATE-----"])


def digest(sha256, data):
    h = hashes.Hash(hashes.SHA256() if sha256 else hashes.SHA1())
    h.update(data)
    return h.finalize()


def aes(key, data, encrypt=True):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def sign(key, data):
    return key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def pairs(items):
    return "&".join(quote(k, safe="") + "=" + quote(v, safe="") for k, v in items)


def answer(inner):
    return '<?xml version="1.0" encoding="utf-8"?><root status_code="200"><paired>1</paired>' + inner + "</root>"


def main():
    args = dict(arg.split("=", 1) for arg in sys.argv[1:])
    raw = {k: bytes.fromhex(args[k]) for k in ("salt", "challenge", "client_secret", "server_secret", "server_challenge")}
    sha256 = args["sha256"] == "1"
    device = args["device_name"]
    read = lambda name: open(args[name], "rb").read()
    client_cert = x509.load_pem_x509_certificate(read("client_cert"))
    server_cert = x509.load_pem_x509_certificate(read("server_cert"))
    client_key = serialization.load_pem_private_key(read("client_key"), password=None)
    server_key = serialization.load_pem_private_key(read("server_key"), password=None)

    key = digest(sha256, raw["salt"] + args["pin"].encode("ascii"))[:16]
    client_pem = pem_crlf(client_cert.public_bytes(serialization.Encoding.DER))
    server_pem = server_cert.public_bytes(serialization.Encoding.PEM)

    requests = [
        pairs([("devicename", device), ("updateState", "1"), ("phrase", "getservercert"),
               ("salt", raw["salt"].hex().upper()), ("clientcert", client_pem.encode("ascii").hex().upper())]),
        pairs([("devicename", device), ("updateState", "1"),
               ("clientchallenge", aes(key, raw["challenge"]).hex().upper())]),
    ]
    answers = [answer("<plaincert>" + server_pem.hex() + "</plaincert>")]

    server_hash = digest(sha256, raw["challenge"] + server_cert.signature + raw["server_secret"])
    plain = server_hash + raw["server_challenge"]
    plain += b"\0" * (-len(plain) % 16)
    answers.append(answer("<challengeresponse>" + aes(key, plain).hex() + "</challengeresponse>"))

    client_hash = digest(sha256, raw["server_challenge"] + client_cert.signature + raw["client_secret"])
    client_hash += b"\0" * (32 - len(client_hash))
    requests.append(pairs([("devicename", device), ("updateState", "1"),
                           ("serverchallengeresp", aes(key, client_hash).hex().upper())]))
    secret = raw["server_secret"] + sign(server_key, raw["server_secret"])
    answers.append(answer("<pairingsecret>" + secret.hex() + "</pairingsecret>"))

    proof = raw["client_secret"] + sign(client_key, raw["client_secret"])
    requests.append(pairs([("devicename", device), ("updateState", "1"), ("clientpairingsecret", proof.hex().upper())]))
    answers.append(answer(""))
    requests.append(pairs([("phrase", "pairchallenge"), ("devicename", device), ("updateState", "1")]))
    answers.append(answer(""))

    for line in requests + answers:
        print(line)


if __name__ == "__main__":
    main()
