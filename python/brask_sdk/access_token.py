"""The dashboard's access token on the client side.

A server started with a token (``--token``, ``BRASK_TOKEN`` or ``serve(token=...)``) asks every
API request for ``Authorization: Bearer TOKEN``, where TOKEN is that token or an API key. Clients
of this package take the token as an argument or, when none is given, from ``BRASK_TOKEN``: the
hook command does, and so will any other client that talks to the server.

Only the standard library is used, so the hook command still starts quickly.
"""

from __future__ import annotations

import os
import re

VARIABLE = "BRASK_TOKEN"
# RFC 6750's b64token, as the server takes it: nothing that could end a header line.
_BEARER = re.compile(r"[A-Za-z0-9._~+/-]+=*")


def resolve(token: str | None = None) -> str | None:
    """The token to send: ``token``, else ``BRASK_TOKEN``; None when neither is set (or empty).
    ValueError for a token that is not a Bearer token."""
    chosen = token or os.environ.get(VARIABLE) or None
    if chosen is not None and not _BEARER.fullmatch(chosen):
        raise ValueError(
            "the token must be a Bearer token: one or more of A-Z a-z 0-9 - . _ ~ + /, "
            "then any number of ="
        )
    return chosen


def headers(token: str | None) -> dict[str, str]:
    """The request headers that carry ``token`` (none for None)."""
    return {} if token is None else {"Authorization": f"Bearer {token}"}
