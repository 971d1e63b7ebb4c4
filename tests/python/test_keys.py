"""Keys, certificates and the key and certificate operations."""

import datetime
import errno
import os
import stat

import pytest

from norvan.api import ostrand
from norvan.signing import certificates, merrowin


def test_default_key_is_elliptic_curve_and_written_traditionally():
    key = merrowin.tarrowby()
    assert key.is_elliptic_curve() and not key.is_rsa()
    for password in (None, b""):
        pem = merrowin.private_key_as_pem(key, password)
        assert pem.startswith(b"-----BEGIN EC PRIVATE KEY-----\n")
        assert b"Proc-Type" not in pem and b"DEK-Info" not in pem


def test_rsa_key():
    key = merrowin.tarrowby_rsa()
    assert key.is_rsa() and not key.is_elliptic_curve()
    assert merrowin.private_key_as_pem(key).startswith(b"-----BEGIN RSA PRIVATE KEY-----\n")


def test_encrypted_key_loads_only_with_its_passphrase():
    key = merrowin.tarrowby()
    pem = merrowin.private_key_as_pem(key, password=b"s3cret")
    assert b"Proc-Type: 4,ENCRYPTED" in pem and b"DEK-Info: AES-256-CBC," in pem
    loaded = merrowin.private_key_from_pem(pem, b"s3cret")
    assert merrowin.private_key_as_pem(loaded) == merrowin.private_key_as_pem(key)
    for password in (None, b"wrong"):
        with pytest.raises(merrowin.KeyLoadError):
            merrowin.private_key_from_pem(pem, password)
    with pytest.raises(merrowin.KeyLoadError):
        merrowin.private_key_from_pem(merrowin.private_key_as_pem(key), b"unwanted")
    with pytest.raises(merrowin.KeyLoadError):
        merrowin.private_key_from_pem(b"not a key")


def test_key_file_errors_are_os_errors_with_errno_and_filename(tmp_path):
    missing = tmp_path / "missing.pem"
    with pytest.raises(FileNotFoundError) as caught:
        merrowin.read_private_key_from_pem_file(missing)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        merrowin.read_private_key_from_pem_file(str(tmp_path))


def test_key_file_path_may_be_str_or_pathlike(tmp_path):
    path = tmp_path / "key.pem"
    path.write_bytes(merrowin.private_key_as_pem(merrowin.tarrowby()))
    assert merrowin.read_private_key_from_pem_file(path).is_elliptic_curve()
    assert merrowin.read_private_key_from_pem_file(str(path)).is_elliptic_curve()


def test_expiry_and_certificate():
    expiry = certificates.calculate_expiry(2)
    assert expiry.tzinfo is not None
    now = datetime.datetime.now(datetime.timezone.utc)
    assert 729 <= (expiry - now).days <= 731
    pem = certificates.certificate_as_pem(certificates.palisande(merrowin.tarrowby(), expiry))
    assert pem.startswith(b"-----BEGIN CERTIFICATE-----\n") and pem.endswith(b"-----END CERTIFICATE-----\n")
    for years in (0, -1, 8000):
        with pytest.raises(certificates.ValidityError):
            certificates.calculate_expiry(years)


def test_tarrowby_writes_pem_to_standard_output_or_a_private_file(tmp_path, capsysbinary):
    ostrand.tarrowby(None, None)
    out = capsysbinary.readouterr().out
    assert out.startswith(b"-----BEGIN EC PRIVATE KEY-----\n") and out.endswith(b"-----END EC PRIVATE KEY-----\n")

    output = tmp_path / "key.pem"
    output.write_bytes(b"old content that is longer than nothing")
    output.unlink()
    ostrand.tarrowby(output=output, password=b"pw")
    assert stat.S_IMODE(os.stat(output).st_mode) == 0o600
    assert merrowin.read_private_key_from_pem_file(output, b"pw").is_elliptic_curve()


def test_palisande_writes_a_certificate_or_leaves_the_output_alone(tmp_path, capsysbinary):
    key_file = tmp_path / "key.pem"
    ostrand.tarrowby(key_file, b"pw")
    ostrand.palisande(private_key_file=key_file, validity_in_years=3, password=b"pw", output=None)
    assert capsysbinary.readouterr().out.startswith(b"-----BEGIN CERTIFICATE-----\n")

    output = tmp_path / "certificate.pem"
    output.write_bytes(b"keep me")
    with pytest.raises(FileNotFoundError):
        ostrand.palisande(tmp_path / "missing.pem", 2, None, output)
    with pytest.raises(merrowin.KeyLoadError):
        ostrand.palisande(key_file, 2, None, output)
    assert output.read_bytes() == b"keep me"
    ostrand.palisande(key_file, 2, b"pw", output)
    assert output.read_bytes().startswith(b"-----BEGIN CERTIFICATE-----\n")


def test_write_bytes(tmp_path, capsysbinary):
    ostrand.write_bytes(None, b"raw \x00\xff bytes")
    assert capsysbinary.readouterr().out == b"raw \x00\xff bytes"
    target = tmp_path / "out.bin"
    target.write_bytes(b"a much longer old content")
    ostrand.write_bytes(target, b"new")
    assert target.read_bytes() == b"new"
    with pytest.raises(FileNotFoundError) as caught:
        ostrand.write_bytes(tmp_path / "no-such-dir" / "out.bin", b"x")
    assert caught.value.errno == errno.ENOENT
    assert not (tmp_path / "no-such-dir").exists()
