// The Alerts page: webhook rules (list, add, remove) and the latest deliveries with their status.
import { API } from "./api.js";
import { hint, later, statusBadge, table } from "./components.js";
import { errorMessage, formatNumber, listOf, textOf } from "./format.js";
import { byId, fill, html } from "./markup.js";
import { TEXT } from "./texts.js";

const DELIVERIES_SHOWN = 50;
const KINDS = ["issue", "stop", "deny", "budget", "failed"];
const SEVERITIES = ["Info", "Warning", "Error", "Critical"];

export function renderAlerts() {
  later(loadAlerts, "al-content");
  return html`<div class="card">
      <h2>Add an alert rule</h2>
      <div class="flex-row mb">
        <input id="al-url" placeholder="https://hooks.example.com/..." aria-label="Webhook URL"
          data-enter="add-alert-rule">
        <select id="al-format" aria-label="Format">
          <option value="json">JSON</option>
          <option value="slack">Slack</option>
        </select>
        <select id="al-severity" aria-label="Lowest issue severity">
          ${SEVERITIES.map(
            (s) => html`<option value="${s}" ${s === "Warning" ? "selected" : ""}>${s}</option>`,
          )}
        </select>
        <input id="al-categories" placeholder="categories (empty: all)" aria-label="Categories"
          data-enter="add-alert-rule">
      </div>
      <div class="flex-row mb" id="al-kinds">
        ${KINDS.map(
          (kind) => html`<label><input type="checkbox" value="${kind}" checked> ${kind}</label>`,
        )}
        <button data-action="add-alert-rule">Add</button>
      </div>
    </div>
    <div id="al-content">${hint(TEXT.loading)}</div>`;
}

async function loadAlerts() {
  const [rules, sent] = await Promise.all([
    API.get("/v1/alerts/rules"),
    API.get("/v1/alerts/deliveries?limit=" + DELIVERIES_SHOWN),
  ]);
  const ruleRows = listOf(rules.rules).map(
    (r) => html`<tr>
      <td><code>${r.url}</code></td>
      <td>${r.format}</td>
      <td>${listOf(r.on).join(", ")}</td>
      <td>${r.min_severity}</td>
      <td>${listOf(r.categories).join(", ") || "all"}</td>
      <td><a href="#alerts" class="danger" data-action="remove-alert-rule"
        data-id="${r.id}">Remove</a></td>
    </tr>`,
  );
  const deliveryRows = listOf(sent.deliveries).map(
    (d) => html`<tr>
      <td>${d.updated_at}</td>
      <td>${d.kind}</td>
      <td><a href="#live?id=${encodeURIComponent(textOf(d.session_id))}">${d.session_id}</a></td>
      <td>${statusBadge(d.status)}</td>
      <td>${formatNumber(d.attempts)}</td>
      <td>${d.http_status ?? ""} ${d.last_error}</td>
    </tr>`,
  );
  fill(
    "al-content",
    html`<div class="card">
        <h2>Alert rules</h2>
        ${table(["URL", "Format", "On", "Severity", "Categories", ""], ruleRows, "No rules")}
      </div>
      <div class="card">
        <h2>Recent deliveries</h2>
        <p class="hint mb">Queued ${formatNumber(sent.queued)}, sending
          ${formatNumber(sent.in_flight)}, dropped (queue full) ${formatNumber(sent.dropped)},
          not repeated ${formatNumber(sent.deduplicated)}</p>
        ${table(["When", "Kind", "Session", "Status", "Attempts", "Last answer"], deliveryRows,
          "No deliveries")}
      </div>`,
  );
}

export async function addAlertRuleAction() {
  const rule = {
    url: byId("al-url").value.trim(),
    format: byId("al-format").value,
    min_severity: byId("al-severity").value,
    on: [...document.querySelectorAll("#al-kinds input:checked")].map((box) => box.value),
    categories: byId("al-categories")
      .value.split(",")
      .map((name) => name.trim())
      .filter(Boolean),
  };
  const answer = await API.post("/v1/alerts/rules", rule);
  if (!answer || !answer.rule) throw new Error(errorMessage(answer, TEXT.noAnswer));
  byId("al-url").value = "";
  await loadAlerts();
}

export async function removeAlertRuleAction(link) {
  const answer = await API.del("/v1/alerts/rules/" + encodeURIComponent(link.dataset.id));
  if (!answer || !answer.removed) throw new Error(errorMessage(answer, TEXT.noAnswer));
  await loadAlerts();
}
