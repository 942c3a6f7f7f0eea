# The resolving wrapper of nubera.stash: in the worker, fetches the stored
# arguments of one call and calls the function with them (see offload.cpp).
# Compiled at import by the module and sent by value: self-contained, its
# imports inside.


def _resolving_wrapper(_original_func, _arg_refs, _kwarg_refs, _api_url):
    def _resolve_and_call(*call_args, **call_kwargs):
        import re
        from urllib.parse import quote

        import cloudpickle
        import httpx

        def fetch(key):
            segment = quote(str(key), safe="")
            segment = {".": "%2E", "..": "%2E%2E"}.get(segment, segment)
            resp = httpx.get(
                str(_api_url) + "/v1/data/" + segment, follow_redirects=True, timeout=600.0
            )
            try:
                resp.raise_for_status()
            except httpx.HTTPStatusError as exc:
                text = re.sub(
                    r"(\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s'\"?#]*)\?[^\s'\"#]*",
                    r"\1?<redacted>",
                    str(exc),
                )
                raise httpx.HTTPStatusError(
                    text, request=exc.request, response=exc.response
                ) from None
            return cloudpickle.loads(resp.content)

        resolved_args = list(call_args)
        resolved_kwargs = dict(call_kwargs)
        for position, key in _arg_refs.items():
            resolved_args[position] = fetch(key)
        for name, key in _kwarg_refs.items():
            resolved_kwargs[name] = fetch(key)
        return _original_func(*resolved_args, **resolved_kwargs)

    return _resolve_and_call
