"""Command-line interface: ``python -m brask_sdk --help``."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Sequence

import brask_sdk
from brask_sdk import access_token, hook

_LISTS = {
    "presets": (brask_sdk.list_presets, "list the 31 presets"),
    "detectors": (brask_sdk.list_detectors, "list the 16 detectors"),
    "observers": (brask_sdk.list_observers, "list the 12 observers"),
    "strategies": (brask_sdk.list_strategies, "list the 14 strategies"),
}


def _turns(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"must be between 0 and 4294967295, got {value}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be between 0 and 65535, got {value}")
    return value


def _bounded(read: Callable[[str], float], what: str, low: int, high: int, low_means: str = ""):
    """An argument type: the text read by `read`, from `low` to `high`."""

    def convert(text: str) -> float:
        try:
            value = read(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None
        if not low <= value <= high:  # also refuses nan
            raise argparse.ArgumentTypeError(
                f"must be between {low}{low_means} and {high}, got {text}"
            )
        return value

    return convert


_session_max_mb = _bounded(int, "a whole number of MiB", 1, 1 << 20)
_idle_minutes = _bounded(float, "a number of minutes", 0, 525_600, " (never)")
_idle_seconds = _bounded(float, "a number of seconds", 0, 525_600 * 60, " (never)")
_retention_days = _bounded(int, "a whole number of days", 0, 36_500, " (keep)")
_store_mb = _bounded(int, "a whole number of MiB", 0, 0xFFFFFFFF, " (no limit)")
_lease_seconds = _bounded(int, "a whole number of seconds", 1, 3600, "")


def _positive(read: Callable[[str], float], what: str):
    def parse(text: str) -> float:
        try:
            value = read(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
        if not value > 0 or value == float("inf"):
            raise argparse.ArgumentTypeError(f"expected {what} above 0, got {text!r}")
        return value

    return parse


_approval_seconds = _bounded(float, "a number of seconds", 0, 3600, " (hold nothing)")
# What the server takes (serve() says the same of a longer or longer list).
_MAX_PATTERNS = 100
_MAX_PATTERN_BYTES = 1024


def _pattern(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("empty; give Tool:argument, e.g. 'Bash:git push*'")
    if len(text.encode("utf-8", "surrogatepass")) > _MAX_PATTERN_BYTES:
        raise argparse.ArgumentTypeError(f"longer than {_MAX_PATTERN_BYTES} bytes")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise argparse.ArgumentTypeError(f"has a control character: {text!r}")
    return text


_dollars = _positive(float, "a number of US dollars")
_tokens = _positive(int, "a whole number of tokens")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m brask_sdk",
        description="Supervise AI agents: run a task through a harness or start the dashboard.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "run",
        help="run a task through a harness with the built-in mock agent",
        description="Run TASK through the harness of a preset with the built-in mock agent.",
    )
    run.add_argument("task", metavar="TASK", help="the task text")
    run.add_argument("--preset", default="solo", help="preset name (default: solo)")
    run.add_argument("--turns", type=_turns, default=4, help="mock agent turns (default: 4)")
    run.add_argument(
        "--dry-run",
        action="store_true",
        help="consult strategies but send no intervention (uses 4 turns)",
    )
    run.add_argument("--json", action="store_true", help="print the result as JSON")

    serve = commands.add_parser(
        "serve",
        help="start the dashboard server",
        description=(
            "Start the dashboard on ADDR (default 127.0.0.1), from PORT upwards to the first free "
            "port. Only this machine's own pages and tools may use it; see docs/security.md."
        ),
    )
    serve.add_argument("--port", type=_port, default=3000, help="first port to try (default: 3000)")
    serve.add_argument(
        "--session-max-mb",
        type=_session_max_mb,
        default=64,
        metavar="MB",
        help="the events one session keeps, in MiB; the oldest go first (default: 64)",
    )
    serve.add_argument(
        "--session-idle-minutes",
        type=_idle_minutes,
        default=60,
        metavar="MINUTES",
        help="end a session fed from outside after this long without an event; 0: never "
        "(default: 60)",
    )
    serve.add_argument(
        "--session-budget-usd",
        type=_dollars,
        metavar="USD",
        help="what a session that names no budget (a hook or OTLP session) may spend before it is "
        "circuit-broken (default: no limit)",
    )
    serve.add_argument(
        "--session-budget-tokens",
        type=_tokens,
        metavar="TOKENS",
        help="the tokens such a session may use before it is circuit-broken (default: no limit)",
    )
    serve.add_argument(
        "--daily-budget-usd",
        type=_dollars,
        metavar="USD",
        help="what all sessions together may spend in a UTC day (default: no limit)",
    )
    serve.add_argument(
        "--otlp-preset",
        default="solo",
        metavar="PRESET",
        help="preset of the sessions received over OpenTelemetry at /v1/traces (default: solo)",
    )
    serve.add_argument(
        "--otlp-idle-seconds",
        type=_idle_seconds,
        default=300,
        metavar="SECONDS",
        help="end an OpenTelemetry session after this long without a span; 0: never (default: 300)",
    )
    serve.add_argument(
        "--store",
        default=os.environ.get("BRASK_STORE") or None,
        metavar="PATH|URL",
        help="keep sessions across restarts in this SQLite file, or in the PostgreSQL database "
        "of a postgresql:// URL (default: $BRASK_STORE; unset: memory only); see docs/store.md",
    )
    serve.add_argument(
        "--retention-days",
        type=_retention_days,
        default=30,
        metavar="DAYS",
        help="with --store: delete finished sessions older than this; 0: keep (default: 30)",
    )
    serve.add_argument(
        "--max-store-mb",
        type=_store_mb,
        default=1024,
        metavar="MB",
        help="with --store: past this size, delete the oldest finished sessions; 0: no limit "
        "(default: 1024)",
    )
    serve.add_argument(
        "--advertise",
        metavar="URL",
        help="with a postgresql:// --store: share it with other servers; this server's own "
        "address as they reach it (http://host:port); see docs/deployment.md",
    )
    serve.add_argument(
        "--lease-seconds",
        type=_lease_seconds,
        default=10,
        metavar="SECONDS",
        help="with --advertise: how long a session stays with a server that stops answering "
        "before another takes it over (default: 10)",
    )
    serve.add_argument(
        "--approve",
        action="append",
        default=[],
        type=_pattern,
        metavar="PATTERN",
        help="hold tool calls matching PATTERN, a glob on Tool:argument (e.g. 'Bash:git push*', "
        "'Bash:rm -rf*', 'Write:*.env'), until a person approves or denies them on the "
        "dashboard; repeatable. Calls the supervisor escalates are held too",
    )
    serve.add_argument(
        "--approval-timeout",
        type=_approval_seconds,
        default=50,
        metavar="SECONDS",
        help="how long a held call waits for an answer on the dashboard before the assistant "
        "asks at its terminal; 0: hold nothing (default: 50, under the assistant's 60-second "
        "hook limit)",
    )
    serve.add_argument(
        "--host",
        default="127.0.0.1",
        metavar="ADDR",
        help="IP address to listen on (default: 127.0.0.1); any other needs a token",
    )
    serve.add_argument(
        "--token",
        help=f"ask every API request for this token (default: ${access_token.VARIABLE}, "
        "which other users cannot read from the process list)",
    )
    serve.add_argument(
        "--allow-origin",
        action="append",
        default=[],
        metavar="ORIGIN",
        help="let pages of ORIGIN (scheme://host[:port]) use the API too; repeatable; "
        "* lets every page",
    )
    serve.add_argument(
        "--allow-host",
        action="append",
        default=[],
        metavar="NAME",
        help="answer requests that name this server NAME too (beside localhost and loopback "
        "addresses); repeatable; * answers every name",
    )

    hook_command = commands.add_parser(
        "hook",
        help="pass one coding-assistant hook call to the dashboard and print its answer",
        description=(
            "Read one hook input (JSON) from stdin, post it to the dashboard server and print the "
            "answer on stdout. If the server is down or takes longer than "
            f"{hook.BUDGET_SECONDS:g} s, print a warning on stderr and exit 0 (fail open)."
        ),
    )
    hook_command.add_argument("assistant", choices=hook.ASSISTANTS, help="the assistant's kind")
    hook_command.add_argument(
        "--server",
        default=hook.DEFAULT_SERVER,
        metavar="URL",
        help=f"the dashboard server (default: {hook.DEFAULT_SERVER})",
    )
    hook_command.add_argument(
        "--token",
        help=f"the token of a server that asks for one (default: ${access_token.VARIABLE})",
    )
    hook_command.add_argument(
        "--fail-closed",
        action="store_true",
        help=f"exit {hook.EXIT_FAIL_CLOSED} (the assistant refuses the call) when no answer comes",
    )
    hook_command.add_argument(
        "--tainted",
        choices=hook.TAINTED_CALLS,
        default="ask",
        help="what a risky call gets after the session read injected instructions: ask (the "
        "human decides, the default) or deny",
    )

    for name, (_, text) in _LISTS.items():
        commands.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".")
    commands.add_parser("version", help="print the version", description="Print the version.")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "serve" and len(args.approve) > _MAX_PATTERNS:
        parser.error(f"argument --approve: at most {_MAX_PATTERNS} patterns")
    if args.command == "hook":
        return hook.run_hook(
            args.assistant,
            args.server,
            args.fail_closed,
            sys.stdin.buffer,
            sys.stdout,
            sys.stderr,
            token=args.token,
            tainted=args.tainted,
        )
    try:
        if args.command == "run":
            if args.dry_run:
                if args.turns != 4:
                    print("error: --dry-run always uses 4 turns", file=sys.stderr)
                    return 2
                result = brask_sdk.PyHarness(args.preset).dry_run(args.task)
            else:
                result = brask_sdk.quick_run(args.task, args.preset, args.turns)
            if args.json:
                print(json.dumps(result.to_dict()))
            else:
                print(repr(result))
        elif args.command == "serve":
            try:
                brask_sdk.serve(
                    args.port,
                    host=args.host,
                    token=args.token,
                    allow_origins=args.allow_origin,
                    allow_hosts=args.allow_host,
                    session_max_mb=args.session_max_mb,
                    session_idle_minutes=args.session_idle_minutes,
                    session_budget_usd=args.session_budget_usd,
                    session_budget_tokens=args.session_budget_tokens,
                    daily_budget_usd=args.daily_budget_usd,
                    otlp_preset=args.otlp_preset,
                    otlp_idle_seconds=args.otlp_idle_seconds,
                    store=args.store,
                    retention_days=args.retention_days,
                    max_store_mb=args.max_store_mb,
                    approve=args.approve,
                    approval_timeout=args.approval_timeout,
                    advertise=args.advertise,
                    lease_seconds=args.lease_seconds,
                )
            except KeyboardInterrupt:
                return 0
            except OSError as error:
                # The store named cannot be used: nothing started.
                print(f"error: {error}", file=sys.stderr)
                return 2
        elif args.command == "version":
            print(brask_sdk.get_version())
        else:
            print("\n".join(_LISTS[args.command][0]()))
    except (RuntimeError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
