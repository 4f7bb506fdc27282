"""The failure that publishing and its channels report: one line, which says what failed."""


class PublishError(Exception):
    """A step of publishing that failed, said in one line."""
