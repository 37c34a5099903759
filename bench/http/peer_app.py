"""The uvicorn + Starlette peer of the HTTP benchmark: the same three routes answering the same
JSON bytes as the dashboard server. Started by run.py as `uvicorn peer_app:app`; the answers
are read from the directory named by BRASK_BENCH_DOCS."""

from __future__ import annotations

import os
import uuid
from pathlib import Path

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

DOCS = Path(os.environ["BRASK_BENCH_DOCS"])
READINESS = (DOCS / "readiness.json").read_bytes()
SESSIONS = (DOCS / "sessions.json").read_bytes()
created: dict[str, dict] = {}


async def readiness(_: Request) -> Response:
    return Response(READINESS, media_type="application/json")


async def sessions(request: Request) -> Response:
    if request.method == "POST":
        body = await request.json()
        session_id = str(uuid.uuid4())
        created[session_id] = body
        return JSONResponse({"id": session_id, "status": "running"})
    return Response(SESSIONS, media_type="application/json")


app = Starlette(
    routes=[
        Route("/api/v1/health/readiness", readiness),
        Route("/api/v1/sessions", sessions, methods=["GET", "POST"]),
    ]
)
