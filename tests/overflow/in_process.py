"""Client sessions for overflow tests that run an offloaded call in the
test's own process instead of a worker."""

from __future__ import annotations


class InProcessClient:
    """A client session that runs the call here, on the caller's own objects."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def _detect_local_packages(self, func, source):
        return None

    def run(self, fn, *args, **kwargs):
        return fn(*args, **kwargs)


class CopyingClient(InProcessClient):
    """Runs the call here on pickled copies, without the engine's reserved
    arguments, as a worker would."""

    def run(self, fn, *args, **kwargs):
        import cloudpickle

        from nubera import overflow as ov

        fn, args, kwargs = cloudpickle.loads(cloudpickle.dumps((fn, args, kwargs)))
        for name in ov._RESERVED:
            kwargs.pop(name, None)
        return fn(*args, **kwargs)
