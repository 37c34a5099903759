// The dashboard client: pages rendered into #content by URL fragment, a REST client for /api and a
// WebSocket that follows one session live. Plain browser JavaScript, no build step, no library.
//
// Every text that comes from the server, the URL or the user reaches the page as text: markup is
// built only through the `html` template tag, which escapes whatever it interpolates, and live
// lines are set with textContent.
"use strict";

const API_BASE = "/api";
const TOKEN_PATH = "/v1/auth/token";
const LOAD_DELAY_MS = 100; // pages draw at once and fill in their data this much later
const OPTIONS_DELAY_MS = 500; // the harness catalogue reaches the Run page's selects after this
const RECONNECT_MS = 3000;
const MAX_LIVE_LINES = 200;
// The live page reads a session's issues and interventions again this long after live news, and
// at least this often while news keeps coming.
const RECORDS_REFRESH_MS = 300;
const RECORDS_REFRESH_MAX_MS = 2000;
// Issues shown on the live page, newest last.
const MAX_LIVE_ISSUES = 50;

const COLOR = {
  blue: "var(--accent-blue)",
  green: "var(--accent-green)",
  yellow: "var(--accent-yellow)",
  red: "var(--accent-red)",
};

// Texts shown in more than one place.
const TEXT = {
  loading: "Loading...",
  serverOk: "OK",
  serverErr: "ERR",
  liveConnected: "connected",
  liveReconnecting: "disconnected, reconnecting...",
  noAnswer: "the server gave no usable answer",
  signInHint:
    "This server asks for a token: the one it was started with (--token or BRASK_TOKEN) or an " +
    "API key. The server keeps it in a cookie that scripts cannot read; the page keeps nothing.",
};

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

// ---------------------------------------------------------------------------------------------
// Markup: `html` escapes every interpolated value unless it is markup made by `html` itself.

class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeText(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function markupOf(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(markupOf).join("");
  return escapeText(value);
}

function html(strings, ...values) {
  let text = strings[0];
  values.forEach((value, i) => {
    text += markupOf(value) + strings[i + 1];
  });
  return new Markup(text);
}

const byId = (id) => document.getElementById(id);

// Replaces the content of an element if it is still on screen; a page left meanwhile is skipped.
function fill(id, markup) {
  const element = byId(id);
  if (element) element.innerHTML = markupOf(markup);
  return element;
}

// Missing members count as empty text, lists as empty lists.
const textOf = (value) => (value == null ? "" : String(value));
const head = (value, length) => textOf(value).slice(0, length);
const listOf = (value) => (Array.isArray(value) ? value : []);
const yesNo = (value) => (value ? "Yes" : "No");
const formatNumber = (value) =>
  typeof value === "number" ? value.toLocaleString("en-US") : textOf(value);
const reasonOf = (error) => (error && error.message) || textOf(error);
const liveHref = (id) => "#live?id=" + encodeURIComponent(textOf(id));

// Loads a page's data a moment after it is drawn. A failed load leaves the page as drawn, except
// that the element named by `placeholderId` says why in place of its "Loading...".
function later(load, placeholderId = null) {
  setTimeout(() => {
    Promise.resolve()
      .then(load)
      .catch((error) => showLoadFailure(placeholderId, error));
  }, LOAD_DELAY_MS);
}

function showLoadFailure(placeholderId, error) {
  console.warn("dashboard: loading failed:", error);
  const placeholder = placeholderId && byId(placeholderId);
  if (!placeholder) return;
  const why = `Could not load: ${reasonOf(error)}`;
  placeholder.innerHTML = markupOf(
    placeholder.tagName === "TABLE"
      ? html`<tbody><tr><td class="hint">${why}</td></tr></tbody>`
      : hint(why),
  );
}

function errorMessage(answer, otherwise) {
  const said = answer && typeof answer === "object" ? answer.error || answer.message : null;
  return textOf(said) || otherwise;
}

// ---------------------------------------------------------------------------------------------
// REST client

const API = {
  async request(method, path, body) {
    const init = { method };
    if (method === "POST" || method === "PUT") {
      init.headers = { "Content-Type": "application/json" };
      if (body !== undefined) init.body = JSON.stringify(body);
    }
    const response = await fetch(API_BASE + path, init);
    const raw = await response.text();
    let answer;
    try {
      answer = JSON.parse(raw);
    } catch {
      // Client errors come as plain text; a route this server does not have answers with the
      // dashboard page itself.
      const type = response.headers.get("Content-Type") || "";
      let reason = `answered ${response.status} without JSON`;
      if (type.startsWith("text/plain") && raw) reason = raw;
      else if (type.startsWith("text/html")) reason = "not offered by this server";
      throw new Error(`${method} ${API_BASE}${path}: ${reason}`);
    }
    // Refused by the server's access rules: the call failed, and says why. For a missing or
    // invalid token the user is asked for it, once.
    if (response.status === 401 || response.status === 403) {
      if (response.status === 401 && path !== TOKEN_PATH) SignIn.ask();
      throw new Error(errorMessage(answer, `answered ${response.status}`));
    }
    return answer;
  },
  get(path) {
    return this.request("GET", path);
  },
  post(path, body) {
    return this.request("POST", path, body);
  },
  put(path, body) {
    return this.request("PUT", path, body);
  },
  del(path) {
    return this.request("DELETE", path);
  },

  createSession(task, agentType, preset) {
    return this.post("/v1/sessions", { task, agent_type: agentType, preset });
  },
  listSessions() {
    return this.get("/v1/sessions");
  },
  getSession(id) {
    return this.get("/v1/sessions/" + encodeURIComponent(id));
  },
  deleteSession(id) {
    return this.del("/v1/sessions/" + encodeURIComponent(id));
  },
  pauseSession(id) {
    return this.post("/v1/sessions/" + encodeURIComponent(id) + "/pause");
  },
  resumeSession(id) {
    return this.post("/v1/sessions/" + encodeURIComponent(id) + "/resume");
  },
  // The session's records, the newest `limit` of each.
  getSessionEvents(id, limit) {
    return this.get(`/v1/sessions/${encodeURIComponent(id)}/events?limit=${limit}`);
  },
  getSessionIssues(id, limit) {
    return this.get(`/v1/sessions/${encodeURIComponent(id)}/issues?limit=${limit}`);
  },
  getSessionInterventions(id, limit) {
    return this.get(`/v1/sessions/${encodeURIComponent(id)}/interventions?limit=${limit}`);
  },
  getHarness() {
    return this.get("/v1/harness");
  },
  getComplianceFrameworks() {
    return this.get("/v1/compliance/frameworks");
  },
  getComplianceReport(framework, sessionId) {
    const query = new URLSearchParams({ framework, session_id: sessionId });
    return this.get("/v1/compliance/report?" + query);
  },
  getSkills() {
    return this.get("/v1/skills");
  },
  composeSkills(skills) {
    return this.post("/v1/skills/compose", { skills });
  },
  getMcpServers() {
    return this.get("/v1/mcp/servers");
  },
  addMcpServer(name, transport, endpoint) {
    return this.post("/v1/mcp/servers", { name, transport, endpoint });
  },
  discoverMcp() {
    return this.get("/v1/mcp/discover");
  },
  getAuthConfig() {
    return this.get("/v1/auth/config");
  },
  getExportConfigs() {
    return this.get("/v1/export/configs");
  },
  searchMarketplace(q) {
    return this.get("/v1/marketplace/search?q=" + encodeURIComponent(q || ""));
  },
  getCloudProviders() {
    return this.get("/v1/cloud/providers");
  },
  getAnalyticsOverview() {
    return this.get("/v1/analytics/overview");
  },
  getWeaknesses() {
    return this.get("/v1/meta/weaknesses");
  },
  getApiKeys() {
    return this.get("/v1/admin/keys");
  },
  createApiKey(name, scopes) {
    return this.post("/v1/admin/keys", { name, scopes });
  },
  getQuotas() {
    return this.get("/v1/admin/quotas");
  },
  getHealth() {
    return this.get("/v1/health");
  },
  getStatus() {
    return this.get("/v1/status");
  },
  getReadiness() {
    return this.get("/v1/health/readiness");
  },
  // The server's token (or an API key) for its cookie; whether one is asked for; the cookie gone.
  signIn(token) {
    return this.post(TOKEN_PATH, { token });
  },
  getAccess() {
    return this.get(TOKEN_PATH);
  },
  signOut() {
    return this.del(TOKEN_PATH);
  },
};

// ---------------------------------------------------------------------------------------------
// Live connection: subscribes on open, hands each JSON message to the handler, and reconnects
// after an unexpected close. A socket closed by disconnect() stays closed.

const WS = {
  socket: null,
  sessionId: null,
  onEvent: null,
  onState: null,
  reconnectTimer: null,

  connect(sessionId, onEvent, onState) {
    this.disconnect();
    this.sessionId = sessionId;
    this.onEvent = onEvent;
    this.onState = onState || null;
    const scheme = window.location.protocol === "https:" ? "wss" : "ws";
    const socket = new WebSocket(`${scheme}://${window.location.host}/ws`);
    this.socket = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify({ action: "subscribe", session_id: sessionId }));
      if (this.onState) this.onState(TEXT.liveConnected);
    };
    socket.onmessage = (message) => {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch {
        return; // not JSON: dropped
      }
      onEvent(data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return; // replaced or closed on purpose
      this.socket = null;
      if (this.onState) this.onState(TEXT.liveReconnecting);
      const again = () => this.connect(sessionId, onEvent, onState);
      this.reconnectTimer = setTimeout(again, RECONNECT_MS);
    };
  },

  disconnect() {
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
  },

  // Sends a request on the open socket; answers whether it went out.
  send(action, sid) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify({ action, session_id: sid || this.sessionId }));
    return true;
  },
};

// ---------------------------------------------------------------------------------------------
// Sign-in: shown over the page when the server asks for its token. The token goes to the server
// once and comes back as an HttpOnly cookie; the page keeps nothing of it.

const SignIn = {
  ask() {
    if (byId("sign-in")) return;
    const prompt = html`<div id="sign-in" class="sign-in" role="dialog" aria-modal="true"
        aria-labelledby="sign-in-title">
      <form class="card sign-in-card" data-sign-in>
        <h2 id="sign-in-title">Access token</h2>
        ${hint(TEXT.signInHint)}
        <input id="sign-in-token" type="password" autocomplete="off" placeholder="Token"
          aria-label="Token">
        <div class="flex-row"><button type="submit">Sign in</button></div>
        <p id="sign-in-error" class="sign-in-error" role="alert"></p>
      </form>
    </div>`;
    document.body.insertAdjacentHTML("beforeend", markupOf(prompt));
    byId("sign-in-token").focus();
  },

  async submit() {
    const token = byId("sign-in-token").value.trim();
    if (!token) return;
    try {
      await API.signIn(token);
    } catch (error) {
      byId("sign-in-error").textContent = reasonOf(error);
      return;
    }
    byId("sign-in").remove();
    refreshAll();
  },
};

document.addEventListener("submit", (event) => {
  if (!event.target.matches("[data-sign-in]")) return;
  event.preventDefault();
  SignIn.submit();
});

// ---------------------------------------------------------------------------------------------
// Router: one renderer per page name, chosen by the URL fragment (#page or #page?query).

const Router = {
  renderers: new Map(),

  register(page, renderer) {
    this.renderers.set(page, renderer);
  },

  navigate(page) {
    window.location.hash = page;
  },

  current() {
    const fragment = window.location.hash.replace(/^#/, "");
    return fragment.split("?")[0] || "run";
  },

  param(name) {
    const fragment = window.location.hash;
    const start = fragment.indexOf("?");
    return start < 0 ? null : new URLSearchParams(fragment.slice(start + 1)).get(name);
  },

  init() {
    window.addEventListener("hashchange", () => this.render());
    this.render();
  },

  render() {
    // An unknown page shows Run, and its tab is the one marked.
    const page = this.renderers.has(this.current()) ? this.current() : "run";
    for (const link of document.querySelectorAll("#nav-tabs a")) {
      link.classList.toggle("active", link.getAttribute("href") === "#" + page);
    }
    const renderer = this.renderers.get(page);
    let markup = html`<div class="card"><h2>404</h2></div>`;
    if (renderer) {
      try {
        markup = renderer();
      } catch (error) {
        console.error("dashboard: page failed to draw:", error);
        markup = errorCard(reasonOf(error));
      }
    }
    byId("content").innerHTML = markupOf(markup);

    // Only the live page of a session keeps a socket open.
    const sessionId = page === "live" ? this.param("id") : null;
    if (sessionId) WS.connect(sessionId, handleLiveEvent, showLiveState);
    else WS.disconnect();
  },
};

// ---------------------------------------------------------------------------------------------
// Components

function gaugeBar(name, value) {
  const percent = Math.round((Number(value) || 0) * 100);
  let color = "gauge-red";
  if (percent > 80) color = "gauge-green";
  else if (percent > 50) color = "gauge-yellow";
  else if (percent > 30) color = "gauge-orange";
  const width = Math.min(100, Math.max(0, percent));
  return html`<div class="gauge">
    <div class="gauge-label">${name} ${percent}%</div>
    <div class="gauge-bar"><div class="gauge-fill ${color}" style="width: ${width}%"></div></div>
  </div>`;
}

function statusBadge(status) {
  return html`<span class="badge badge-${status || "running"}">${status || "unknown"}</span>`;
}

function statCard(label, value, color) {
  return html`<div class="stat-card">
    <div class="stat-value" style="color: ${color || COLOR.blue}">${value}</div>
    <div class="stat-label">${label}</div>
  </div>`;
}

function hint(text) {
  return html`<p class="hint">${text}</p>`;
}

function table(headers, rows, emptyText, id = "") {
  const body = rows.length
    ? rows
    : html`<tr><td colspan="${headers.length}" class="hint">${emptyText}</td></tr>`;
  return html`<table${id ? html` id="${id}"` : ""}>
    <thead><tr>${headers.map((h) => html`<th>${h}</th>`)}</tr></thead>
    <tbody>${body}</tbody>
  </table>`;
}

function errorCard(message) {
  return html`<div class="card error">Error: ${message}</div>`;
}

// A card whose element `id` shows "Loading..." until `load` answers the markup to put there.
function loadingCard(title, id, className, load) {
  later(async () => fill(id, await load()), id);
  return html`<div class="card">
    <h2>${title}</h2>
    <div id="${id}" class="${className}">${hint(TEXT.loading)}</div>
  </div>`;
}

// ---------------------------------------------------------------------------------------------
// Run

const SOLO_OPTION = html`<option value="solo">Solo</option>`;
let harnessChoices = null; // {agentTypes, presets} once the catalogue has been asked for

function renderRun() {
  later(refreshQuickStats);
  later(fillHarnessChoices);
  return html`<div class="grid-2">
    <div class="card">
      <h2>Run Agent</h2>
      <div class="form-group">
        <label for="task-input">Task</label>
        <textarea id="task-input" placeholder="Describe the task..."></textarea>
      </div>
      <div class="flex-row">
        <div class="form-group">
          <label for="agent-type">Agent Type</label>
          <select id="agent-type">${SOLO_OPTION}</select>
        </div>
        <div class="form-group">
          <label for="preset">Preset</label>
          <select id="preset">${SOLO_OPTION}</select>
        </div>
      </div>
      <div class="flex-row mb">
        <button data-action="run">Run with Harness</button>
        <button class="warn" data-action="dry-run">Dry Run</button>
      </div>
      <div id="run-result"></div>
    </div>
    <div class="card">
      <h2>Quick Stats</h2>
      <div id="quick-stats" class="stats-grid">
        ${statCard("Sessions", "...")}${statCard("Tokens", "0")}
        ${statCard("Cost", "$0.00")}${statCard("Health", "100%")}
      </div>
      <h3>Recent</h3>
      <div id="recent-sessions">${hint(TEXT.loading)}</div>
    </div>
  </div>`;
}

function runInputs() {
  return {
    task: byId("task-input").value || "Default task",
    agentType: byId("agent-type").value,
    preset: byId("preset").value,
  };
}

async function runWithHarness(button) {
  const { task, agentType, preset } = runInputs();
  fill("run-result", html`<div class="card">Starting...</div>`);
  button.disabled = true; // one click, one session
  let answer;
  try {
    answer = await API.createSession(task, agentType, preset);
    if (typeof answer?.id !== "string") throw new Error(errorMessage(answer, TEXT.noAnswer));
  } catch (error) {
    fill("run-result", errorCard(reasonOf(error)));
    return;
  } finally {
    button.disabled = false;
  }
  fill(
    "run-result",
    html`<div class="card">
      <h2>Session Created</h2>
      <p>ID: <code>${answer.id}</code> ${statusBadge(answer.status)}</p>
      <p><a href="${liveHref(answer.id)}">View Live</a></p>
    </div>`,
  );
  await refreshQuickStats();
}

async function dryRun() {
  const { task, agentType, preset } = runInputs();
  const answer = await API.createSession(task + " [dry-run]", agentType, preset);
  if (answer && typeof answer.id === "string") {
    fill("run-result", html`<div class="card">Dry run: <code>${answer.id}</code></div>`);
  }
}

// The overview and the recent list load independently: one missing does not hide the other.
function refreshQuickStats() {
  const recent = loadRecentSessions().catch((error) => showLoadFailure("recent-sessions", error));
  return Promise.allSettled([loadOverviewStats(), recent]);
}

async function loadOverviewStats() {
  const overview = await API.getAnalyticsOverview();
  const health = Math.round((overview.avg_health ?? 1) * 100);
  fill("quick-stats", [
    statCard("Sessions", overview.total_sessions ?? 0),
    statCard("Completed", overview.completed ?? 0, COLOR.green),
    statCard("Running", overview.running ?? 0, COLOR.yellow),
    statCard("Health", `${health}%`),
  ]);
}

async function loadRecentSessions() {
  const sessions = listOf((await API.listSessions()).sessions).slice(0, 5);
  const items = sessions.map(
    (s) => html`<div class="recent-item flex-row">
      <b>${head(s.id, 8)}</b> ${statusBadge(s.status)} <small>${s.agent_type}</small>
      <a href="${liveHref(s.id)}">View</a>
    </div>`,
  );
  fill("recent-sessions", items.length ? items : hint("No sessions yet"));
}

function fillSelect(select, names) {
  const chosen = select.value;
  select.innerHTML = markupOf(names.map((name) => html`<option value="${name}">${name}</option>`));
  if (names.includes(chosen)) select.value = chosen;
}

function fillHarnessChoices() {
  const agentType = byId("agent-type");
  const preset = byId("preset");
  if (!harnessChoices || !agentType || !preset) return;
  fillSelect(agentType, harnessChoices.agentTypes);
  fillSelect(preset, harnessChoices.presets);
}

async function loadHarnessChoices() {
  let catalogue = {};
  try {
    catalogue = await API.getHarness();
  } catch (error) {
    console.warn("dashboard: no harness catalogue:", error);
  }
  const names = (list) => (Array.isArray(list) && list.length ? list.map(textOf) : ["solo"]);
  harnessChoices = { agentTypes: names(catalogue.agent_types), presets: names(catalogue.presets) };
  setTimeout(fillHarnessChoices, OPTIONS_DELAY_MS);
}

// ---------------------------------------------------------------------------------------------
// Sessions

function renderSessions() {
  return loadingCard("Sessions", "sessions-list", "", sessionsTable);
}

function sessionRow(session) {
  const result = session.result;
  const count = (member) => (result && typeof result === "object" ? result[member] : "-");
  return html`<tr>
    <td><code>${head(session.id, 12)}</code></td>
    <td>${head(session.task, 40)}</td>
    <td>${session.agent_type}</td>
    <td>${statusBadge(session.status)}</td>
    <td>${count("observation_count")}</td>
    <td>${count("detection_count")}</td>
    <td>${count("intervention_count")}</td>
    <td>
      <a href="${liveHref(session.id)}">Live</a>
      <a href="#sessions" class="danger" data-action="delete-session"
        data-id="${session.id}">Del</a>
    </td>
  </tr>`;
}

async function sessionsTable() {
  const sessions = listOf((await API.listSessions()).sessions);
  const headers = ["ID", "Task", "Agent", "Status", "Obs", "Det", "Int", "Actions"];
  return table(headers, sessions.map(sessionRow), "No sessions");
}

async function deleteSessionAction(link) {
  const id = link.dataset.id;
  if (!window.confirm(`Delete ${id}?`)) return;
  await API.deleteSession(id);
  fill("sessions-list", await sessionsTable());
}

// ---------------------------------------------------------------------------------------------
// Live

function renderLive() {
  const id = Router.param("id");
  if (!id) {
    return html`<div class="card">
      <h2>Live Session</h2>
      <p>Select a session from <a href="#sessions">Sessions</a> or <a href="#run">Run</a>.</p>
    </div>`;
  }
  Live.reset(id);
  later(() => noteEndedSession(id));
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

// The server does not answer pause and resume: the note says what was done.
function requestFromLive(action) {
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

function handleLiveEvent(event) {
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

// ---------------------------------------------------------------------------------------------
// Audit and compliance

function renderAudit() {
  return html`<div class="card">
    <h2>Audit Explorer</h2>
    <p>Browse sessions from <a href="#sessions">Sessions</a>.</p>
  </div>`;
}

const ANY_SESSION = html`<option value="">Select...</option>`;

function renderCompliance() {
  later(loadComplianceChoices);
  return html`<div class="card">
    <h2>Compliance Reports</h2>
    <div class="flex-row mb">
      <select id="fw-select" aria-label="Framework"></select>
      <select id="cs-session" aria-label="Session">${ANY_SESSION}</select>
      <button data-action="generate-report">Generate</button>
    </div>
    <div id="cr-result"></div>
  </div>`;
}

async function loadComplianceChoices() {
  const frameworks = API.getComplianceFrameworks()
    .then((answer) => {
      const option = (f) => html`<option value="${f.id}">${f.name}</option>`;
      fill("fw-select", listOf(answer.frameworks).map(option));
    })
    .catch((error) => showLoadFailure("cr-result", error));
  const sessions = API.listSessions().then((answer) => {
    const options = listOf(answer.sessions).map(
      (s) => html`<option value="${s.id}">${head(s.id, 8)} - ${head(s.task, 30)}</option>`,
    );
    fill("cs-session", [ANY_SESSION, options]);
  });
  await Promise.allSettled([frameworks, sessions]);
}

async function generateReport() {
  const framework = byId("fw-select").value;
  const sessionId = byId("cs-session").value || "unknown";
  let report;
  try {
    report = await API.getComplianceReport(framework, sessionId);
    if (!Array.isArray(report?.checks)) throw new Error(errorMessage(report, TEXT.noAnswer));
  } catch (error) {
    fill("cr-result", errorCard(reasonOf(error)));
    return;
  }
  const rows = report.checks.map((result) => {
    const check = result?.check ?? {};
    const passed = Boolean(result?.passed);
    return html`<tr>
      <td>${check.id}</td>
      <td>${check.requirement}</td>
      <td class="${passed ? "pass" : "fail"}">${passed ? "PASS" : "FAIL"}</td>
    </tr>`;
  });
  fill(
    "cr-result",
    html`<div class="card">
      <h2>Report: ${report.framework || framework}</h2>
      <p class="mb">Compliant: <b>${report.overall_compliant ? "YES" : "NO"}</b></p>
      ${table(["ID", "Requirement", "Passed"], rows, "No checks")}
    </div>`,
  );
}

// ---------------------------------------------------------------------------------------------
// Skills, MCP, export, marketplace, cloud

function renderSkills() {
  return loadingCard("Skills", "sk-content", "grid-2", async () => {
    const skills = listOf((await API.getSkills()).skills);
    const cards = skills.map(
      (s) => html`<div class="card">
        <h2>${s.name} <small>v${s.version}</small></h2>
        <p>${s.description}</p>
        <p class="hint">
          Obs: ${listOf(s.observers).join(", ")} | Det: ${listOf(s.detectors).join(", ")}
        </p>
      </div>`,
    );
    return cards.length ? cards : hint("No skills");
  });
}

function renderMcp() {
  later(async () => {
    const servers = listOf((await API.getMcpServers()).servers);
    const rows = servers.map(
      (s) => html`<tr><td>${s.name}</td><td>${s.transport}</td><td>${s.endpoint}</td></tr>`,
    );
    const list = byId("mcp-list");
    const drawn = table(["Name", "Transport", "Endpoint"], rows, "No servers", "mcp-list");
    if (list) list.outerHTML = markupOf(drawn);
  }, "mcp-list");
  return html`<div class="card">
    <h2>MCP Servers</h2>
    <div class="flex-row mb">
      <input id="mcpn" placeholder="Name" aria-label="Name" data-enter="add-mcp">
      <select id="mcpt" aria-label="Transport">
        <option value="stdio">stdio</option>
        <option value="sse">sse</option>
        <option value="http">http</option>
      </select>
      <input id="mcpe" placeholder="Endpoint" aria-label="Endpoint" data-enter="add-mcp">
      <button data-action="add-mcp">Add</button>
    </div>
    <table id="mcp-list"><tbody><tr><td class="hint">${TEXT.loading}</td></tr></tbody></table>
  </div>`;
}

async function addMcp() {
  const name = byId("mcpn").value.trim();
  if (!name) return;
  await API.addMcpServer(name, byId("mcpt").value, byId("mcpe").value.trim());
  Router.render();
}

function renderExport() {
  return loadingCard("Export Targets", "ex-content", "grid-3", async () => {
    const configs = listOf((await API.getExportConfigs()).configs);
    return configs.map(
      (c) => html`<div class="card">
        <h2>${c.target}</h2>
        <p>Enabled: ${textOf(c.enabled)}</p>
      </div>`,
    );
  });
}

function renderMarketplace() {
  return html`<div class="card">
    <h2>Marketplace</h2>
    <div class="flex-row mb">
      <input id="mq" placeholder="Search..." aria-label="Search" data-enter="search-marketplace">
      <button data-action="search-marketplace">Search</button>
    </div>
    <div id="mkt-r">${hint("Registry connection needed")}</div>
  </div>`;
}

async function searchMarketplaceAction() {
  const answer = await API.searchMarketplace(byId("mq").value);
  fill("mkt-r", html`<p>Results: ${answer.total ?? 0}</p>`);
}

function renderCloud() {
  return loadingCard("Cloud", "cl-content", "grid-3", async () => {
    const providers = listOf((await API.getCloudProviders()).providers);
    return providers.map(
      (p) => html`<div class="card">
        <h2>${textOf(p.name).toUpperCase()}</h2>
        <p>Status: ${p.status}</p>
        <p>Regions: ${listOf(p.regions).join(", ")}</p>
      </div>`,
    );
  });
}

// ---------------------------------------------------------------------------------------------
// Analytics, meta, auth

function renderAnalytics() {
  return loadingCard("Analytics", "an-content", "stats-grid", async () => {
    const o = await API.getAnalyticsOverview();
    return [
      statCard("Sessions", o.total_sessions ?? 0),
      statCard("Completed", o.completed ?? 0, COLOR.green),
      statCard("Running", o.running ?? 0, COLOR.yellow),
      statCard("Failed", o.failed ?? 0, COLOR.red),
    ];
  });
}

function renderMeta() {
  return loadingCard("Meta-Harness", "mt-content", "", async () => {
    const answer = await API.getWeaknesses();
    return [html`<p>Weaknesses: ${answer.total ?? 0}</p>`, hint("Needs 20+ completed sessions.")];
  });
}

function renderAuth() {
  return loadingCard("Authentication", "au-content", "", async () => {
    const config = await API.getAuthConfig();
    const sso = yesNo(config.sso);
    const mfa = yesNo(config.mfa_required);
    const providers = listOf(config.providers).join(", ");
    return html`<p>SSO: ${sso} | MFA: ${mfa} | Providers: ${providers}</p>`;
  });
}

// ---------------------------------------------------------------------------------------------
// Admin

function renderAdmin() {
  later(() => loadAdmin(null), "ad-content");
  return html`<div id="ad-content">${hint(TEXT.loading)}</div>`;
}

// Draws the keys and quotas; `created`, a key just made, is shown once in full above them.
async function loadAdmin(created) {
  const keys = listOf((await API.getApiKeys()).keys);
  const quotas = listOf((await API.getQuotas()).quotas);
  const keyRows = keys.map(
    (k) => html`<tr>
      <td>${k.name}</td>
      <td><code>${head(k.key, 16)}...</code></td>
      <td>${listOf(k.scopes).join(",")}</td>
    </tr>`,
  );
  const quotaRows = quotas.map(
    (q) => html`<tr>
      <td>${q.type}</td>
      <td>${formatNumber(q.limit)}</td>
      <td>${formatNumber(q.current)}</td>
      <td>${yesNo(q.is_hard_limit)}</td>
    </tr>`,
  );
  const createdCard = created
    ? html`<div class="card notice">
        <h2>New API Key</h2>
        <p class="mb">Copy this key now: the dashboard shows it in full only this once.</p>
        <p><code id="new-key">${created.key}</code></p>
      </div>`
    : "";
  fill(
    "ad-content",
    html`${createdCard}
    <div class="card">
      <h2>API Keys</h2>
      <div class="flex-row mb">
        <input id="kn" placeholder="Name" aria-label="Name" data-enter="create-key">
        <input id="ks" placeholder="scopes" aria-label="Scopes" data-enter="create-key">
        <button data-action="create-key">Create</button>
      </div>
      ${table(["Name", "Key", "Scopes"], keyRows, "No keys")}
    </div>
    <div class="card">
      <h2>Quotas</h2>
      ${table(["Type", "Limit", "Current", "Hard limit"], quotaRows, "No quotas")}
    </div>`,
  );
}

async function createKeyAction() {
  const name = byId("kn").value.trim();
  const scopes = byId("ks")
    .value.split(",")
    .map((scope) => scope.trim())
    .filter(Boolean);
  // Without a name the server names the key "default".
  const answer = await API.createApiKey(name || undefined, scopes);
  const created = answer && answer.key && typeof answer.key === "object" ? answer.key : null;
  if (!created) throw new Error(errorMessage(answer, TEXT.noAnswer));
  await loadAdmin(created);
}

// ---------------------------------------------------------------------------------------------
// Settings

function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const parts = [
    [Math.floor(s / 86400), "d"],
    [Math.floor(s / 3600) % 24, "h"],
    [Math.floor(s / 60) % 60, "m"],
    [s % 60, "s"],
  ];
  const first = parts.findIndex(([value]) => value > 0);
  return first < 0 ? "0s" : parts.slice(first, first + 2).map(([v, unit]) => v + unit).join(" ");
}

function renderSettings() {
  return loadingCard("Settings", "st-content", "", settingsContent);
}

async function settingsContent() {
  const [status, readiness, access] = await Promise.allSettled([
    API.getStatus(),
    API.getReadiness(),
    API.getAccess(),
  ]);
  const s = status.status === "fulfilled" ? status.value : null;
  const r = readiness.status === "fulfilled" ? readiness.value : null;
  const a = access.status === "fulfilled" ? access.value : null;
  const readyLine = r
    ? html`<p>Ready: ${yesNo(r.ready)} | Store: ${r.store} | Version: ${r.version}</p>`
    : hint("The readiness check did not answer.");
  return html`<div class="stats-grid">
      ${statCard("Version", s ? s.version : "-")}
      ${statCard("Status", ...(s ? [TEXT.serverOk, COLOR.green] : [TEXT.serverErr, COLOR.red]))}
      ${statCard("Uptime", s ? formatUptime(s.uptime_secs) : "-")}
      ${statCard("Requests", s ? (s.requests ?? 0) : "-")}
    </div>
    <h3>Readiness</h3>
    <div class="mb">${readyLine}</div>
    <h3>Access</h3>
    ${accessLine(a)}`;
}

function accessLine(access) {
  if (!access) return hint("The access check did not answer.");
  if (!access.token_required) return html`<p>Token required: No</p>`;
  return html`<div class="flex-row">
    <span>Token required: Yes | Signed in: ${yesNo(access.signed_in)} | Scopes:
      ${listOf(access.scopes).join(", ") || "-"}</span>
    <button class="warn" data-action="sign-out">Sign out</button>
  </div>`;
}

async function signOutAction() {
  await API.signOut();
  Router.render();
}

// ---------------------------------------------------------------------------------------------
// Actions: buttons and links carry data-action; inputs carry data-enter for the Enter key.

const ACTIONS = new Map([
  ["run", runWithHarness],
  ["dry-run", dryRun],
  ["delete-session", deleteSessionAction],
  ["ws-pause", () => requestFromLive("pause")],
  ["ws-resume", () => requestFromLive("resume")],
  ["generate-report", generateReport],
  ["add-mcp", addMcp],
  ["search-marketplace", searchMarketplaceAction],
  ["create-key", createKeyAction],
  ["sign-out", signOutAction],
]);

// A failed action says why at the top of the page, replacing the previous such notice.
function runAction(name, element) {
  const action = ACTIONS.get(name);
  if (!action) return false;
  Promise.resolve()
    .then(() => action(element))
    .catch((error) => {
      console.warn(`dashboard: ${name} failed:`, error);
      const content = byId("content");
      content.querySelector(":scope > .action-error")?.remove();
      const notice = html`<div class="action-error">${errorCard(reasonOf(error))}</div>`;
      content.insertAdjacentHTML("afterbegin", markupOf(notice));
    });
  return true;
}

document.addEventListener("click", (event) => {
  const element = event.target.closest("[data-action]");
  if (element && runAction(element.dataset.action, element)) event.preventDefault();
});

document.addEventListener("keydown", (event) => {
  const element = event.target.closest?.("[data-enter]");
  if (event.key === "Enter" && element && runAction(element.dataset.enter, element)) {
    event.preventDefault();
  }
});

// ---------------------------------------------------------------------------------------------
// Start-up

const PAGES = [
  ["run", renderRun],
  ["sessions", renderSessions],
  ["live", renderLive],
  ["audit", renderAudit],
  ["compliance", renderCompliance],
  ["skills", renderSkills],
  ["mcp", renderMcp],
  ["export", renderExport],
  ["marketplace", renderMarketplace],
  ["cloud", renderCloud],
  ["analytics", renderAnalytics],
  ["meta", renderMeta],
  ["auth", renderAuth],
  ["admin", renderAdmin],
  ["settings", renderSettings],
];

function checkServer() {
  const dot = byId("server-status");
  const show = (text, className) => {
    dot.textContent = text;
    dot.classList.remove("status-ok", "status-err");
    dot.classList.add(className);
  };
  API.getHealth().then(
    () => show(TEXT.serverOk, "status-ok"),
    () => show(TEXT.serverErr, "status-err"),
  );
}

function start() {
  for (const [page, renderer] of PAGES) Router.register(page, renderer);
  checkServer();
  Router.init();
  loadHarnessChoices();
}

// After signing in: everything that was refused is asked again.
function refreshAll() {
  checkServer();
  Router.render();
  loadHarnessChoices();
}

start();
