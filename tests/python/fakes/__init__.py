"""Loopback fakes for the tests: a scripted model server (see model_server.py)."""
