"""Ready-made ways to feed a :class:`brask_sdk.Session` from the agent frameworks people use.

Each integration lives in its own module and imports its framework only when that module is
imported, so ``brask_sdk`` works without any of them installed:

- :mod:`brask_sdk.integrations.langchain`: a callback handler for LangChain and LangGraph
  (install with ``pip install 'brask-sdk[langchain]'``).
- :mod:`brask_sdk.integrations.openai_agents`: run hooks and a tool input guardrail for the
  OpenAI Agents SDK (install with ``pip install 'brask-sdk[openai-agents]'``).

Both take an in-process session or one kept by a dashboard server (``Session(..., server=URL)``).

Coding assistants with hooks are supervised through the dashboard server instead:
``python -m brask_sdk hook claude-code`` (see :mod:`brask_sdk.hook`).
"""
