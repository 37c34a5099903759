"""Sessions kept by a dashboard server: ``brask_sdk.Session(task, server=URL)``.

A remote session has the methods and results of an in-process one, but the harness runs in the
dashboard server, so the session is listed, streamed and audited there like any other. Events go
to the server's external-session routes over one kept-alive HTTP connection; feeds made at the
same time from several threads go together in one request. Interventions come back in the
answers, pause and resume sent from the dashboard among them.

Supervision must never stop the agent by accident: when the server cannot be reached, is slower
than ``timeout`` or refuses the session, the session warns once, drops the events it cannot send
and returns no intervention (the agent runs unsupervised), trying again every few seconds. With
``fail_closed=True`` it raises :class:`SupervisorUnavailable` instead.

Only the standard library is used.
"""

from __future__ import annotations

import http.client
import importlib
import json
import logging
import os
import threading
import time
import urllib.parse
from collections import deque
from collections.abc import Iterable
from os import PathLike
from types import TracebackType
from typing import Any, Literal

from brask_sdk import access_token

# The extension module, read at run time (its types are declared in brask_sdk's stubs).
_native: Any = importlib.import_module("brask_sdk._native")

__all__ = ["RETRY_SECONDS", "RemoteSession", "SupervisorUnavailable"]

log = logging.getLogger(__name__)

# How long a session that lost its server waits before it tries again (events meanwhile are
# dropped, so an agent does not wait on a dead server at every step).
RETRY_SECONDS = 5.0
# What the server takes in one request: 10,000 events and 1 MiB of body; a batch is cut below.
_MAX_BATCH_EVENTS = 10_000
_MAX_BODY_BYTES = 1024 * 1024
_BATCH_BYTES = 900 * 1024
# An event too big for one request has its long texts cut to this, as the server would cut them.
_CUT_TEXT_BYTES = 64 * 1024
_CUT_MARK = "... (cut, {} bytes in all)"
# What the session keeps, as an in-process one does.
_MAX_KEPT = 10_000
_API = "/api/v1/sessions"
_NOT_AN_EVENT = "event must be a dict or a JSON text, not {}"
_NOT_EVENTS = "feed_many() takes an iterable of events (dicts or JSON texts), not {}"
_CLOSED = "the session is closed"
_APPROVALS = "/api/v1/approvals"
# A held call's answer may come as late as the server's approval timeout; the request waits that
# long and this much more.
_APPROVAL_MARGIN_SECONDS = 10.0
_ENDED = "the session has ended on the server: {}"


class SupervisorUnavailable(ConnectionError):
    """The dashboard server could not take the session's events (``fail_closed=True``)."""


class _Refused(Exception):
    """The server answered, but not with what was asked: status and its error text."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


class _Pending:
    """One feed waiting for its answer."""

    __slots__ = ("events", "done", "error")

    def __init__(self, events: list[bytes]) -> None:
        self.events = events
        self.done = False
        self.error: BaseException | None = None


def _event_text(event: Any, index: int) -> bytes:
    """One event as the JSON text sent: a dict serialised, or a JSON text checked."""
    if isinstance(event, str):
        try:
            value = json.loads(event)
        except ValueError as error:
            raise ValueError(f"event {index}: not a JSON text: {error}") from None
    elif isinstance(event, dict):
        value = event
    else:
        raise TypeError(_NOT_AN_EVENT.format(type(event).__name__))
    try:
        text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    except (TypeError, ValueError) as error:
        raise ValueError(f"event {index}: not JSON: {error}") from None
    data = text.encode("utf-8", "surrogatepass")
    if len(data) > _BATCH_BYTES:
        data = json.dumps(_cut_texts(value), ensure_ascii=False).encode("utf-8", "surrogatepass")
    return data


def _cut_texts(value: Any) -> Any:
    """The value with every text longer than _CUT_TEXT_BYTES cut, saying how long it was."""
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogatepass")
        if len(data) <= _CUT_TEXT_BYTES:
            return value
        kept = data[:_CUT_TEXT_BYTES].decode("utf-8", "ignore")
        return kept + _CUT_MARK.format(len(data))
    if isinstance(value, dict):
        return {key: _cut_texts(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_cut_texts(item) for item in value]
    return value


class RemoteSession:
    """A session kept by the dashboard server at ``server``; see :mod:`brask_sdk.remote`.

    Made by ``brask_sdk.Session(task, ..., server=URL)``. ``token`` (None: ``BRASK_TOKEN``) is
    the server's access token or an API key. ``timeout`` bounds each request, in seconds.
    """

    def __init__(
        self,
        task: str,
        preset: str = "solo",
        agent_id: str = "agent",
        signals: bool = True,
        root: str | PathLike[str] = ".",
        *,
        check_calls: bool = False,
        server: str,
        token: str | None = None,
        fail_closed: bool = False,
        timeout: float = 2.0,
    ) -> None:
        for name, value in (("task", task), ("preset", preset), ("agent_id", agent_id)):
            if not isinstance(value, str):
                raise TypeError(f"argument '{name}': expected str, got {type(value).__name__}")
        if not agent_id:
            raise ValueError("argument 'agent_id': must not be empty")
        if signals is not True:
            raise ValueError("a session kept by the dashboard server always runs the signals")
        if not isinstance(timeout, int | float) or not timeout > 0:
            raise ValueError("argument 'timeout': must be a number of seconds above 0")
        url = urllib.parse.urlsplit(server)
        if url.scheme not in ("http", "https") or not url.hostname:
            raise ValueError(f"argument 'server': expected http://HOST[:PORT], got {server!r}")
        self.task = task
        self.preset = preset
        self.agent_id = agent_id
        self.server = server
        self.fail_closed = fail_closed
        self._check_calls = bool(check_calls)
        self._timeout = float(timeout)
        self._root = os.path.abspath(os.fspath(root))
        self._root_given = os.fspath(root) != "."
        self._host = url.hostname
        self._port = url.port
        self._https = url.scheme == "https"
        self._prefix = url.path.rstrip("/")
        self._headers = {
            "Content-Type": "application/json",
            **access_token.headers(access_token.resolve(token)),
        }

        self._cond = threading.Condition()
        self._queue: deque[_Pending] = deque()
        self._queued_events = 0
        self._sending = False
        self._connection: http.client.HTTPConnection | None = None
        self._reused = False
        self._id: str | None = None
        self._gone: str | None = None  # why the server no longer takes this session's events
        self._ended: str | None = None  # the server ended the session (its status)
        self._down_until = 0.0
        self._warned = False
        self._dropped = 0
        self._inbox: list[dict[str, Any]] = []
        self._interventions: deque[dict[str, Any]] = deque(maxlen=_MAX_KEPT)
        self._issues: deque[dict[str, Any]] = deque(maxlen=_MAX_KEPT)
        self._outcome: bool | None = None
        self._result: Any = None
        self._closed = False
        with self._cond:
            self._sending = True
        try:
            self._open()
        finally:
            with self._cond:
                self._sending = False

    # What the caller sees.

    @property
    def id(self) -> str | None:
        """The session's id on the server (None while it could not be made there)."""
        return self._id

    @property
    def supervised(self) -> bool:
        """Whether the server is taking this session's events."""
        return self._id is not None and self._gone is None and self._ended is None

    @property
    def dropped_event_count(self) -> int:
        """Events that could not be sent (the server was down, slow or had let the session go)."""
        return self._dropped

    @property
    def interventions(self) -> list[dict[str, Any]]:
        """Every intervention the answers brought, oldest first (the latest 10,000)."""
        with self._cond:
            return [
                {k: v for k, v in item.items() if k != "advice"} for item in self._interventions
            ]

    @property
    def issues(self) -> list[dict[str, Any]]:
        """Every issue the answers brought, oldest first (the latest 10,000)."""
        with self._cond:
            return list(self._issues)

    @property
    def closed(self) -> bool:
        return self._closed

    def feed(self, event: dict[str, Any] | str) -> list[dict[str, Any]]:
        """Feed one event; returns the interventions that came back, each with its "advice"."""
        return self._submit([_event_text(event, 0)])

    def feed_many(self, events: Iterable[dict[str, Any] | str]) -> list[dict[str, Any]]:
        """Feed events in order, in one request, all or nothing; returns the interventions."""
        if isinstance(events, str | bytes | dict):
            raise TypeError(_NOT_EVENTS.format(type(events).__name__))
        try:
            items = list(events)
        except TypeError:
            raise TypeError(_NOT_EVENTS.format(type(events).__name__)) from None
        texts = [_event_text(event, index) for index, event in enumerate(items)]
        if not texts:
            return self._submit([])
        answers: list[dict[str, Any]] = []
        # More than one request holds is sent in several, in order.
        for chunk in _chunks(texts):
            answers += self._submit(chunk)
        return answers

    def close(self) -> Any:
        """End the session on the server; returns its ``HarnessRunResult``. Closing again
        changes nothing. Without the server, the result is made of what the answers said."""
        with self._cond:
            while self._sending:
                self._cond.wait()
            if self._closed:
                return self._result
            self._closed = True
            self._sending = True
        try:
            self._result = self._finish()
        finally:
            with self._cond:
                self._sending = False
                self._cond.notify_all()
            self._disconnect()
        return self._result

    def __enter__(self) -> RemoteSession:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]:
        self.close()
        return False

    def __repr__(self) -> str:
        return (
            f"Session(task={self.task!r}, preset={self.preset!r}, agent_id={self.agent_id!r}, "
            f"closed={self._closed}, server={self.server!r}, id={self._id!r})"
        )

    def request_approval(
        self, tool_name: str, arguments: Any, *, escalated: bool = False, reason: str = ""
    ) -> dict[str, Any]:
        """Asks the server whether the tool call may run, waiting while a person decides on the
        dashboard (calls the supervisor escalated, ``escalated=True``, and calls matching the
        server's ``--approve`` patterns are held). Answers the server's JSON: "decision" is
        "allow", "deny" (with the person's "reason") or "ask" (nobody answered in time, or
        nobody is asked on the dashboard), and "decided_by" says who. A server that cannot be
        reached answers "allow" (the agent goes on unsupervised, with a warning) or, with
        ``fail_closed``, raises :class:`SupervisorUnavailable`."""
        body = json.dumps(
            {
                "session_id": self._id,
                "tool_name": tool_name,
                "arguments": arguments,
                "escalated": escalated,
                **({"reason": reason} if reason else {}),
            },
            default=str,
        ).encode()
        kind = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
        try:
            if self._id is None:
                raise ConnectionError("the session could not be made on the server")
            settings = self._one_request(kind, "GET", _APPROVALS + "?session=-", None, None)
            timeout = float(settings.get("timeout_seconds") or 0) + _APPROVAL_MARGIN_SECONDS
            return self._one_request(kind, "POST", _APPROVALS, body, timeout)
        except (OSError, http.client.HTTPException, ValueError, _Refused) as error:
            reason_text = error.message if isinstance(error, _Refused) else _reason(error)
            if self.fail_closed:
                raise SupervisorUnavailable(
                    f"no approval from the dashboard at {self.server}: {reason_text}"
                ) from None
            log.warning("no approval from the dashboard at %s: %s", self.server, reason_text)
            return {"held": False, "decision": "allow", "decided_by": "", "reason": reason_text}

    def _one_request(
        self, kind: Any, method: str, path: str, body: bytes | None, timeout: float | None
    ) -> dict[str, Any]:
        """One exchange on a connection of its own (a held call must not hold up the feeds)."""
        connection = kind(self._host, self._port, timeout=timeout or self._timeout)
        try:
            connection.request(method, self._prefix + path, body, self._headers)
            response = connection.getresponse()
            data = response.read()
        finally:
            connection.close()
        answer = json.loads(data) if data else {}
        if response.status != 200 or not isinstance(answer, dict):
            said = answer.get("error") if isinstance(answer, dict) else None
            raise _Refused(response.status, str(said or f"status {response.status}"))
        return answer

    # Feeding: one request at a time on the one connection; whoever finds none in flight sends
    # everything waiting (its own feed and those of other threads) in one.

    def _submit(self, events: list[bytes]) -> list[dict[str, Any]]:
        item = _Pending(events)
        with self._cond:
            if self._closed:
                raise RuntimeError(_CLOSED)
            if self._queued_events + len(events) > _MAX_BATCH_EVENTS and self._queue:
                # The bound on what waits: a server this far behind is treated as down.
                error = self._unavailable(
                    "is too slow: too many events wait to be sent", len(events)
                )
                if error is not None:
                    raise error
                return []
            self._queue.append(item)
            self._queued_events += len(events)
            while not item.done:
                if self._sending:
                    self._cond.wait()
                    continue
                self._sending = True
                batch = self._take_batch()
                self._cond.release()
                try:
                    self._send(batch)
                finally:
                    self._cond.acquire()
                    self._sending = False
                    self._cond.notify_all()
            if item.error is not None:
                raise item.error
            chosen, self._inbox = self._inbox, []
            return chosen

    def _take_batch(self) -> list[_Pending]:
        batch = [self._queue.popleft()]
        size = sum(len(e) for e in batch[0].events)
        count = len(batch[0].events)
        while self._queue:
            following = self._queue[0]
            more = sum(len(e) for e in following.events)
            if count + len(following.events) > _MAX_BATCH_EVENTS or size + more > _BATCH_BYTES:
                break
            batch.append(self._queue.popleft())
            size += more
            count += len(following.events)
        self._queued_events -= count
        return batch

    def _send(self, batch: list[_Pending]) -> None:
        """Sends a batch and settles each of its feeds (called with no lock held)."""
        try:
            self._send_settled(batch)
        except BaseException as error:  # noqa: BLE001 - a waiting feed must always be woken
            for item in batch:
                if not item.done:
                    item.error, item.done = error, True
            if not isinstance(error, Exception):
                raise

    def _send_settled(self, batch: list[_Pending]) -> None:
        count = sum(len(item.events) for item in batch)
        if self._closed_for_events(batch, count):
            return
        body = b"[" + b",".join(e for item in batch for e in item.events) + b"]"
        try:
            answer = self._request("POST", f"{_API}/{self._id}/events", body)
        except _Refused as refused:
            if refused.status in (400, 413) and len(batch) > 1:
                # Feeds of several threads went together: each learns of its own bad event.
                for item in batch:
                    self._send_settled([item])
                return
            if refused.status in (400, 413):
                batch[0].error, batch[0].done = ValueError(refused.message), True
                return
            if refused.status == 409:
                self._ended = refused.message
                for item in batch:
                    item.error, item.done = RuntimeError(_ENDED.format(refused.message)), True
                return
            if refused.status == 404:
                self._gone = "the server has let the session go"
            self._fail(batch, count, refused.message)
            return
        except (OSError, http.client.HTTPException, ValueError) as error:
            self._fail(batch, count, _reason(error))
            return
        with self._cond:
            for intervention in answer.get("interventions", []):
                self._inbox.append(intervention)
                self._interventions.append(intervention)
            self._issues.extend(answer.get("issues", []))
        for item in batch:
            for text in item.events:
                self._note_outcome(text)
            item.done = True
        status = answer.get("status", "running")
        if status != "running":
            self._ended = status

    def _closed_for_events(self, batch: list[_Pending], count: int) -> bool:
        """Settles the batch at once when it cannot be sent now; True if so."""
        if self._ended is not None:
            error = RuntimeError(_ENDED.format(self._ended))
            for item in batch:
                item.error, item.done = error, True
            return True
        if self._gone is None and self._id is None and time.monotonic() >= self._down_until:
            self._open()
        if self._gone is not None or self._id is None or time.monotonic() < self._down_until:
            self._fail(batch, count, self._gone or "the server is not taking events")
            return True
        return False

    def _fail(self, batch: list[_Pending], count: int, reason: str) -> None:
        """The batch could not be sent: fail open (drop it, warn once) or closed (raise)."""
        error = self._unavailable(reason, count)
        for item in batch:
            item.error, item.done = error, True

    def _unavailable(self, reason: str, count: int) -> SupervisorUnavailable | None:
        if time.monotonic() >= self._down_until:
            self._down_until = time.monotonic() + RETRY_SECONDS
        if self.fail_closed:
            return SupervisorUnavailable(f"the dashboard at {self.server} {reason}")
        self._dropped += count
        if not self._warned:
            self._warned = True
            log.warning(
                "the dashboard at %s %s: the agent runs unsupervised%s",
                self.server,
                " ".join(reason.split())[:300],  # the server's words, on one line
                "" if self._gone else f" (tried again every {RETRY_SECONDS:g} s)",
            )
        else:
            log.debug("dropped %d events: %s", count, reason)
        return None

    def _note_outcome(self, text: bytes) -> None:
        # The agent's own word on its end, for a result made without the server.
        if b'"type":"completed"' in text or b'"type": "completed"' in text:
            self._outcome = True
        elif b'"type":"failed"' in text or b'"type": "failed"' in text:
            self._outcome = False

    # Opening and closing.

    def _open(self) -> None:
        """Makes the session on the server (fails open or raises as a feed does)."""
        spec = {
            "source": "external",
            "task": self.task,
            # The server reads other spellings ("swarm" is not one of them): the preset's name.
            "preset": _native._preset_name(self.preset),
            "agent_id": self.agent_id,
            "root": self._root,
            "check_calls": self._check_calls,
        }
        try:
            try:
                answer = self._request("POST", _API, json.dumps(spec).encode())
            except _Refused as refused:
                if refused.status != 400 or self._root_given:
                    raise
                # The server cannot read this directory (it runs elsewhere): its own then.
                del spec["root"]
                answer = self._request("POST", _API, json.dumps(spec).encode())
        except _Refused as refused:
            if refused.status == 400:
                raise ValueError(refused.message) from None
            error = self._unavailable(f"refused the session ({refused.message})", 0)
        except (OSError, http.client.HTTPException, ValueError) as failure:
            error = self._unavailable(_reason(failure), 0)
        else:
            self._id = str(answer["id"])
            if self._warned:
                log.info("the dashboard at %s takes the session's events again", self.server)
            return
        if error is not None:
            raise error

    def _finish(self) -> Any:
        if self._id is not None and self._gone is None:
            try:
                if self._ended is None:
                    answer = self._request("POST", f"{_API}/{self._id}/complete", b"")
                    self._issues.extend(answer.get("issues", []))
                else:
                    answer = self._request("GET", f"{_API}/{self._id}", None)
                result = answer.get("result")
                if isinstance(result, dict):
                    return _native._run_result(
                        str(result["agent_id"]),
                        bool(result["success"]),
                        int(result["observation_count"]),
                        int(result["detection_count"]),
                        int(result["intervention_count"]),
                    )
            except _Refused as refused:
                error = self._unavailable(f"did not close the session ({refused.message})", 0)
                if error is not None:
                    raise error from None
            except (OSError, http.client.HTTPException, ValueError, KeyError) as failure:
                error = self._unavailable(_reason(failure), 0)
                if error is not None:
                    raise error from None
        elif self.fail_closed:
            raise SupervisorUnavailable(f"the dashboard at {self.server} has no such session")
        # What the answers said: no cycle count is known here.
        return _native._run_result(
            self.agent_id, bool(self._outcome), 0, len(self._issues), len(self._interventions)
        )

    # HTTP.

    def _request(self, method: str, path: str, body: bytes | None) -> dict[str, Any]:
        """One exchange on the kept-alive connection; the answer's JSON object. Raises
        _Refused for a status other than 200, OSError and HTTPException when there is none."""
        for attempt in (0, 1):
            connection = self._connect()
            reused = self._reused
            try:
                connection.request(method, self._prefix + path, body, self._headers)
                response = connection.getresponse()
                data = response.read()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self._disconnect()
                # A server closes an idle kept-alive connection before reading what is sent on
                # it: the request was not taken, so it is sent once more on a new one.
                if reused and attempt == 0:
                    continue
                raise
            except BaseException:
                self._disconnect()
                raise
            self._reused = True
            if response.will_close:
                self._disconnect()
            try:
                answer = json.loads(data) if data else {}
            except ValueError:
                answer = {}
            if response.status != 200:
                message = answer.get("error") if isinstance(answer, dict) else None
                raise _Refused(response.status, str(message or f"status {response.status}"))
            if not isinstance(answer, dict):
                raise ValueError("the answer is not a JSON object")
            return answer
        raise AssertionError("unreachable")  # pragma: no cover

    def _connect(self) -> http.client.HTTPConnection:
        if self._connection is None:
            kind = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
            self._connection = kind(self._host, self._port, timeout=self._timeout)
            self._reused = False
        return self._connection

    def _disconnect(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None


def _chunks(texts: list[bytes]) -> Iterable[list[bytes]]:
    chunk: list[bytes] = []
    size = 0
    for text in texts:
        if chunk and (len(chunk) >= _MAX_BATCH_EVENTS or size + len(text) > _BATCH_BYTES):
            yield chunk
            chunk, size = [], 0
        chunk.append(text)
        size += len(text)
    yield chunk


def _reason(error: BaseException) -> str:
    if isinstance(error, TimeoutError):
        return "did not answer in time"
    if isinstance(error, ConnectionRefusedError):
        return "cannot be reached (connection refused)"
    return f"cannot be reached ({type(error).__name__}: {error})"
