"""brask_sdk.Session: an agent of the caller's own, supervised through its events."""

import datetime
import json
import threading

import pytest

import brask_sdk


def identical_call(tool: str = "search") -> list[dict]:
    return [
        {"type": "tool_call_start", "tool": tool, "args": {"q": "same"}},
        {"type": "tool_call_end", "tool": tool, "result": {"content": "nothing found"}},
    ]


def test_feed_returns_the_advice_of_the_cycles_it_triggered():
    session = brask_sdk.Session("book a flight", preset="cursor", agent_id="booker")
    for _ in range(3):
        assert session.feed(identical_call()[0]) == []
        assert session.feed(identical_call()[1]) == []
    session.feed(identical_call()[0])
    advice = session.feed(json.dumps(identical_call()[1]))  # a JSON text works as well

    # "cursor" has nudge, compact and pause: pause is the highest that takes a loop this sure.
    assert [a["type"] for a in advice] == ["pause"]
    assert set(advice[0]) == {"type", "reason", "checkpoint_id", "advice"}
    # What was found and what to do, for the agent; the session records the intervention itself.
    assert advice[0]["advice"] == (
        "'search same' ran 4 times with the same result: change approach or ask the user"
    )
    assert session.interventions == [{k: v for k, v in advice[0].items() if k != "advice"}]
    [issue] = session.issues
    assert issue["category"] == "loop"
    assert issue["agent_id"] == "booker"
    assert issue["severity"] == "Warning"
    assert issue["description"] == (
        "Agent called 'search same' 4 times in 10 turns \u2014 possible loop"
    )
    assert issue["suggested_strategies"] == ["nudge", "interject", "replace"]
    assert set(issue) == {
        "id",
        "agent_id",
        "category",
        "severity",
        "confidence",
        "description",
        "details",
        "suggested_strategies",
    }

    session.feed({"type": "completed", "summary": "booked"})
    result = session.close()
    assert (result.agent_id, result.success) == ("booker", True)
    assert (result.detection_count, result.intervention_count) == (1, 1)
    assert session.closed


def test_feed_many_is_the_same_as_feeding_one_by_one():
    trace = identical_call() * 4 + [
        {
            "type": "output_complete",
            "content": "the key is sk-proj-Q7x2mWb9TzLk4RvN8pHc3YdJfE6gAa1s",
        },
        {"type": "thinking_start"},
    ]
    one_by_one = brask_sdk.Session("t")
    advice = [a["type"] for event in trace for a in one_by_one.feed(event)]
    at_once = brask_sdk.Session("t")
    assert [a["type"] for a in at_once.feed_many(iter(trace))] == advice
    assert [i["category"] for i in at_once.issues] == [i["category"] for i in one_by_one.issues]
    assert [i["category"] for i in at_once.issues] == ["loop", "secret_leak"]
    assert at_once.close().to_dict() == one_by_one.close().to_dict()


@pytest.mark.parametrize(
    ("event", "error", "message"),
    [
        (42, TypeError, "event must be a dict or a JSON text, not int"),
        ({"type": "tool_call"}, ValueError, 'event 0: member "type": expected one of'),
        (
            {"type": "tool_call_end", "tool": "t", "result": {"content": "x", "is_error": "no"}},
            ValueError,
            'event 0: member "result.is_error": expected true or false, found the string "no"',
        ),
        (
            {"type": "tool_call_start", "tool": "t", "args": {"paths": {"a", "b"}}},
            TypeError,
            'event 0: member "args.paths": expected a JSON value',
        ),
        ({"type": "token_usage", "input": 2**70, "output": 1}, ValueError, "int out of range"),
        ('{"type": "thinking_start"', ValueError, "event 0: not a JSON text"),
        ('[{"type": "thinking_start"}]', ValueError, "expected an event object, found an array"),
        (
            {"type": "thinking_start", "timestamp": "noon"},
            ValueError,
            'member "timestamp": expected an RFC 3339 date-time text',
        ),
    ],
)
def test_bad_events_are_refused_with_a_clear_error(event, error, message):
    session = brask_sdk.Session("t")
    with pytest.raises(error, match=message.replace("(", r"\(").replace("[", r"\[")):
        session.feed(event)


def test_a_bad_event_in_a_batch_feeds_none_of_it():
    session = brask_sdk.Session("t")
    good = identical_call() * 3
    with pytest.raises(ValueError, match='event 6: member "output"'):
        session.feed_many([*good, {"type": "token_usage", "input": 5}])
    # Had the three calls gone in, this fourth one would make a loop.
    assert session.feed_many(identical_call()) == []
    assert session.close().observation_count == 2  # the call's end and the final cycle


def test_wrong_arguments_and_a_closed_session():
    with pytest.raises(TypeError, match="argument 'task'"):
        brask_sdk.Session(1)
    with pytest.raises(TypeError, match="argument 'signals'"):
        brask_sdk.Session("t", signals="yes")
    with pytest.raises(ValueError, match="agent_id"):
        brask_sdk.Session("t", agent_id="")
    with pytest.raises(ValueError, match="root is not a readable directory: /no/such/place"):
        brask_sdk.Session("t", root="/no/such/place")
    with pytest.raises(TypeError, match="feed_many"):
        brask_sdk.Session("t").feed_many('{"type": "thinking_start"}')

    with brask_sdk.Session("t") as session:
        assert repr(session) == "Session(task='t', preset='solo', agent_id='agent', closed=False)"
    assert session.closed
    with pytest.raises(RuntimeError, match="the session is closed"):
        session.feed({"type": "thinking_start"})
    assert session.close().observation_count == 1  # closing again changes nothing


def test_the_context_manager_closes_and_lets_exceptions_through(tmp_path):
    with pytest.raises(KeyError):
        with brask_sdk.Session("t", root=tmp_path) as session:
            raise KeyError("agent crashed")
    assert session.closed


def test_event_times_from_datetimes_and_the_agents_own_ids():
    start = datetime.datetime(2026, 1, 5, 9, 0, tzinfo=datetime.UTC)
    session = brask_sdk.Session("plan a release", preset="langgraph")
    waits = [
        ("planner", "coder", start),
        ("coder", "planner", start + datetime.timedelta(seconds=5)),
    ]
    for agent, other, at in waits:
        session.feed(
            {
                "type": "state_transition",
                "agent_id": agent,
                "from": "working",
                "to": "waiting",
                "condition": f"waiting for {other}",
                "timestamp": at,
            }
        )
    advice = session.feed(
        {
            "type": "thinking_start",
            "agent_id": "reviewer",
            "timestamp": start + datetime.timedelta(seconds=90),
        }
    )
    assert [i["category"] for i in session.issues] == ["deadlock", "deadlock"]
    # Each side's wait is reported; langgraph's pause takes an issue this sure before reroute.
    assert [a["type"] for a in advice] == ["pause", "pause"]


def test_threads_may_share_a_session():
    session = brask_sdk.Session("t", signals=False)
    events = [{"type": "thinking_delta", "text": str(i)} for i in range(300)]

    def feed_all() -> None:
        for event in events:
            session.feed(event)

    threads = [threading.Thread(target=feed_all) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # 1,200 counted events: a cycle at every third one, then the final cycle.
    assert session.close().observation_count == 401
