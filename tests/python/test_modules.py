"""The package's shape: submodules, constants, argument types, and stubs that match."""

import ast
import importlib
import pathlib
import sys

import pytest

import norvan

SUBMODULES = [
    "norvan.signing.merrowin",
    "norvan.signing.certificates",
    "norvan.signing.mime",
    "norvan.signing.brisvale",
    "norvan.signing.pkcs11",
    "norvan.api.ostrand",
    "norvan.binary_image.drovane",
    "norvan.binary_image.kelvory",
    "norvan.binary_image.docker",
    "norvan.verification",
]


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_imports_every_way(name):
    module = importlib.import_module(name)
    parent_name, _, leaf = name.rpartition(".")
    assert module.__name__ == name
    assert sys.modules[name] is module
    assert getattr(importlib.import_module(parent_name), leaf) is module
    exec(f"import {name}", {})
    namespace = {}
    exec(f"from {parent_name} import {leaf}", namespace)
    assert namespace[leaf] is module


def test_constants():
    from norvan.binary_image import drovane
    from norvan.signing import certificates, merrowin

    assert certificates.DEFAULT_EXPIRY_IN_YEARS == 2
    assert (merrowin.RSA_KEY_SIZE, merrowin.RSA_PUBLIC_EXPONENT) == (4096, 65537)
    assert drovane.BUILD_SYSTEM == (
        '\n    [build-system]\n    build-backend = "hatchling.build"\n    requires = ["hatchling"]\n    '
    )
    assert drovane.DISABLE_KEY_RING == "\n   [publish.index]\n   disable = true\n   "
    assert "[tool.setuptools]" in drovane.DISABLE_MULTIPLE_PACKAGES


def test_error_classes_form_the_documented_hierarchy():
    from norvan.binary_image import drovane
    from norvan.signing import brisvale, merrowin, mime
    from norvan.verification import VerificationError

    assert issubclass(VerificationError, Exception)
    assert brisvale.VerificationError is VerificationError
    assert mime.VerificationError is VerificationError
    for cls in (brisvale.HashValueError, brisvale.SignatureError, brisvale.CertificateError):
        assert cls.__bases__ == (VerificationError,)
        assert cls.__module__ == "norvan.signing.brisvale"
    from norvan.api import ostrand
    from norvan.signing import pkcs11

    for cls in (brisvale.MalformedSignatureError, brisvale.InvalidTrustedCertificateError, merrowin.KeyLoadError,
                mime.MessageFormatError, drovane.ConversionError, norvan.OpenSSLError,
                brisvale.InvalidRevocationListError, brisvale.PolicyError, brisvale.TimeFormatError,
                pkcs11.TokenError, ostrand.RequestInputError):
        assert issubclass(cls, ValueError) and not issubclass(cls, VerificationError)
    assert issubclass(drovane.MissingKeyError, KeyError)
    assert norvan.OpenSSLError.__module__ == "norvan"


def test_wrong_types_are_type_errors(signer, tmp_path):
    from norvan.api import ostrand
    from norvan.binary_image import docker
    from norvan.signing import brisvale, certificates, merrowin, mime

    wrong_calls = [
        lambda: merrowin.private_key_from_pem("-----BEGIN EC PRIVATE KEY-----"),
        lambda: merrowin.private_key_from_pem(b"x", password="secret"),
        lambda: merrowin.read_private_key_from_pem_file(42),
        lambda: mime.sign_payload(signer.certificate.decode(), signer.key, b"x"),
        lambda: mime.sign_payload(signer.certificate, "key", b"x"),
        lambda: mime.verify_signed_smime(b"message"),
        lambda: mime.verify_signed_smime("message", [signer.certificate.decode()]),
        lambda: brisvale.verify(b"", b"", "certs"),
        lambda: ostrand.tarrowby(None, "secret"),
        lambda: ostrand.palisande(tmp_path / "key.pem", "2", None, None),
        lambda: ostrand.palisande(tmp_path / "key.pem", 2.0, None, None),
        lambda: ostrand.write_bytes(None, "text"),
        lambda: certificates.palisande(signer.key, "2030-01-01"),
        lambda: docker.run_subprocess(object(), "true"),
        lambda: docker.build_docker_image(object(), b"name", "FROM scratch"),
    ]
    for call in wrong_calls:
        with pytest.raises(TypeError):
            call()


def test_keyword_arguments_use_the_documented_names(signer):
    from norvan.signing import brisvale, mime

    message = mime.sign_payload(certificate=signer.certificate, private_key=signer.key, payload=b"hi\n")
    assert mime.verify_signed_smime(smime_message=message.decode(), trusted_certs=[signer.certificate]) == b"hi\n"
    record = brisvale.VerifyData(trustedCerts=[signer.certificate], systemCertsPath=None)
    assert isinstance(record, brisvale.VerifyData)


STUB_ROOT = pathlib.Path(norvan.__file__).parent


def stub_names(path):
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, ast.ImportFrom):
            # In a stub only `from m import X as X` re-exports X.
            names.update(alias.name for alias in node.names if alias.asname == alias.name)
    return {name for name in names if not name.startswith("_")}


@pytest.mark.parametrize("name", SUBMODULES)
def test_stub_declares_exactly_the_public_names(name):
    module = importlib.import_module(name)
    stub = STUB_ROOT.joinpath(*name.split(".")[1:]).with_suffix(".pyi")
    assert stub.is_file(), f"no stub {stub}"
    public = {attr for attr in vars(module) if not attr.startswith("_")}
    assert stub_names(stub) == public


def test_package_is_typed():
    assert (STUB_ROOT / "py.typed").is_file()
    for package in ("signing", "api", "binary_image"):
        assert (STUB_ROOT / package / "__init__.pyi").is_file()
