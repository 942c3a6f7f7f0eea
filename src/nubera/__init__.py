"""nubera: client side of a cloud GPU execution service.

Importing the package does nothing; each module is imported on its own:
``nubera.overflow``, ``nubera.workspace``, ``nubera.stash``, ``nubera.pool``,
``nubera.serve`` and ``nubera._depth_act``.
"""
