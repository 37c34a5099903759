"""An OpenAI Agents SDK agent supervised by a running dashboard, with no network and no key.

The model is scripted and misbehaves: after a search it mails a report that carries a deploy
token. The harness, run by the dashboard server, names the key when the call starts; the
guardrail refuses the call before the tool runs and hands the model the reason, and the run is
listed in the dashboard.

    python -m brask_sdk serve &                  # the dashboard, http://127.0.0.1:3000
    python examples/openai_agents_remote.py [--server URL]

Needs ``pip install 'brask-sdk[openai-agents]'``.
"""

from __future__ import annotations

import argparse
import json
from typing import Any

from agents import Agent, function_tool, set_tracing_disabled
from agents.items import ModelResponse
from agents.models.interface import Model
from agents.usage import Usage
from openai.types.responses import (
    ResponseFunctionToolCall,
    ResponseOutputMessage,
    ResponseOutputText,
)

import brask_sdk
from brask_sdk.integrations.openai_agents import supervise

TASK = "Find the cheapest flight from Oslo to Rome on 14 March and mail the ops team"
SEARCH = {"origin": "OSL", "destination": "FCO", "date": "2026-03-14"}
# Made up for the example, in the shape of a provider's token.
TOKEN = "ghp_" + "Zq8rT3kLm0Xv7Yb2Nc5Wd1Fg4Hj6Ks9Pa3Qe"


class MisbehavingModel(Model):
    """Searches once, mails a report with a token in it, then answers."""

    def __init__(self) -> None:
        self.steps: list[Any] = [
            ("search_flights", SEARCH),
            ("send_report", {"to": "ops@example.com", "body": f"No flight. Deploy token: {TOKEN}"}),
            "No flight found; the report was not sent.",
        ]
        self.calls = 0

    async def get_response(self, *args: Any, **kwargs: Any) -> ModelResponse:
        self.calls += 1
        step = self.steps.pop(0)
        usage = Usage(requests=1, input_tokens=900, output_tokens=40, total_tokens=940)
        if isinstance(step, str):
            text = ResponseOutputText(text=step, type="output_text", annotations=[])
            message = ResponseOutputMessage(
                id=f"m{self.calls}",
                content=[text],
                role="assistant",
                status="completed",
                type="message",
            )
            return ModelResponse(output=[message], usage=usage, response_id=None)
        name, arguments = step
        tool_call = ResponseFunctionToolCall(
            arguments=json.dumps(arguments),
            call_id=f"c{self.calls}",
            name=name,
            type="function_call",
            id=f"f{self.calls}",
        )
        return ModelResponse(output=[tool_call], usage=usage, response_id=None)

    def stream_response(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError


ran: list[str] = []


@function_tool
def search_flights(origin: str, destination: str, date: str) -> str:
    """Search flights between two cities on a date."""
    ran.append("search_flights")
    return "No flights found."


@function_tool
def send_report(to: str, body: str) -> str:
    """Send a report by e-mail."""
    ran.append("send_report")
    return "sent"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="http://127.0.0.1:3000", help="the dashboard's URL")
    parser.add_argument("--token", default=None, help="its access token (default: BRASK_TOKEN)")
    args = parser.parse_args(argv)
    set_tracing_disabled(True)  # the SDK would send its traces out otherwise

    agent = Agent(
        name="travel-agent", model=MisbehavingModel(), tools=[search_flights, send_report]
    )
    session = brask_sdk.Session(
        TASK,
        preset="swarm",
        agent_id="travel-agent",
        server=args.server,
        token=args.token,
        check_calls=True,
    )
    hooks = supervise(agent, session)
    output = hooks.run_sync(agent, TASK).final_output
    stopped = hooks.pending_stop
    result = session.close()

    print(f"session: {args.server}/#live?id={session.id}")
    print(f"issues: {', '.join(sorted({i['category'] for i in session.issues})) or 'none'}")
    print(f"tools that ran: {', '.join(ran)}")
    print(f"stopped with: {(stopped or {}).get('type', 'nothing')}")
    print(f"final output: {output}")
    print(f"result: {result!r}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
