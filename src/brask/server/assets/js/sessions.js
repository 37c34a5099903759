// The Sessions page: the sessions that match the filter bar, newest first, a page at a time, with
// their live counts and health; the filters live in the URL fragment (#sessions?status=running).
import { API } from "./api.js";
import { hint, later, statusBadge, table } from "./components.js";
import { formatCost, formatNumber, formatWhen, head, listOf, textOf } from "./format.js";
import { byId, fill, html } from "./markup.js";
import { liveHref, Router } from "./router.js";
import { TEXT } from "./texts.js";

const PAGE_SIZE = 50;
const FILTERS = ["status", "source", "agent", "q", "has_issues"];
const STATUSES = ["pending", "running", "paused", "completed", "failed", "cancelled"];
const SOURCES = [
  ["mock", "Built-in agent"],
  ["external", "Agent's own events"],
  ["otlp", "OpenTelemetry"],
];

// The filters and page the fragment names.
function currentQuery() {
  const query = new URLSearchParams();
  for (const name of [...FILTERS, "offset"]) {
    const value = Router.param(name);
    if (value) query.set(name, value);
  }
  return query;
}

function choice(id, label, options, selected) {
  return html`<label>${label}
    <select id="${id}" data-change="filter-sessions">
      <option value="">Any</option>
      ${options.map(
        ([value, text]) =>
          html`<option value="${value}" ${value === selected ? html`selected` : ""}>${text}</option>`,
      )}
    </select></label>`;
}

function filterBar(query) {
  return html`<form id="session-filters" class="filter-bar" role="search"
      aria-label="Filter sessions">
    ${choice(
      "sf-status",
      "Status",
      STATUSES.map((s) => [s, s]),
      query.get("status"),
    )}
    ${choice("sf-source", "Source", SOURCES, query.get("source"))}
    <label>Agent <input id="sf-agent" value="${query.get("agent") || ""}"
      placeholder="agent type" data-enter="filter-sessions"></label>
    <label>Search <input id="sf-q" type="search" value="${query.get("q") || ""}"
      placeholder="id or task" data-enter="filter-sessions"></label>
    <label><input id="sf-issues" type="checkbox" data-change="filter-sessions"
      ${query.get("has_issues") === "true" ? html`checked` : ""}> With issues</label>
    <button type="button" data-action="filter-sessions">Filter</button>
  </form>`;
}

export function renderSessions() {
  const query = currentQuery();
  later(() => loadSessions(query), "sessions-list");
  return html`<div class="card">
    <h2>Sessions</h2>
    ${filterBar(query)}
    <div id="sessions-list">${hint(TEXT.loading)}</div>
    <div id="sessions-pages" class="flex-row"></div>
  </div>`;
}

// The bar's values as the fragment's query; a new filter starts at the first page.
export function filterSessionsAction() {
  const query = new URLSearchParams();
  const set = (name, value) => value && query.set(name, value);
  set("status", byId("sf-status")?.value);
  set("source", byId("sf-source")?.value);
  set("agent", byId("sf-agent")?.value.trim());
  set("q", byId("sf-q")?.value.trim());
  if (byId("sf-issues")?.checked) query.set("has_issues", "true");
  const text = query.toString();
  Router.navigate(text ? `sessions?${text}` : "sessions");
}

function healthCell(score) {
  if (!score || typeof score.overall !== "number") return "-";
  const value = Math.round(score.overall);
  const level = value > 80 ? "good" : value > 50 ? "fair" : "poor";
  return html`<span class="health-${level}" title="Health ${value} of 100">${value}</span>`;
}

function sessionRow(session) {
  const counts = session.counts && typeof session.counts === "object" ? session.counts : {};
  const count = (member) => formatNumber(counts[member] ?? 0);
  return html`<tr>
    <td><code>${head(session.id, 12)}</code></td>
    <td>${head(session.task, 40)}</td>
    <td>${textOf(session.agent_type)}</td>
    <td>${textOf(session.source)}</td>
    <td>${statusBadge(session.status)}</td>
    <td class="num">${count("events")}</td>
    <td class="num">${count("issues")}</td>
    <td class="num">${count("interventions")}</td>
    <td class="num">${formatNumber(session.tokens ?? 0)}</td>
    <td class="num">${formatCost(session.cost)}</td>
    <td>${formatWhen(session.last_activity)}</td>
    <td class="num">${healthCell(session.health_score)}</td>
    <td>
      <a href="${liveHref(session.id)}">Live</a>
      <a href="#sessions" class="danger" data-action="delete-session"
        data-id="${session.id}">Del</a>
    </td>
  </tr>`;
}

const HEADERS = [
  "ID",
  "Task",
  "Agent",
  "Source",
  "Status",
  "Events",
  "Issues",
  "Int",
  "Tokens",
  "Cost",
  "Last activity",
  "Health",
  "Actions",
];

function pageLink(query, offset, text) {
  const next = new URLSearchParams(query);
  if (offset > 0) next.set("offset", String(offset));
  else next.delete("offset");
  const fragment = next.toString();
  return html`<a href="#sessions${fragment ? "?" + fragment : ""}">${text}</a>`;
}

async function loadSessions(query) {
  const asked = new URLSearchParams(query);
  asked.set("limit", String(PAGE_SIZE));
  const answer = await API.listSessions(asked);
  const sessions = listOf(answer.sessions);
  fill("sessions-list", table(HEADERS, sessions.map(sessionRow), "No sessions"));
  const offset = Number(answer.offset) || 0;
  const total = Number(answer.total) || 0;
  const shown = sessions.length
    ? `${formatNumber(offset + 1)}-${formatNumber(offset + sessions.length)} of ${formatNumber(total)}`
    : `0 of ${formatNumber(total)}`;
  fill("sessions-pages", [
    offset > 0 ? pageLink(query, Math.max(0, offset - PAGE_SIZE), "Newer") : "",
    html`<span class="hint" id="sessions-range">${shown}</span>`,
    offset + sessions.length < total ? pageLink(query, offset + PAGE_SIZE, "Older") : "",
  ]);
}

export async function deleteSessionAction(link) {
  const id = link.dataset.id;
  if (!window.confirm(`Delete ${id}?`)) return;
  await API.deleteSession(id);
  await loadSessions(currentQuery());
}
