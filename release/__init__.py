"""lastwrite's release: `python3 -m release` (see doc/releasing.md, "How a release runs")."""
