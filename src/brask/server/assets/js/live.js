// The Live page: one session's events as they come, its health, issues and interventions.
import { API } from "./api.js";
import { liveApprovalsPanel } from "./approvals.js";
import { budgetBars, refreshBudgetBars } from "./budget_bars.js";
import { gaugeBar, hint, later } from "./components.js";
import { formatNumber, head, listOf, reasonOf, textOf } from "./format.js";
import { byId, fill, html, markupOf } from "./markup.js";
import { Router } from "./router.js";
import { WS } from "./socket.js";
import { TEXT } from "./texts.js";

const MAX_LIVE_LINES = 200;
// The live page reads a session's issues and interventions again this long after live news, and
// at least this often while news keeps coming.
const RECORDS_REFRESH_MS = 300;
const RECORDS_REFRESH_MAX_MS = 2000;
// Issues shown on the live page, newest last.
const MAX_LIVE_ISSUES = 50;

// The gauges and the member of the session's health score each shows (docs/health.md).
const HEALTH_GAUGES = [
  ["Token", "token_efficiency"],
  ["Latency", "latency"],
  ["Cost", "cost"],
  ["Accuracy", "accuracy"],
  ["Security", "security"],
  ["Reliability", "reliability"],
  ["Context", "context_quality"],
  ["Orch", "orchestration"],
  ["Compliance", "compliance"],
];

export function renderLive() {
  const id = Router.param("id");
  if (!id) {
    return html`<div class="card">
      <h2>Live Session</h2>
      <p>Select a session from <a href="#sessions">Sessions</a> or <a href="#run">Run</a>.</p>
    </div>`;
  }
  Live.reset(id);
  Live.kind = "";
  later(() => noteEndedSession(id));
  later(() => refreshBudgetBars(id));
  return html`<div class="live-layout">
    <div class="panel">
      <h2>Session: ${head(id, 12)}</h2>
      <div class="flex-row mb">
        <span id="session-status-text" class="hint">${TEXT.liveConnected}</span>
        <button class="warn" data-action="ws-pause">Pause</button>
        <button class="success" data-action="ws-resume">Resume</button>
      </div>
      <div id="live-note"></div>
      ${liveApprovalsPanel()}
      <label class="flex-row mb">Show
        <select id="live-kind" data-change="filter-live">
          ${LIVE_KINDS.map(([value, text]) => html`<option value="${value}">${text}</option>`)}
        </select></label>
      <div id="live-past"></div>
      <div id="conversation-stream" class="conversation">${hint("Waiting for events...")}</div>
    </div>
    <div class="panel">
      <h2>Health</h2>
      <p id="health-overall" class="hint">${TEXT.loading}</p>
      <div id="health-gauges" class="health-panel">
        ${HEALTH_GAUGES.map(([name]) => gaugeBar(name, 1))}
      </div>
      ${budgetBars()}
      <h3>Issues</h3>
      <div id="issue-list" class="conversation">${hint("None yet")}</div>
      <h3>Interventions</h3>
      <div id="intervention-log" class="conversation">${hint("None yet")}</div>
    </div>
  </div>`;
}

// A session that has already ended sends no more events: say so rather than wait in silence.
async function noteEndedSession(id) {
  const session = await API.getSession(id);
  let note = null;
  if (session.error) note = `No session ${id} on this server.`;
  else if (session.status === "completed" || session.status === "failed") {
    note = `This session has ${session.status}: its recorded events are shown, no more will come.`;
  }
  if (note) showLiveNote(note);
}

// Only the live page of a session keeps a socket open.
export function followSession(page) {
  const sessionId = page === "live" ? Router.param("id") : null;
  if (sessionId) WS.connect(sessionId, handleLiveEvent, showLiveState);
  else WS.disconnect();
}

// The server does not answer pause and resume: the note says what was done.
export function requestFromLive(action) {
  showLiveNote(WS.send(action) ? `Asked the session to ${action}.` : "Not connected: nothing sent.");
}

function showLiveNote(note) {
  fill("live-note", html`<p class="hint mb">${note}</p>`);
}

function showLiveState(state) {
  const element = byId("session-status-text");
  if (element) element.textContent = state;
}

// Each event type's line: its class, the kind the filter knows it by, and its text.
const compactArgs = (args) => {
  const text = JSON.stringify(args ?? {});
  return text.length > MAX_ARGS_TEXT ? text.slice(0, MAX_ARGS_TEXT) + "..." : text;
};
const contentText = (content) => {
  if (!content || typeof content !== "object") return textOf(content);
  if (content.type === "tool_call") return `${textOf(content.name)} ${compactArgs(content.args)}`;
  if (content.type === "task") return textOf(content.description);
  if (content.type === "text") return textOf(content.text);
  return JSON.stringify(content.data ?? content);
};
const LIVE_LINES = new Map([
  ["started", ["thinking", "lifecycle", (e) => `>> Started: ${textOf(e.task)}`]],
  ["completed", ["output", "lifecycle", (e) => `OK Completed: ${textOf(e.summary)}`]],
  ["failed", ["detection", "lifecycle", (e) => `XX Failed: ${textOf(e.error)}`]],
  ["forked", ["thinking", "lifecycle", (e) => `Forked ${textOf(e.child_id)}: ${textOf(e.task)}`]],
  ["state_transition", ["thinking", "lifecycle", (e) => stateText(e)]],
  ["thinking_start", ["thinking", "thinking", () => "D Thinking..."]],
  ["thinking_delta", ["thinking", "thinking", (e) => textOf(e.text)]],
  ["thinking_end", ["thinking", "thinking", () => "D Done thinking"]],
  ["tool_call_start", ["tool-call", "tools", (e) => `> ${textOf(e.tool)}: ${compactArgs(e.args)}`]],
  ["tool_call_end", ["tool-call", "tools", (e) => toolEndText(e)]],
  ["tool_call_cached", ["tool-call", "tools", (e) => `< ${textOf(e.tool)} answered from cache`]],
  ["message_sent", ["message", "messages", (e) => messageText(e, listOf(e.to).join(", "))]],
  ["message_received", ["message", "messages", (e) => messageText(e, textOf(e.to))]],
  ["token_usage", ["usage", "usage", (e) => usageText(e)]],
  ["context_pressure", ["usage", "usage", (e) => pressureText(e)]],
  ["output_delta", ["output", "output", (e) => textOf(e.text)]],
  ["output_complete", ["output", "output", (e) => `Output: ${textOf(e.content)}`]],
]);
const MAX_ARGS_TEXT = 300;

function stateText(e) {
  const condition = textOf(e.condition);
  return `State: ${textOf(e.from) || "-"} -> ${textOf(e.to)}${condition ? ` (${condition})` : ""}`;
}

function toolEndText(e) {
  const result = e.result && typeof e.result === "object" ? e.result : {};
  if (!result.is_error) return `< ${textOf(e.tool)} done`;
  return `< ${textOf(e.tool)} failed: ${head(result.content, MAX_ARGS_TEXT)}`;
}

function messageText(e, to) {
  return `Message ${textOf(e.from)} -> ${to}: ${contentText(e.content)}`;
}

function usageText(e) {
  const model = textOf(e.model);
  const counts = `in ${formatNumber(e.input ?? 0)}, out ${formatNumber(e.output ?? 0)}`;
  return `Tokens: ${counts}${model ? ` (${model})` : ""}`;
}

function pressureText(e) {
  return `Context ${Math.round((Number(e.current_ratio) || 0) * 100)}% full`;
}

// The kinds the event list can be narrowed to; "notices" are the server's own messages.
export const LIVE_KINDS = [
  ["", "All events"],
  ["tools", "Tool calls"],
  ["thinking", "Thinking"],
  ["messages", "Messages"],
  ["output", "Output"],
  ["usage", "Usage"],
  ["lifecycle", "Lifecycle"],
  ["notices", "Server notices"],
];

// What a line says about its event: the type's line, or for anything else a notice whose raw
// form is only behind "details".
function describe(event) {
  const type = event && typeof event === "object" ? (event.type ?? "unknown") : "unknown";
  const line = LIVE_LINES.get(type);
  if (line) return { lineClass: line[0], kind: line[1], text: line[2](event) };
  const name = event && typeof event === "object" ? textOf(event.event || event.type) : "";
  return { lineClass: "event", kind: "notices", text: `Notice: ${name || "unknown message"}` };
}

function timeOf(event) {
  const at = Date.parse(textOf(event && event.timestamp));
  return Number.isNaN(at) ? "" : new Date(at).toLocaleTimeString();
}

function whoOf(event) {
  if (!event || typeof event !== "object") return "";
  return textOf(event.agent_id || event.from || event.parent_id);
}

// What the live page of one session holds besides its elements. When the socket is subscribed the
// page reads the session's past (its recorded events, issues and interventions) and shows it
// first; live messages that arrive meanwhile wait in `held`. Events recorded just before the
// subscription may come both in the past and live: `expected` keeps the past's events in order,
// and a live event that is one of them was shown already.
const Live = {
  sessionId: null,
  generation: 0, // bumped whenever the page starts over; older answers are ignored
  loading: true,
  held: [],
  expected: [],
  refreshTimer: null,
  refreshBy: null,
  recordsAsked: 0, // reads of the issues and interventions, counted so a late answer is ignored
  recordsShown: 0,
  kind: "", // the kind of event shown; "" for all
  issuesMarked: 0, // the session's issues already marked on the lines of the results they followed

  reset(sessionId) {
    clearTimeout(this.refreshTimer);
    Object.assign(this, {
      sessionId,
      generation: this.generation + 1,
      loading: true,
      held: [],
      expected: [],
      refreshTimer: null,
      refreshBy: null,
      issuesMarked: 0,
    });
  },
};

// JSON text with object members in name order: the same event read from the past and from the
// socket gives the same key, whatever order its members came in.
function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (value && typeof value === "object") {
    const members = Object.keys(value)
      .sort()
      .map((name) => `${JSON.stringify(name)}:${canonicalJson(value[name])}`);
    return `{${members.join(",")}}`;
  }
  return JSON.stringify(value);
}

const isAgentEvent = (message) =>
  message !== null && typeof message === "object" && typeof message.type === "string";

function interventionText(intervention) {
  return `${textOf(intervention.type)} ${textOf(intervention.reason)}`.trim();
}

// Appends a line to a list, newest last, keeping at most MAX_LIVE_LINES.
function appendLine(list, lineClass, text) {
  const line = document.createElement("div");
  line.className = "event " + lineClass;
  line.textContent = text;
  return addLine(list, line);
}

function addLine(list, line) {
  list.querySelector(".hint")?.remove();
  list.append(line);
  while (list.children.length > MAX_LIVE_LINES) list.firstElementChild.remove();
  return line;
}

// One event's line: when, from whom, what happened; its raw form behind "details". Every part is
// set as text.
function eventLine(event) {
  const { lineClass, kind, text } = describe(event);
  const line = document.createElement("div");
  line.className = "event " + lineClass;
  line.dataset.kind = kind;
  if (event && typeof event === "object") line.dataset.type = textOf(event.type);
  if (event && typeof event === "object" && typeof event.tool === "string") {
    line.dataset.tool = event.tool;
  }
  if (event && typeof event === "object") line.dataset.at = textOf(event.timestamp);
  const part = (className, value) => {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = value;
    return span;
  };
  line.append(part("event-time", timeOf(event)), part("event-who", whoOf(event)));
  line.append(part("event-text", text));
  const details = document.createElement("details");
  details.className = "event-details";
  const summary = document.createElement("summary");
  summary.textContent = "details";
  const raw = document.createElement("pre");
  raw.textContent = JSON.stringify(event, null, 2);
  details.append(summary, raw);
  line.append(details);
  line.hidden = Boolean(Live.kind) && Live.kind !== kind;
  return line;
}

// Narrows the event list to one kind ("" for all).
export function filterLiveAction(select) {
  Live.kind = select.value;
  for (const line of document.querySelectorAll("#conversation-stream .event")) {
    line.hidden = Boolean(Live.kind) && line.dataset.kind !== Live.kind;
  }
}

// An intervention sent to a session that its own agent feeds: the session lists it already, so
// the list is read again (and only when that fails is the notice itself shown).
function logLiveIntervention(message) {
  if (!byId("intervention-log")) return;
  refreshRecords(Live.generation).catch((error) => {
    console.warn("dashboard: reading the interventions failed:", error);
    const log = byId("intervention-log");
    const intervention =
      message.intervention && typeof message.intervention === "object" ? message.intervention : {};
    if (log) appendLine(log, "intervention", interventionText(intervention));
  });
}

export function handleLiveEvent(event) {
  if (event && event.event === "intervention") return logLiveIntervention(event);
  if (!byId("conversation-stream")) return; // the live page is not on screen
  if (event && event.event === "subscribed") {
    // A new subscription (also after a reconnect): the list starts over from the session's past.
    Live.reset(Live.sessionId);
    Live.held.push(event);
    loadLivePast(Live.generation);
    return;
  }
  if (Live.loading) Live.held.push(event);
  else showLiveMessage(event);
}

// Shows one message on the event list; `live` is false for the session's past.
function showLiveMessage(event, live = true) {
  const stream = byId("conversation-stream");
  if (!stream) return;
  if (live && isAgentEvent(event)) {
    scheduleRecordsRefresh();
    if (Live.expected.length) {
      const seen = Live.expected.indexOf(canonicalJson(event));
      // Shown with the past already; any other event ends the overlap.
      Live.expected = seen < 0 ? [] : Live.expected.slice(seen + 1);
      if (seen >= 0) return;
    }
  }
  addLine(stream, eventLine(event));
  stream.scrollTop = stream.scrollHeight;
}

// Reads the session's past and shows it, then what arrived live meanwhile. A past that cannot be
// read is said in the note; the live events are shown all the same.
async function loadLivePast(generation) {
  const id = Live.sessionId;
  let events = [];
  try {
    const past = await API.getSessionEvents(id, MAX_LIVE_LINES);
    if (generation !== Live.generation) return;
    events = listOf(past.events);
    const earlier =
      (Number(past.event_count) || 0) - events.length + (Number(past.dropped_event_count) || 0);
    const caption = earlier > 0 ? `${formatNumber(earlier)} earlier events are not shown.` : null;
    fill("live-past", caption ? hint(caption) : "");
  } catch (error) {
    if (generation !== Live.generation) return;
    showLiveNote(`Could not load the session's past: ${reasonOf(error)}`);
  }
  const stream = byId("conversation-stream");
  if (!stream) return;
  stream.innerHTML = markupOf(hint("Waiting for events..."));
  for (const event of events) showLiveMessage(event, false);
  Live.expected = events.filter(isAgentEvent).map(canonicalJson);
  Live.loading = false;
  const held = Live.held;
  Live.held = [];
  for (const message of held) showLiveMessage(message);
  // Read once the lines are there: the records mark the lines they concern.
  refreshRecords(generation).catch((error) => console.warn("dashboard: reading failed:", error));
}

// Reads the issues and interventions again once live news has quietened down (or at the latest
// RECORDS_REFRESH_MAX_MS after the first news).
function scheduleRecordsRefresh() {
  const now = Date.now();
  if (Live.refreshBy === null) Live.refreshBy = now + RECORDS_REFRESH_MAX_MS;
  clearTimeout(Live.refreshTimer);
  const wait = Math.max(0, Math.min(RECORDS_REFRESH_MS, Live.refreshBy - now));
  const generation = Live.generation;
  Live.refreshTimer = setTimeout(() => {
    Live.refreshTimer = null;
    Live.refreshBy = null;
    refreshRecords(generation).catch((error) => console.warn("dashboard: refresh failed:", error));
  }, wait);
}

async function refreshRecords(generation) {
  const id = Live.sessionId;
  const asked = ++Live.recordsAsked;
  const [issues, interventions, session] = await Promise.all([
    API.getSessionIssues(id, MAX_LIVE_ISSUES),
    API.getSessionInterventions(id, MAX_LIVE_LINES),
    API.getSession(id),
  ]);
  // Another page, or an answer overtaken by a later one.
  if (generation !== Live.generation || asked < Live.recordsShown) return;
  Live.recordsShown = asked;
  // A session that is not (or no longer) there keeps what the page shows.
  if (!issues.error) {
    showIssues(issues);
    markIssues(issues);
  }
  if (!interventions.error) {
    showInterventions(interventions);
    markDecisions(listOf(interventions.decisions));
  }
  if (!session.error) showHealth(session.health_score);
  await refreshBudgetBars(id);
}

// The gauges and the overall score from the session's health score.
function showHealth(score) {
  if (!score || typeof score !== "object") return;
  const dimensions =
    score.dimensions && typeof score.dimensions === "object" ? score.dimensions : {};
  fill(
    "health-gauges",
    HEALTH_GAUGES.map(([name, member]) => gaugeBar(name, dimensions[member] ?? 1)),
  );
  const overall = Math.round(Number(score.overall) || 0);
  fill("health-overall", `Overall ${overall} of 100, ${textOf(score.trend).toLowerCase()}`);
}

// Marks the line a hook answer concerns with the answer: for a call before it runs (refused, or
// left to a human) the latest start of that tool made before the answer; for a result, the latest
// end of it.
function markDecisions(decisions) {
  const lines = (type) => [
    ...document.querySelectorAll(`#conversation-stream .event[data-type="${type}"]`),
  ];
  const starts = lines("tool_call_start");
  const ends = lines("tool_call_end");
  for (const decision of decisions) {
    if (!decision.tool_name) continue;
    const after = decision.hook_event_name === "PostToolUse";
    const at = Date.parse(textOf(decision.at));
    // The server stamps both, the call as it arrives and the answer after it.
    const line = (after ? ends : starts).findLast(
      (call) => call.dataset.tool === decision.tool_name && !(Date.parse(call.dataset.at) > at),
    );
    if (!line || line.dataset.decided) continue;
    const word = textOf(decision.decision);
    line.dataset.decided = word;
    line.classList.add(
      after ? "blocked" : REFUSALS.has(word) ? "refused" : word === "allow" ? "approved" : "asked",
    );
    addMark(line, `${word}: ${textOf(decision.reason)}`);
  }
}
const REFUSALS = new Set(["deny", "block", "halt"]);

// Issues are found by the cycle a result starts: each issue not marked yet marks the latest result
// shown (of the tool it names, if one is on screen).
function markIssues(answer) {
  const count = Number(answer.issue_count) || 0;
  const shown = listOf(answer.issues);
  const fresh = shown.slice(Math.max(0, shown.length - (count - Live.issuesMarked)));
  Live.issuesMarked = count;
  const results = [
    ...document.querySelectorAll('#conversation-stream .event[data-type="tool_call_end"]'),
  ];
  for (const issue of fresh) {
    const said = `${textOf(issue.description)} ${textOf(issue.details)}`;
    const line =
      results.findLast((result) => said.includes(result.dataset.tool)) || results.at(-1);
    const mark = `issue: ${textOf(issue.category)}`;
    if (!line || line.dataset.issues?.split(",").includes(mark)) continue;
    line.dataset.issues = [line.dataset.issues, mark].filter(Boolean).join(",");
    line.classList.add("raised-issue");
    addMark(line, mark);
  }
}

function addMark(line, text) {
  const mark = document.createElement("span");
  mark.className = "event-mark";
  mark.textContent = text;
  line.querySelector(".event-details")?.before(mark);
}

// Issue severities ("Info", "Warning", "Error", "Critical") by the badge colour they get.
const SEVERITY_BADGES = { Critical: "badge-failed", Error: "badge-failed", Warning: "badge-paused" };

// Lines keep their white space (.event), so the markup of these has none of its own.
function recordLine(lineClass, badge, badgeClass, text) {
  return html`<div class="event ${lineClass}"><span class="badge ${badgeClass}">${badge}</span> ${text}</div>`;
}

function showIssues(answer) {
  const issues = listOf(answer.issues);
  const row = (issue) =>
    recordLine(
      "detection",
      issue.severity,
      SEVERITY_BADGES[issue.severity] || "",
      `${textOf(issue.category)}: ${textOf(issue.description)}`,
    );
  const more = (Number(answer.issue_count) || 0) - issues.length;
  fill("issue-list", [
    more > 0 ? hint(`${formatNumber(more)} earlier issues are not shown.`) : "",
    issues.length ? issues.map(row) : hint("None yet"),
  ]);
}

// The interventions and the hook decisions, merged in time order.
function showInterventions(answer) {
  const lines = [
    ...listOf(answer.interventions).map((entry) => ({
      at: entry.at,
      markup: recordLine(
        "intervention",
        textOf((entry.intervention || {}).type),
        "",
        textOf(entry.message) || textOf((entry.intervention || {}).reason),
      ),
    })),
    ...listOf(answer.decisions).map((entry) => ({
      at: entry.at,
      markup: recordLine(
        "detection",
        entry.decided_by && entry.decided_by !== "harness"
          ? `${textOf(entry.decision)} (${textOf(entry.decided_by)})`
          : entry.decision,
        entry.decision === "allow" ? "badge-completed" : "badge-failed",
        `${[entry.hook_event_name, entry.tool_name].filter(Boolean).join(" ")}: ${textOf(entry.reason)}`,
      ),
    })),
  ];
  // Stable: an intervention and the decision it led to keep that order.
  lines.sort((a, b) => (Date.parse(a.at) || 0) - (Date.parse(b.at) || 0));
  const shown = lines.slice(-MAX_LIVE_LINES).map((line) => line.markup);
  fill("intervention-log", shown.length ? shown : hint("None yet"));
}
