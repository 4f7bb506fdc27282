"""gpg as the release and the lasting site run it: one way to sign, one way to read keys' fingerprints."""


def signing(key, *arguments):
    """gpg's command that signs with the key, armoured, over SHA-512: detached (--detach-sign), or
    around the text (--clearsign); `arguments` say which, and the files."""
    return ["gpg", "--batch", "--yes", "--quiet", "--local-user", key, "--digest-algo", "SHA512", "--armor",
            *arguments]


def secret_keys(key):
    """gpg's command that lists the secret keys that `key` (a gpg search string) names, in colons form."""
    return ["gpg", "--batch", "--with-colons", "--list-secret-keys", "--", key]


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
