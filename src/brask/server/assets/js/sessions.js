// The Sessions page: every session, with links to its live page.
import { API } from "./api.js";
import { loadingCard, statusBadge, table } from "./components.js";
import { head, listOf } from "./format.js";
import { fill, html } from "./markup.js";
import { liveHref } from "./router.js";

export function renderSessions() {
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

export async function deleteSessionAction(link) {
  const id = link.dataset.id;
  if (!window.confirm(`Delete ${id}?`)) return;
  await API.deleteSession(id);
  fill("sessions-list", await sessionsTable());
}
