"""The release of lastwrite, as one program: doc/releasing.md says how it runs."""
