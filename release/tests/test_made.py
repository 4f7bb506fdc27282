def test_made(signed):
    assert signed.dist.is_dir()


def test_varied(varied):
    assert varied.dist.is_dir()
