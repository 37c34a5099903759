// The Run page: start a session, and the quick statistics beside it.
import { API } from "./api.js";
import {
  COLOR,
  errorCard,
  hint,
  later,
  showLoadFailure,
  statCard,
  statusBadge,
} from "./components.js";
import { errorMessage, head, listOf, reasonOf, textOf } from "./format.js";
import { byId, fill, html, markupOf } from "./markup.js";
import { liveHref } from "./router.js";
import { TEXT } from "./texts.js";

const OPTIONS_DELAY_MS = 500; // the harness catalogue reaches the Run page's selects after this

const SOLO_OPTION = html`<option value="solo">Solo</option>`;
let harnessChoices = null; // {agentTypes, presets} once the catalogue has been asked for

export function renderRun() {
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

export async function runWithHarness(button) {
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

export async function dryRun() {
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

export async function loadHarnessChoices() {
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
