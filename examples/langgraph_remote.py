"""A LangGraph ReAct agent supervised by a running dashboard, with no network and no key.

The chat model is scripted and misbehaves: it runs the same failing test command again and again.
The harness, run by the dashboard server, names the loop; the guarded tool then refuses to run and
hands the model the reason, and the run, with its events, issues and interventions, is listed in
the dashboard.

    python -m brask_sdk serve &                  # the dashboard, http://127.0.0.1:3000
    python examples/langgraph_remote.py [--server URL]

Needs ``pip install 'brask-sdk[langchain]' langgraph``.
"""

from __future__ import annotations

import argparse
from typing import Any

from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import tool
from langgraph.prebuilt import create_react_agent

import brask_sdk
from brask_sdk.integrations.langchain import BraskCallbackHandler, guard_tool

TASK = "Make the cart tests pass"
RUNS = 8


class ScriptedChatModel(GenericFakeChatModel):
    """Replies from a script; takes tools as a real chat model does, and ignores them."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedChatModel:
        return self


def misbehaving_model() -> ScriptedChatModel:
    """Asks for the same test run RUNS times, then gives up."""
    replies = [
        AIMessage(
            content="",
            tool_calls=[
                {"name": "run_tests", "args": {"path": "tests/test_cart.py"}, "id": f"c{i}"}
            ],
            usage_metadata={"input_tokens": 1200, "output_tokens": 30, "total_tokens": 1230},
            response_metadata={"model_name": "scripted-model"},
        )
        for i in range(RUNS)
    ]
    return ScriptedChatModel(messages=iter([*replies, AIMessage(content="I could not fix it.")]))


@tool
def run_tests(path: str) -> str:
    """Run the tests in a file."""
    return "FAILED tests/test_cart.py::test_rounding - assert 9.99 == 10.0"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="http://127.0.0.1:3000", help="the dashboard's URL")
    parser.add_argument("--token", default=None, help="its access token (default: BRASK_TOKEN)")
    args = parser.parse_args(argv)

    session = brask_sdk.Session(
        TASK, preset="langgraph", agent_id="cart-fixer", server=args.server, token=args.token
    )
    handler = BraskCallbackHandler(session)
    agent = create_react_agent(misbehaving_model(), [guard_tool(run_tests, handler)])
    state = agent.invoke({"messages": [("user", TASK)]}, config={"callbacks": [handler]})
    result = session.close()

    refused = [m for m in state["messages"] if isinstance(m, ToolMessage)][-1].content
    print(f"session: {args.server}/#live?id={session.id}")
    print(f"issues: {', '.join(sorted({i['category'] for i in session.issues})) or 'none'}")
    print(f"stopped with: {(handler.pending_stop or {}).get('type', 'nothing')}")
    print(f"the model was told: {refused}")
    print(f"result: {result!r}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
