# The resolving wrapper of nubera.stash: in the worker, fetches the stored
# arguments of one call and calls the function with them (see offload.cpp).
# Compiled at import by the module and sent by value: self-contained, its
# imports inside.


def _resolving_wrapper(_original_func, _arg_refs, _kwarg_refs, _api_url):
    def _resolve_and_call(*call_args, **call_kwargs):
        import os
        import random
        import re
        import time
        from email.utils import parsedate_to_datetime
        from urllib.parse import quote

        import cloudpickle
        import httpx

        def attempts():
            # The stash's attempt setting, as the worker's environment has it.
            try:
                return max(1, int(os.environ.get("OSTIARY_DATA_UPLOAD_MAX_RETRIES", "5")))
            except ValueError:
                return 5

        def retry_after_seconds(value):
            # delay-seconds or an HTTP date, within 0 to 60; None when unusable.
            if not isinstance(value, str):
                return None
            text = value.strip()
            if text.isascii() and text.isdecimal():
                return min(float(text) if len(text) <= 6 else 60.0, 60.0)
            try:
                when = parsedate_to_datetime(text)
            except (TypeError, ValueError, IndexError):
                return None
            if when.tzinfo is None:
                return None
            left = (when - when.now(when.tzinfo)).total_seconds()
            return min(max(left, 0.0), 60.0) if left == left else 0.0

        def pause(attempt, retry_after):
            seconds = retry_after_seconds(retry_after)
            if seconds is None:
                base = min(0.5 * 2**attempt, 30.0)
                seconds = base * 0.5 + random.random() * base * 0.5
            time.sleep(seconds)

        def get(url):
            # The service's retry rules: a 429, 502, 503 or 504, or a
            # connection lost before the whole answer came, is tried again
            # after the pause Retry-After asks for, else a growing backoff.
            tries = attempts()
            for attempt in range(tries):
                more = attempt < tries - 1
                try:
                    resp = httpx.get(url, follow_redirects=True, timeout=600.0)
                except (httpx.NetworkError, httpx.RemoteProtocolError):
                    if not more:
                        raise
                    pause(attempt, None)
                    continue
                if more and resp.status_code in (429, 502, 503, 504):
                    pause(attempt, resp.headers.get("retry-after"))
                    continue
                return resp

        def fetch(key):
            segment = quote(str(key), safe="")
            segment = {".": "%2E", "..": "%2E%2E"}.get(segment, segment)
            resp = get(str(_api_url) + "/v1/data/" + segment)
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
