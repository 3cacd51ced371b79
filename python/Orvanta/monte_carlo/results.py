"""The Python face of a finished packing run."""


class Result:
    """A finished run; wraps the compiled result object given as ``binding``.

    Attribute reads not found here are passed on to the binding object, so ``result.radii`` or
    ``result.compute_partial_pair_correlation_function(50)`` work directly.
    """

    def __init__(self, *, binding):
        self.binding = binding

    def __getattr__(self, name):
        # Only called for names this object does not have itself.
        if name == "binding":
            raise AttributeError(name)
        return getattr(self.binding, name)

    def __repr__(self):
        return f"Result(binding={self.binding!r})"
