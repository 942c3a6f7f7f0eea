"""What a programmer sees of the module from the interpreter."""

import importlib


def test_module_has_a_docstring():
    assert importlib.import_module("nubera.serve").__doc__
