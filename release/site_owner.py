"""The lasting site's owners' rules: the owner, group and modes that what a publish adds takes from the
site, and who may publish where (root only into what root alone may change; another user only a site
that is theirs)."""

import os
import stat

from release import KEY_FILE


class Owner:
    """The owner, group and modes that the site's files keep, taken from the site as it is."""

    def __init__(self, tree, parent):
        reference = tree if tree is not None else parent
        info = os.stat(reference)
        self.uid, self.gid = info.st_uid, info.st_gid
        umask = os.umask(0)
        os.umask(umask)
        if tree is None:
            self.uid, self.gid = os.geteuid(), os.getegid()
            self.dir_mode, self.file_mode = 0o777 & ~umask, 0o666 & ~umask
        else:
            self.dir_mode = stat.S_IMODE(info.st_mode)
            sample = tree / KEY_FILE
            self.file_mode = stat.S_IMODE(os.stat(sample).st_mode) if sample.is_file() else self.dir_mode & 0o666

    def problem(self, site, places):
        """Why this run may not give what it adds the site's owner and group; None where it may. Root
        publishes only into what root owns: in a folder that another user may change, that user could
        put a link where root is about to write, change modes or give files away, and turn it onto any
        file of the machine. Another user publishes only a site that is theirs."""
        import grp
        import pwd

        def name(lookup, number):
            try:
                return lookup(number)[0]
            except KeyError:
                return str(number)
        owner = f"{name(pwd.getpwuid, self.uid)}:{name(grp.getgrgid, self.gid)}"
        if os.geteuid() == 0:
            if self.uid != 0:
                return (f"{site} is owned by {owner}, and this publish runs as root, which writes into no folder "
                        f"that another user may change: run it as {name(pwd.getpwuid, self.uid)}")
            for place in places:
                info = os.lstat(place) if os.path.lexists(place) else None
                if info is not None and (info.st_uid != 0 or (stat.S_ISDIR(info.st_mode)
                                                              and info.st_mode & 0o022
                                                              and not info.st_mode & stat.S_ISVTX)):
                    return (f"{place} may be changed by another user than root, so this publish, which runs as "
                            f"root, refuses to write there: make it root's alone, or publish as its owner")
            return None
        if self.uid != os.geteuid() or (self.gid != os.getegid() and self.gid not in os.getgroups()):
            return (f"{site} is owned by {owner}, and this "
                    f"publish runs as {name(pwd.getpwuid, os.geteuid())}, who cannot give the files it adds that "
                    f"owner: run it as the site's owner, or as root")
        return None

    def apply(self, path, directory):
        info = os.lstat(path)
        if (info.st_uid, info.st_gid) != (self.uid, self.gid):
            os.lchown(path, self.uid, self.gid)
        if not stat.S_ISLNK(info.st_mode):
            mode = self.dir_mode if directory else self.file_mode
            if stat.S_IMODE(info.st_mode) != mode:
                os.chmod(path, mode)
