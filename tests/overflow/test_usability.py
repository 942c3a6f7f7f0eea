"""What a programmer sees of the overflow module from the interpreter."""

import inspect
import pydoc

import nubera.overflow as overflow_mod


def test_module_has_a_docstring():
    assert overflow_mod.__doc__ and "overflow()" in overflow_mod.__doc__


def test_overflow_signature_names_the_sentinel_not_its_address():
    text = str(inspect.signature(overflow_mod.overflow))
    assert text.startswith("(fast=False, threshold=_UNSET,")
    assert "gpu_threshold=_UNSET" in text
    assert "object at 0x" not in pydoc.render_doc(overflow_mod.overflow)
