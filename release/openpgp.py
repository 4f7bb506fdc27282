"""gpg as the release and the lasting site run it: one way to sign, one way to find the signing key."""
import re
from pathlib import Path

from release.errors import ReleaseError, run


def signing(key, *arguments):
    """gpg's command that signs with the key, armoured, over SHA-512: detached (--detach-sign), or
    around the text (--clearsign); `arguments` say which, and the files."""
    return ["gpg", "--batch", "--yes", "--quiet", "--local-user", key, "--digest-algo", "SHA512", "--armor",
            *arguments]


def fingerprints(listed):
    """The primary keys' fingerprints in a listing of gpg's colons form (--with-colons), in order."""
    found, primary = [], False
    for line in listed.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sec"):
            primary = True
        elif fields[0] == "fpr" and primary:
            found.append(fields[9])
            primary = False
    return found


def fingerprint(key, env):
    """The fingerprint of the one secret primary key that `key` (LASTWRITE_GPG_KEY: a fingerprint, a key
    id, an address or a name) names in env's GnuPG home; ReleaseError when it names none or several.
    The check stage resolves it once, and every signature is made with that fingerprint, so that each
    step signs with the same key, and rpm, which expands macros in a key's name, is given hexadecimal
    digits alone."""
    home = env.get("GNUPGHOME") or str(Path(env.get("HOME", "~")).expanduser() / ".gnupg")
    # gpg would make a home where there is none.
    if not Path(home).is_dir():
        raise ReleaseError(f"LASTWRITE_GPG_KEY: no GnuPG home at {home}")
    why = ""
    try:
        listed = run("gpg", "--batch", "--with-colons", "--list-secret-keys", "--", key, env=dict(env))
        found = sorted(set(fingerprints(listed)))
    except ReleaseError as error:
        found = []
        # Said where gpg failed for another reason than the key's absence (an agent it cannot reach).
        said = str(error).partition(" failed: ")[2]
        why = "" if "No secret key" in said else f" ({said})"
    if not found:
        raise ReleaseError(f"LASTWRITE_GPG_KEY: no secret key {key}{why}")
    if len(found) > 1 or not re.fullmatch(r"[0-9A-F]{40}|[0-9A-F]{64}", found[0]):
        raise ReleaseError(f"LASTWRITE_GPG_KEY ({key}) names {len(found)} secret keys ({', '.join(found)}): "
                           f"give the fingerprint of one")
    return found[0]
