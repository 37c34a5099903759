// The Live page: one session's events as they come, its health, issues and interventions.
import { API } from "./api.js";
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

const HEALTH_GAUGES = [
  "Token",
  "Latency",
  "Cost",
  "Accuracy",
  "Security",
  "Reliability",
  "Context",
  "Orch",
  "Compliance",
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
      <div id="live-past"></div>
      <div id="conversation-stream" class="conversation">${hint("Waiting for events...")}</div>
    </div>
    <div class="panel">
      <h2>Health</h2>
      <div id="health-gauges" class="health-panel">
        ${HEALTH_GAUGES.map((name) => gaugeBar(name, 1))}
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

// Each event type's line: its class and its text.
const LIVE_LINES = new Map([
  ["thinking_start", ["thinking", () => "D Thinking..."]],
  ["tool_call_start", ["tool-call", (e) => `> ${textOf(e.tool)}: ${JSON.stringify(e.args ?? {})}`]],
  ["tool_call_end", ["tool-call", (e) => `< ${textOf(e.tool)} done`]],
  ["output_delta", ["output", (e) => textOf(e.text)]],
  ["completed", ["output", (e) => `OK Completed: ${textOf(e.summary)}`]],
  ["failed", ["detection", (e) => `XX Failed: ${textOf(e.error)}`]],
  ["started", ["thinking", (e) => `>> Started: ${textOf(e.task)}`]],
]);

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
  list.querySelector(".hint")?.remove();
  list.append(line);
  while (list.children.length > MAX_LIVE_LINES) list.firstElementChild.remove();
  return line;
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
  const type = event && typeof event === "object" ? (event.type ?? "unknown") : "unknown";
  const [lineClass, lineText] = LIVE_LINES.get(type) || ["event", () => JSON.stringify(event)];
  appendLine(stream, lineClass, lineText(event));
  stream.scrollTop = stream.scrollHeight;
}

// Reads the session's past and shows it, then what arrived live meanwhile. A past that cannot be
// read is said in the note; the live events are shown all the same.
async function loadLivePast(generation) {
  const id = Live.sessionId;
  refreshRecords(generation).catch((error) => console.warn("dashboard: reading failed:", error));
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
  const [issues, interventions] = await Promise.all([
    API.getSessionIssues(id, MAX_LIVE_ISSUES),
    API.getSessionInterventions(id, MAX_LIVE_LINES),
  ]);
  // Another page, or an answer overtaken by a later one.
  if (generation !== Live.generation || asked < Live.recordsShown) return;
  Live.recordsShown = asked;
  // A session that is not (or no longer) there keeps what the page shows.
  if (!issues.error) showIssues(issues);
  if (!interventions.error) showInterventions(interventions);
  await refreshBudgetBars(id);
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
        entry.decision,
        "badge-failed",
        `${[entry.hook_event_name, entry.tool_name].filter(Boolean).join(" ")}: ${textOf(entry.reason)}`,
      ),
    })),
  ];
  // Stable: an intervention and the decision it led to keep that order.
  lines.sort((a, b) => (Date.parse(a.at) || 0) - (Date.parse(b.at) || 0));
  const shown = lines.slice(-MAX_LIVE_LINES).map((line) => line.markup);
  fill("intervention-log", shown.length ? shown : hint("None yet"));
}
