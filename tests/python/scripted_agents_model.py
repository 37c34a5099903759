"""A scripted model for the OpenAI Agents SDK: each call answers with the next step of a script
(tool calls or a final text), with token usage, and never reaches a network."""

from __future__ import annotations

import json
from collections.abc import AsyncIterator
from typing import Any

from agents.items import ModelResponse
from agents.models.interface import Model
from agents.usage import Usage
from openai.types.responses import (
    ResponseFunctionToolCall,
    ResponseOutputMessage,
    ResponseOutputText,
)


def call(name: str, **arguments: Any) -> tuple[str, dict[str, Any]]:
    """One tool call of a step."""
    return (name, arguments)


class ScriptedModel(Model):
    """Answers the n-th call with steps[n]: a list of tool calls, or a text (the final output).
    Records what it was sent, so a test can read the tool results the model saw."""

    def __init__(self, *steps: list[tuple[str, dict[str, Any]]] | str) -> None:
        self.steps = list(steps)
        self.inputs: list[Any] = []

    async def get_response(self, system_instructions, input, model_settings, tools, *args, **kw):
        self.inputs.append(input)
        step = self.steps.pop(0)
        usage = Usage(requests=1, input_tokens=900, output_tokens=40, total_tokens=940)
        n = len(self.inputs)
        if isinstance(step, str):
            text = ResponseOutputText(text=step, type="output_text", annotations=[])
            output: list[Any] = [
                ResponseOutputMessage(
                    id=f"msg_{n}",
                    content=[text],
                    role="assistant",
                    status="completed",
                    type="message",
                )
            ]
        else:
            output = [
                ResponseFunctionToolCall(
                    arguments=json.dumps(args),
                    call_id=f"call_{n}_{i}",
                    name=name,
                    type="function_call",
                    id=f"fc_{n}_{i}",
                )
                for i, (name, args) in enumerate(step)
            ]
        return ModelResponse(output=output, usage=usage, response_id=None)

    def stream_response(self, *args: Any, **kwargs: Any) -> AsyncIterator[Any]:
        raise NotImplementedError("the scripted model does not stream")

    def tool_results(self) -> list[str]:
        """The tool results the model was shown, in order (the last call's input holds all)."""
        last = self.inputs[-1] if self.inputs else []
        return [
            str(item.get("output"))
            for item in last
            if isinstance(item, dict) and item.get("type") == "function_call_output"
        ]
